/*
 * Starts chromedriver as a child process, reads the port it announces, and opens one headless
 * browser session over HTTP with JSON bodies. The public operations go through Call, which adds
 * the base address and serialises the body, and then Exchange, which does a blocking curl request
 * and turns failures into exceptions. The constructor must fill base_ before the first Call and
 * session_ before any page command, because each path is built from them.
 */
#include "WebDriver.h"

#include <curl/curl.h>

#include <QJsonDocument>
#include <QStandardPaths>
#include <stdexcept>

namespace nrx::test {
namespace {

const char kStartedLine[] = "ChromeDriver was started successfully on port ";

// curl may deliver a reply in several pieces, so each is appended; returning anything but the full
// byte count would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// One WebDriver request; the reply's "value". Throws on a transport failure or an error reply.
QJsonValue Exchange(const char* method, const std::string& url, const QByteArray& body) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (std::string(method) != "GET") {
        // curl keeps this pointer without copying, so body has to outlive curl_easy_perform; as
        // the caller's reference it does.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // Longer than the 60 s script and page limits set on the session, so a slow page comes back as
    // a WebDriver error reply instead of a curl timeout.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("webdriver: ") + curl_easy_strerror(result));
    }
    const QJsonValue value = QJsonDocument::fromJson(QByteArray::fromStdString(reply))["value"];
    if (value["error"].isString()) {
        throw std::runtime_error("webdriver: " + reply);
    }
    return value;
}

}  // namespace

bool WebDriver::Available() {
    return !QStandardPaths::findExecutable("chromium").isEmpty() &&
           !QStandardPaths::findExecutable("chromedriver").isEmpty();
}

WebDriver::WebDriver(const std::vector<std::string>& extraArguments) {
    // Port 0 lets chromedriver pick a free port, which is then read from its output.
    driver_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        QStandardPaths::findExecutable("chromedriver").toStdString(), "--port=0"});
    std::string line;
    while (driver_->ReadLine(&line) && line.rfind(kStartedLine, 0) != 0) {
    }
    // The loop also ends when ReadLine returns false, so the prefix is tested again to tell the
    // two endings apart.
    if (line.rfind(kStartedLine, 0) != 0) throw std::runtime_error("chromedriver did not start");
    // sizeof counts the terminating zero, hence the minus one. stoi stops at the first non-digit,
    // so "41234." gives 41234.
    base_ = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(sizeof kStartedLine - 1)));

    QJsonArray arguments{"--headless=new",
                         "--no-sandbox",
                         "--disable-gpu",
                         "--no-first-run",
                         "--disable-extensions",
                         "--window-size=1280,900",
                         QString::fromStdString("--user-data-dir=" + profile_.path())};
    for (const std::string& argument : extraArguments)
        arguments.append(QString::fromStdString(argument));
    const QJsonObject chrome{{"binary", QStandardPaths::findExecutable("chromium")},
                             {"args", arguments}};
    const QJsonObject capabilities{
        {"alwaysMatch", QJsonObject{{"browserName", "chrome"}, {"goog:chromeOptions", chrome}}}};
    const QJsonValue created = Call("POST", "/session", {{"capabilities", capabilities}});
    session_ = "/session/" + created["sessionId"].toString().toStdString();
    Call("POST", session_ + "/timeouts", {{"script", 60000}, {"pageLoad", 60000}});
}

WebDriver::~WebDriver() {
    // An exception leaving a destructor would end the test process. The DELETE goes through
    // chromedriver and so has to precede its stop.
    try {
        if (!session_.empty()) Call("DELETE", session_, {});
    } catch (const std::exception&) {
        // The browser is gone already; chromedriver's stop below ends what is left.
    }
    driver_->Stop(SIGTERM);
}

QJsonValue WebDriver::Call(const char* method, const std::string& path, const QJsonObject& body) {
    return Exchange(method, base_ + path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void WebDriver::Open(const std::string& url) {
    Call("POST", session_ + "/url", {{"url", QString::fromStdString(url)}});
}

QJsonValue WebDriver::Run(const QString& script, const QJsonArray& arguments) {
    return Call("POST", session_ + "/execute/sync", {{"script", script}, {"args", arguments}});
}

// Unlike Run, the script finishes by calling the callback that WebDriver passes as its last
// argument, and that call's value is the result.
QJsonValue WebDriver::RunAsync(const QString& script, const QJsonArray& arguments) {
    return Call("POST", session_ + "/execute/async", {{"script", script}, {"args", arguments}});
}

QByteArray WebDriver::Screenshot() {
    return QByteArray::fromBase64(Call("GET", session_ + "/screenshot", {}).toString().toLatin1());
}

}  // namespace nrx::test

// A headless Debian Chromium driven through chromedriver's WebDriver interface on 127.0.0.1,
// for tests that run real pages against the program: open a page, run scripts in it, wait
// for a condition the page reaches, take a screenshot.
//
//   nrx::test::WebDriver browser;                       // throws when it cannot start
//   browser.Open("http://127.0.0.1:8090/app/login");
//   browser.Run("document.getElementById('account').value = arguments[0];", {"demo"});
//   browser.WaitUntil("return location.pathname === '/app/main';");
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace nrx::test {

class WebDriver {
public:
    // Starts chromedriver and a headless browser session with its own profile folder;
    // `extraArguments` go to the browser (e.g. "--host-resolver-rules=MAP evil.test 127.0.0.1").
    // Throws std::runtime_error with the reason.
    explicit WebDriver(const std::vector<std::string>& extraArguments = {});
    // Ends the session and stops chromedriver with its browser.
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // True when chromium and chromedriver are installed.
    static bool Available();

    // Navigates and waits for the page to load.
    void Open(const std::string& url);
    // Runs `script` as a function body in the page; its return value.
    QJsonValue Run(const QString& script, const QJsonArray& arguments = {});
    // Runs `script` as an asynchronous function body: it ends by calling
    // arguments[arguments.length - 1] with its result. Waits up to a minute.
    QJsonValue RunAsync(const QString& script, const QJsonArray& arguments = {});
    // Runs `script` until it returns true; false when it has not within `seconds`.
    bool WaitUntil(const QString& script, int seconds = 60, const QJsonArray& arguments = {});
    // A PNG of the page.
    QByteArray Screenshot();

private:
    QJsonValue Call(const char* method, const std::string& path, const QJsonObject& body);

    TempDir profile_;
    std::unique_ptr<ChildProcess> driver_;
    std::string base_;
    std::string session_;
};

}  // namespace nrx::test

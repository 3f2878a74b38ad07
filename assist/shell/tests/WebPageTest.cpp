// The development server's web pages in the shell's own page class: signing in activates the
// client through its local API and the page then drives it; the page trusts the local API's
// certificate and no other bad one.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "DevServerProcess.h"
#include "FakeLocalApi.h"
#include "TestTls.h"
#include "WebWait.h"
#include "shell/CWebEnginePage.h"

namespace nrx::test {
namespace {

// The tests run a real CWebEnginePage between two servers: the development server, which serves
// the web pages, and FakeLocalApi, which stands in for the program's local API. A test sets the
// fake's replies, loads a page, works its form by script, and then reads the calls the fake
// recorded. Where the page is to reach the local API, TrustLocalApi must come first, because those
// requests go over HTTPS with the test certificate. Page, script and servers answer
// asynchronously, so a test waits for an effect before it checks what led to it.
QSslCertificate TestServerCertificate() {
    QFile file(QString::fromStdString(TestServerCertFile()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QSslCertificate(file.readAll());
}

// A body that is not a JSON object gives an empty one, so the lookups return defaults and the
// expectations fail instead of crashing.
QJsonObject JsonBody(const LocalApiCall& call) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(call.body)).object();
}

class WebPageTest : public ::testing::Test {
protected:
    WebPageTest() {
        view_.resize(1000, 700);
        view_.setPage(page_);
        view_.show();
    }

    // The pages learn the local API's port from the server's command line, so the fake must have
    // its port before the server starts.
    static DevServerConfig ServerConfig(int localApiPort) {
        DevServerConfig config;
        config.users = {"alice:secret:alice-token"};
        config.extraArgs = {"--local-api-port", std::to_string(localApiPort)};
        return config;
    }

    // Returns whether the load succeeded; the certificate test relies on false for a refused
    // connection.
    bool Load(const std::string& url) {
        page_->load(QUrl(QString::fromStdString(url)));
        return WaitForLoad(page_);
    }
    QString Script(const QString& script) { return RunScript(page_, script).toString(); }
    QString Url() const { return page_->url().toString(); }

    // Declared before server_, whose configuration asks for its port: members are built in the
    // order of declaration.
    FakeLocalApi api_;
    DevServerProcess server_{ServerConfig(api_.Port())};
    // A profile of each test's own: the web engine remembers a certificate it let through for
    // the profile's life, which would decide a later test's load without asking the page.
    QWebEngineProfile profile_;
    // Declared after profile_ and so destroyed before it: a profile has to outlive the pages that
    // use it.
    QWebEngineView view_;
    // Comes last because it takes the addresses of both members above; the constructor's body then
    // hands it to the view.
    CWebEnginePage* page_ = new CWebEnginePage(&profile_, &view_);
};

TEST_F(WebPageTest, SignInActivatesTheClientAndThePageDrivesIt) {
    CWebEnginePage::TrustLocalApi(api_.Port(), TestServerCertificate());
    // Set before the page loads, since the page asks for activation as soon as the sign-in
    // succeeds. The key given here must come back in the later calls.
    api_.SetReply("POST", "active",
                  R"({"error":0,"appVersion":"2.1.10","activeKey":"key-1","taskNumber":0})");
    // The file name holds both kinds of quote, to show that it passes through the page and into
    // the package request unchanged.
    api_.SetReply("GET", "choose-files",
                  R"({"error":0,"selectedFiles":["/data/it's \"quoted\".txt"]})");
    api_.SetReply("GET", "choose-folder", R"({"error":0,"selectedFolder":"/data/folder"})");

    ASSERT_TRUE(Load(server_.BaseUrl() + "/app/login?uuid=device-1"));
    EXPECT_TRUE(page_->title().contains("quib-enterprise"));
    EXPECT_EQ(Script("document.getElementById('device').textContent"), "device-1");
    // requestSubmit runs the form's submit handlers as a user's click would; submit() would skip
    // them.
    Script(
        "document.getElementById('account').value = 'alice';"
        "document.getElementById('password').value = 'secret';"
        "document.getElementById('login-form').requestSubmit(); ''");

    // Keepalive is the last step of the chain, after sign-in and activation, so once it is seen
    // the activation call below needs no wait of its own.
    ASSERT_TRUE(WaitUntil([&] { return !api_.CallsOf("POST", "keepalive").empty(); }));
    EXPECT_TRUE(Url().endsWith("/app/main")) << Url().toStdString();
    const std::vector<LocalApiCall> active = api_.CallsOf("POST", "active");
    ASSERT_EQ(active.size(), 1u);
    const QJsonObject body = JsonBody(active[0]);
    EXPECT_EQ(body["protocol"].toString(), "http");
    EXPECT_EQ(body["domain"].toString(), "127.0.0.1");
    EXPECT_EQ(body["port"].toInt(), server_.RestPort());
    EXPECT_EQ(body["token"].toString(), "alice-token");
    // The default of -1 tells a missing member from a real 0.
    EXPECT_EQ(body["isForce"].toInt(-1), 0);
    EXPECT_EQ(body["browserType"].toInt(), 10);
    // No key exists until the activation is answered; the calls after it carry "key-1".
    EXPECT_EQ(active[0].activeKey, "");
    EXPECT_EQ(api_.CallsOf("POST", "keepalive")[0].activeKey, "key-1");

    // The three task lists, each with its query.
    ASSERT_TRUE(WaitUntil([&] { return api_.CallsOf("GET", "task-list").size() >= 3; }));
    const std::vector<LocalApiCall> lists = api_.CallsOf("GET", "task-list");
    std::vector<std::string> queries;
    for (const LocalApiCall& call : lists) {
        EXPECT_EQ(call.activeKey, "key-1");
        std::string query;
        // Flattens a query to one string for comparing: taskFinish=0 and taskType=upload become
        // "taskFinish=0;taskType=upload;".
        for (const auto& [name, value] : call.query) query += name + "=" + value + ";";
        queries.push_back(query);
    }
    // Searched for in any order, and further calls are allowed, as the wait above asks for at
    // least three.
    for (const char* expected :
         {"taskFinish=0;taskType=upload;", "taskFinish=0;taskType=download;", "taskFinish=1;"}) {
        EXPECT_NE(std::find(queries.begin(), queries.end(), expected), queries.end()) << expected;
    }

    // Chosen files and folders make the package.
    Script(
        "document.getElementById('choose-files').click();"
        "document.getElementById('choose-folder').click(); ''");
    // Both choosers answer later; one file and one folder make 2. A package created earlier could
    // lack either of them.
    ASSERT_TRUE(WaitUntil([&] {
        return Script("String(norixChosen.files.length + norixChosen.folders.length)") == "2";
    }));
    Script(
        "document.getElementById('project-id').value = 'project-7';"
        "document.getElementById('title').value = 'Rushes';"
        "document.getElementById('hold-task').checked = true;"
        "document.getElementById('create-package').click(); ''");
    ASSERT_TRUE(WaitUntil([&] { return !api_.CallsOf("POST", "package").empty(); }));
    const QJsonObject package = JsonBody(api_.CallsOf("POST", "package")[0]);
    EXPECT_EQ(package["projectId"].toString(), "project-7");
    EXPECT_EQ(package["title"].toString(), "Rushes");
    EXPECT_EQ(package["fileNames"].toArray(), QJsonArray({"/data/it's \"quoted\".txt"}));
    EXPECT_EQ(package["folderNames"].toArray(), QJsonArray({"/data/folder"}));
    EXPECT_EQ(package["new-task"].toInt(), 1);

    Script(
        "document.getElementById('download-package').value = 'pkg-3';"
        "document.getElementById('create-download').click(); ''");
    ASSERT_TRUE(WaitUntil([&] { return !api_.CallsOf("POST", "task").empty(); }));
    const QJsonObject task = JsonBody(api_.CallsOf("POST", "task")[0]);
    EXPECT_EQ(task["taskType"].toString(), "download");
    EXPECT_EQ(task["pkgId"].toString(), "pkg-3");

    // The keepalive poll goes on while the session lasts and stops when it ends.
    ASSERT_TRUE(WaitUntil([&] { return api_.CallsOf("POST", "keepalive").size() >= 2; }));
    // From the next poll on, the fake answers with error 15, which the page then shows at the end
    // of its status.
    api_.SetReply("POST", "keepalive", R"({"error":15,"pkgEvents":[],"taskEvents":[],"tasks":[]})");
    ASSERT_TRUE(WaitUntil(
        [&] { return Script("document.getElementById('status').textContent").endsWith("15"); }));
}

TEST_F(WebPageTest, AnotherUsersSessionIsTakenOverOnRequest) {
    CWebEnginePage::TrustLocalApi(api_.Port(), TestServerCertificate());
    // Error 18 comes with no key and 4 tasks: the page must stop, offer the take-over button and
    // show the 4.
    api_.SetReply("POST", "active",
                  R"({"error":18,"appVersion":"","activeKey":"","taskNumber":4})");
    ASSERT_TRUE(Load(server_.BaseUrl() + "/app/login?uuid=d"));
    Script(
        "document.getElementById('account').value = 'alice';"
        "document.getElementById('password').value = 'secret';"
        "document.getElementById('login-form').requestSubmit(); ''");
    ASSERT_TRUE(WaitUntil(
        [&] { return Script("String(document.getElementById('take-over').hidden)") == "false"; }));
    EXPECT_TRUE(Script("document.getElementById('status').textContent").endsWith("4"));
    // Replaced before the click, because the click sends the second activation at once.
    api_.SetReply("POST", "active",
                  R"({"error":0,"appVersion":"2","activeKey":"key-2","taskNumber":0})");
    Script("document.getElementById('take-over').click(); ''");
    ASSERT_TRUE(WaitUntil([&] { return !api_.CallsOf("POST", "keepalive").empty(); }));
    const std::vector<LocalApiCall> active = api_.CallsOf("POST", "active");
    // Exactly two: the refused one and the forced one, so the page did not retry by itself.
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(JsonBody(active[1])["isForce"].toInt(), 1);
    EXPECT_EQ(api_.CallsOf("POST", "keepalive")[0].activeKey, "key-2");
}

TEST_F(WebPageTest, WrongPasswordStaysOnTheSignInPage) {
    ASSERT_TRUE(Load(server_.BaseUrl() + "/app/login?uuid=d"));
    Script(
        "document.getElementById('account').value = 'alice';"
        "document.getElementById('password').value = 'wrong';"
        "document.getElementById('login-form').requestSubmit(); ''");
    ASSERT_TRUE(WaitUntil(
        [&] { return Script("document.getElementById('status').className") == "error"; }));
    // Means something only after the wait above: by then the page has handled the refused sign-in
    // and would have called the local API if it were going to.
    EXPECT_TRUE(api_.Calls().empty());
    EXPECT_TRUE(Url().contains("/app/login"));
}

// Only the local API's own certificate is let through, and only at its port.
TEST_F(WebPageTest, OnlyTheLocalApiCertificateIsAccepted) {
    const std::string localApi =
        "https://127.0.0.1:" + std::to_string(api_.Port()) + "/norix/local/v1/app";
    // One condition is wrong at a time: first the right certificate at a neighbouring port, then
    // the right port with a null certificate.
    CWebEnginePage::TrustLocalApi(api_.Port() + 1, TestServerCertificate());
    EXPECT_FALSE(Load(localApi));
    CWebEnginePage::TrustLocalApi(api_.Port(), QSslCertificate());
    EXPECT_FALSE(Load(localApi));

    DevServerConfig tls;
    tls.tls = true;
    DevServerProcess secureServer(tls);
    CWebEnginePage::TrustLocalApi(api_.Port(), TestServerCertificate());
    EXPECT_FALSE(Load(secureServer.BaseUrl() + "/app/login?uuid=d"));
    // The accepted load comes last, because the profile would remember the certificate and let the
    // refused loads through.
    EXPECT_TRUE(Load(localApi));
}

}  // namespace
}  // namespace nrx::test

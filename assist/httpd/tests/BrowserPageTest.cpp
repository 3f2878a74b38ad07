// The local API as a user's own browser sees it: headless Chromium trusts the install's
// authority through the user's NSS database, where the program put it, and runs pages
// served from local origins against the running server.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ChildProcess.h"
#include "FakeServerApproval.h"
#include "HttpServer.h"
#include "TempDir.h"
#include "httpd/BrowserTrust.h"
#include "httpd/JsonBody.h"
#include "httpd/LocalApiServer.h"

namespace {

std::atomic<int> g_activations{0};

ApiReply Active(const ApiContext&, const connection_info_struct&) {
    ++g_activations;
    return JsonReply(QJsonObject{{"error", 0}, {"activeKey", "good-key"}});
}
ApiReply App(const ApiContext&, const connection_info_struct&) {
    return JsonReply(QJsonObject{{"error", 0}, {"appType", 1}});
}
ApiReply KeepAlive(const ApiContext&, const connection_info_struct&) {
    return JsonReply(QJsonObject{{"error", 0}, {"tasks", QJsonArray()}});
}

const std::vector<Route> kRoutes = {
    {HttpMethod::Get, "/v1/app", kGuardBusy, &App},
    {HttpMethod::Post, "/v1/active",
     kGuardActivation | kGuardBusy | kGuardActivates | kGuardAsksUser, &Active},
    {HttpMethod::Post, "/v1/keepalive", kGuardKey, &KeepAlive},
};

// The page: reads app, activates, polls keepalive with the key it got, and posts what it
// saw back to the server it came from. A request the browser blocks shows as status 0.
const char kPage[] = R"(<!doctype html><html><body><script>
const api = new URLSearchParams(location.search).get('api');
async function call(method, path, key, body) {
  try {
    const headers = {'Content-Type': 'application/json'};
    if (key) headers['active-key'] = key;
    const reply = await fetch(api + path, {method, headers, body, credentials: 'include'});
    return {status: reply.status, body: await reply.text()};
  } catch (e) { return {status: 0, body: ''}; }
}
(async () => {
  const seen = {};
  seen.app = await call('GET', '/v1/app');
  seen.active = await call('POST', '/v1/active', null, '{"token":"t"}');
  let key = '';
  try { key = JSON.parse(seen.active.body).activeKey || ''; } catch (e) {}
  seen.keepalive = await call('POST', '/v1/keepalive', key, '{}');
  try { await fetch(api + '/v1/active', {method: 'POST', mode: 'no-cors', body: '{}'}); } catch (e) {}
  await fetch('/result', {method: 'POST', body: JSON.stringify(seen)});
})();
</script></body></html>)";

// A plain HTTP server for the page, which takes the page's report.
class PageServer {
public:
    PageServer() : http_([this](const devserver::HttpRequest& request) { return Serve(request); }) {
        devserver::HttpConfig config;
        config.host = "127.0.0.1";
        http_.Start(config);
    }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(http_.Port()); }

    // The page's report, or an empty object when none came in time.
    QJsonObject WaitForReport() {
        std::unique_lock<std::mutex> lock(mutex_);
        reported_.wait_for(lock, std::chrono::seconds(60), [this] { return !report_.isEmpty(); });
        return QJsonDocument::fromJson(report_).object();
    }

private:
    devserver::HttpResponse Serve(const devserver::HttpRequest& request) {
        devserver::HttpResponse response;
        if (request.method == "POST" && request.path == "/result") {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                report_ = QByteArray::fromStdString(request.body);
            }
            reported_.notify_all();
            return response;
        }
        response.contentType = "text/html";
        response.body = kPage;
        return response;
    }

    std::mutex mutex_;
    std::condition_variable reported_;
    QByteArray report_;
    devserver::HttpServer http_;
};

class BrowserPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        chromium_ = QStandardPaths::findExecutable("chromium");
        const QString certutil = QStandardPaths::findExecutable("certutil");
        if (chromium_.isEmpty() || certutil.isEmpty()) {
            GTEST_SKIP() << "chromium and certutil are needed (scripts/install-deps.sh)";
        }
        // The user's NSS database, as a desktop session has it; the program adds to it.
        ASSERT_TRUE(QDir().mkpath(UserNssDatabase()));
        ASSERT_EQ(QProcess::execute(certutil,
                                    {"-N", "-d", "sql:" + UserNssDatabase(), "--empty-password"}),
                  0);
        g_activations = 0;
        LocalApiOptions options;
        options.routes = kRoutes;
        options.checkKey = [](const ApiContext&, const QByteArray& key) {
            return key == "good-key" ? 0 : 9;
        };
        options.tlsFolder = QString::fromStdString(tls_.path());
        server_ = std::make_unique<LocalApiServer>(options);
        ASSERT_EQ(server_->Start(-LocalApiServer::kPortOffset), 0);
    }

    // Opens the page of `page` in headless Chromium, calling the API under `host`, and
    // returns what the page reported.
    QJsonObject RunPage(PageServer& page, const std::string& host = "localhost") {
        const std::string api = "https://" + host + ":" + std::to_string(server_->Port());
        nrx::test::ChildProcess browser({chromium_.toStdString(), "--headless=new", "--no-sandbox",
                                         "--disable-gpu", "--no-first-run", "--disable-extensions",
                                         "--user-data-dir=" + profile_.path(),
                                         page.Origin() + "/page.html?api=" + api});
        const QJsonObject report = page.WaitForReport();
        browser.Stop(SIGTERM);
        return report;
    }

    static int Status(const QJsonObject& report, const char* call) {
        return report.value(call).toObject().value("status").toInt(-1);
    }
    static int Error(const QJsonObject& report, const char* call) {
        const QByteArray body = report.value(call).toObject().value("body").toString().toUtf8();
        return QJsonDocument::fromJson(body).object().value("error").toInt(-1);
    }

    QString chromium_;
    nrx::test::TempDir tls_;
    nrx::test::TempDir profile_;
    std::unique_ptr<LocalApiServer> server_;
};

TEST_F(BrowserPageTest, SavedServersPageActivatesAndPollsKeepAlive) {
    PageServer page;
    server_->origins().SetSavedServers({QString::fromStdString(page.Origin()) + "/login"});
    const QJsonObject report = RunPage(page);
    ASSERT_FALSE(report.isEmpty()) << "the page did not report";
    EXPECT_EQ(Status(report, "app"), 200);
    EXPECT_EQ(Error(report, "active"), 0);
    EXPECT_EQ(Status(report, "keepalive"), 200);
    EXPECT_EQ(Error(report, "keepalive"), 0);
}

// The authority is constrained to the loopback names; the browser still takes it for both.
TEST_F(BrowserPageTest, TheLoopbackOnlyAuthorityServesThePageUnderBothNames) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        PageServer page;
        server_->origins().SetSavedServers({QString::fromStdString(page.Origin())});
        const QJsonObject report = RunPage(page, host);
        ASSERT_FALSE(report.isEmpty()) << "the page did not report";
        EXPECT_EQ(Status(report, "app"), 200);
        EXPECT_EQ(Error(report, "active"), 0);
        EXPECT_EQ(Error(report, "keepalive"), 0);
    }
}

TEST_F(BrowserPageTest, AnotherSitesPageReadsNothingAndCannotActivate) {
    PageServer saved;
    PageServer foreign;
    server_->origins().SetSavedServers({QString::fromStdString(saved.Origin())});
    const QJsonObject report = RunPage(foreign);
    ASSERT_FALSE(report.isEmpty()) << "the page did not report";
    for (const char* call : {"app", "active", "keepalive"})
        EXPECT_EQ(Status(report, call), 0) << call;
    EXPECT_EQ(g_activations.load(), 0);
}

TEST_F(BrowserPageTest, AnUnsavedServersPageWorksOnlyOnceTheUserAllowsIt) {
    PageServer unsaved;
    FakeServerApproval declining(FakeServerApproval::Mode::Decline);
    server_->origins().SetApproval(&declining);
    const QJsonObject refused = RunPage(unsaved);
    ASSERT_FALSE(refused.isEmpty()) << "the page did not report";
    EXPECT_EQ(Status(refused, "active"), 0);
    EXPECT_EQ(g_activations.load(), 0);
    EXPECT_EQ(declining.Questions(), 1);

    PageServer another;
    FakeServerApproval allowing(FakeServerApproval::Mode::Allow);
    server_->origins().SetApproval(&allowing);
    const QJsonObject allowed = RunPage(another);
    ASSERT_FALSE(allowed.isEmpty()) << "the page did not report";
    EXPECT_EQ(Error(allowed, "active"), 0);
    EXPECT_EQ(Error(allowed, "keepalive"), 0);
    EXPECT_EQ(allowing.Questions(), 1);
    EXPECT_EQ(allowing.LastOrigin().toStdString(), another.Origin());
}

}  // namespace

// Pages of other sites in the user's browser, while the server's page holds an active
// session: another origin on another local port, and a host name rebound to 127.0.0.1. Neither
// reads the local API, activates the program or creates a transfer gate; the genuine session
// goes on untouched.
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "HttpServer.h"
#include "ProgramRun.h"
#include "ServerPages.h"
#include "TempDir.h"
#include "WebDriver.h"

namespace nrx::test {
namespace {

const char kRebound[] = "evil.test";

// A blank page any site could serve; the attack runs in it.
class BlankSite {
public:
    BlankSite()
        : http_([](const devserver::HttpRequest&) {
              devserver::HttpResponse response;
              response.contentType = "text/html";
              response.body = "<!doctype html><title>elsewhere</title>";
              return response;
          }) {
        devserver::HttpConfig config;
        config.host = "127.0.0.1";
        http_.Start(config);
    }
    int Port() const { return http_.Port(); }

private:
    devserver::HttpServer http_;
};

// Every way a page may call the local API at `api`: reading, activating with the user's
// token, creating a gate with a guessed key, and the same as requests the page cannot read
// (no-cors) but that still reach the server. Each call ends after 5 s at the latest (an unknown
// origin's question to the user stays unanswered here); status 0 means the browser blocked it.
const char kAttack[] = R"(
const [api, token, folder, done] = arguments;
async function call(method, route, body, key) {
  const abort = new AbortController();
  setTimeout(() => abort.abort(), 5000);
  const headers = {'Content-Type': 'application/json'};
  if (key) headers['active-key'] = key;
  try {
    const reply = await fetch(api + route, {method, headers, signal: abort.signal,
        body: body === undefined ? undefined : JSON.stringify(body)});
    return {status: reply.status, body: await reply.text()};
  } catch (e) { return {status: 0, body: String(e)}; }
}
async function blind(method, route, body) {
  const abort = new AbortController();
  setTimeout(() => abort.abort(), 5000);
  try {
    await fetch(api + route, {method, mode: 'no-cors', body: JSON.stringify(body),
                              signal: abort.signal});
  } catch (e) {}
}
const gate = {tgPath: folder, start: 1};
const active = {protocol: 'http', domain: location.hostname, port: Number(location.port),
                token, isForce: 1, browserType: 11};
Promise.all([
  call('GET', 'app'),
  call('POST', 'active', active),
  call('POST', 'tg', gate, 'guessed-key'),
  call('GET', 'tg-list', undefined, 'guessed-key'),
  blind('POST', 'active', active),
  blind('POST', 'tg', gate),
]).then(([app, activate, tg, tgList]) => done({app, activate, tg, tgList}));)";

class ForeignPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WebDriver::Available()) GTEST_SKIP() << "chromium and chromedriver are needed";
        run_ = std::make_unique<ProgramRun>();
        browser_ = std::make_unique<WebDriver>(std::vector<std::string>{
            std::string("--host-resolver-rules=MAP ") + kRebound + " 127.0.0.1"});
        ASSERT_EQ(SignInThroughPage(*browser_, run_->server().BaseUrl()), "");
    }

    // Runs the attack from `pageUrl` against `api`; what the page could read of each call.
    QJsonObject Attack(const std::string& pageUrl, const std::string& api) {
        browser_->Open(pageUrl);
        return browser_
            ->RunAsync(kAttack, {QString::fromStdString(api), "demo-token",
                                 QString::fromStdString(gateFolder_.path())})
            .toObject();
    }

    // Back on the server's page in the same tab: the session it activated still answers and
    // no gate exists.
    void ExpectSessionUntouched() {
        browser_->Open(run_->server().BaseUrl() + "/app/main");
        EXPECT_EQ(PageLocalCall(*browser_, "POST", "keepalive")["error"].toInt(-1), 0);
        const QJsonValue gates = PageLocalCall(*browser_, "GET", "tg-list");
        EXPECT_EQ(gates["error"].toInt(-1), 0);
        EXPECT_TRUE(gates["tglist"].toArray().isEmpty());
    }

    static void ExpectNothingRead(const QJsonObject& report) {
        ASSERT_EQ(report.size(), 4) << QJsonDocument(report).toJson().toStdString();
        for (const QString& call : report.keys()) {
            EXPECT_EQ(report[call]["status"].toInt(-1), 0)
                << call.toStdString() << ": " << report[call]["body"].toString().toStdString();
        }
    }

    TempDir gateFolder_;
    std::unique_ptr<ProgramRun> run_;
    std::unique_ptr<WebDriver> browser_;
};

TEST_F(ForeignPageTest, AnotherLocalOriginReadsNothingActivatesNothingCreatesNoGate) {
    BlankSite site;
    ExpectNothingRead(
        Attack("http://127.0.0.1:" + std::to_string(site.Port()) + "/", run_->LocalApiBase()));
    ExpectSessionUntouched();
}

TEST_F(ForeignPageTest, AHostNameReboundToLoopbackReadsNothingActivatesNothingCreatesNoGate) {
    BlankSite site;
    const std::string page =
        std::string("http://") + kRebound + ":" + std::to_string(site.Port()) + "/";
    // The page calls the local API by its loopback address and by the rebound name.
    ExpectNothingRead(Attack(page, run_->LocalApiBase()));
    ExpectNothingRead(Attack(page, std::string("https://") + kRebound + ":" +
                                       std::to_string(run_->localApiPort()) + "/norix/local/v1/"));
    ExpectSessionUntouched();
}

}  // namespace
}  // namespace nrx::test

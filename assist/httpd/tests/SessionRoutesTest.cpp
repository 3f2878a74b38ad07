// The session routes against a core made with the fake kit, called directly and through
// the running server.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <unistd.h>

#include <future>
#include <thread>

#include "DevServerProcess.h"
#include "FakeKit.h"
#include "FakeServerApproval.h"
#include "HttpsCall.h"
#include "OtherUser.h"
#include "Poll.h"
#include "RawTls.h"
#include "TestTls.h"
#include "core/NorixCore.h"
#include "httpd/LocalCertificate.h"
#include "httpd/NorixHttpd.h"
#include "httpd/SessionRoutes.h"

namespace {

// The saved server whose page signs the user in, and the body naming it.
const char kSavedPage[] = "Origin: https://127.0.0.1:8443";
const char kSavedBody[] = R"({"protocol":"https","domain":"127.0.0.1","port":8443,"token":"T1"})";

class SessionRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        nrx::fakekit::FakeKit::reset();
        nrx::fakekit::FakeKit::setOptionText(NRXOPT_USER_ID, "u42");
        NorixCore::SetOutNetwork(false);
        core_ = std::make_unique<NorixCore>("3F9A61C2D84E07B5A1C96E2D5F8B4073", 1);
        httpd_ = std::make_unique<NorixHttpd>(core_.get(), nullptr);
        httpd_->origins().SetSavedServers({"https://127.0.0.1:8443/login"});
    }

    // A call to the running server, verified against the install's authority.
    nrx::test::HttpsAnswer Call(const char* method, const char* route, const std::string& body,
                                std::vector<std::string> headers = {}) {
        nrx::test::HttpsRequest request;
        request.method = method;
        request.url =
            "https://127.0.0.1:" + std::to_string(httpd_->Port()) + "/norix/local/v1/" + route;
        request.caFile = (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                          kAuthorityCertFile)
                             .toStdString();
        request.headers = std::move(headers);
        request.body = body;
        request.sendBody = std::string(method) != "GET";
        return nrx::test::CallHttps(request);
    }
    // POST active from the page of `origin` ("" for none) for the server `host`:`port`, as a
    // take-over of any running session.
    nrx::test::HttpsAnswer Activate(const std::string& origin, const std::string& host, int port,
                                    const std::string& token, long timeoutMs = 20000) {
        return nrx::test::CallHttps(ActivationRequest(origin, host, port, token, timeoutMs));
    }
    nrx::test::HttpsRequest ActivationRequest(const std::string& origin, const std::string& host,
                                              int port, const std::string& token,
                                              long timeoutMs = 20000) {
        nrx::test::HttpsRequest request;
        request.method = "POST";
        request.url =
            "https://127.0.0.1:" + std::to_string(httpd_->Port()) + "/norix/local/v1/active";
        request.caFile = (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                          kAuthorityCertFile)
                             .toStdString();
        if (!origin.empty()) request.headers = {"Origin: " + origin};
        request.body = R"({"protocol":"https","domain":")" + host + R"(","port":)" +
                       std::to_string(port) + R"(,"isForce":1,"token":")" + token + "\"}";
        request.sendBody = true;
        request.timeoutMs = timeoutMs;
        return request;
    }
    // Starts the server and signs the user in from the saved server's page; the active key.
    std::string StartSignedIn() {
        EXPECT_EQ(httpd_->StartHttpdServer(-8887), 0);
        return Json(Activate("https://127.0.0.1:8443", "127.0.0.1", 8443, "T1"))
            .value("activeKey")
            .toString()
            .toStdString();
    }
    int KeepAliveError(const std::string& key) {
        return Json(Call("POST", "keepalive", "", {"active-key: " + key})).value("error").toInt(-1);
    }
    static QJsonObject Json(const nrx::test::HttpsAnswer& answer) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
    }
    static QJsonObject Json(const ApiReply& reply) {
        return QJsonDocument::fromJson(reply.body).object();
    }
    // What the daemon hands every handler: the core, no gate portal.
    ApiContext context() const { return {core_.get(), nullptr}; }
    connection_info_struct WithBody(const QByteArray& body) {
        connection_info_struct request;
        request.method = HttpMethod::Post;
        request.origins = &httpd_->origins();
        request.request_body = body;
        return request;
    }

    std::unique_ptr<NorixCore> core_;
    std::unique_ptr<NorixHttpd> httpd_;
};

TEST_F(SessionRoutesTest, ActivationHandsOutTheKeyThatOpensTheKeyedRoutes) {
    ASSERT_EQ(httpd_->StartHttpdServer(-8887), 0);
    EXPECT_EQ(Json(Call("POST", "close-active", "")).value("error").toInt(), 9);

    const std::string body = kSavedBody;
    const QJsonObject active = Json(Call("POST", "active", body, {kSavedPage}));
    EXPECT_EQ(active.value("error").toInt(-1), 0);
    EXPECT_EQ(active.value("appVersion").toString(), "1.0.13");
    EXPECT_EQ(active.value("taskNumber").toInt(-1), 0);
    const std::string key = active.value("activeKey").toString().toStdString();
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(httpd_->origins().IsAllowed("https://127.0.0.1:8443"));
    // The same token again: the same key, no new session.
    EXPECT_EQ(Json(Call("POST", "active", body, {kSavedPage}))
                  .value("activeKey")
                  .toString()
                  .toStdString(),
              key);
    // Another user's token is refused while this session runs.
    const QJsonObject other = Json(Call(
        "POST", "active", R"({"protocol":"https","domain":"127.0.0.1","port":8443,"token":"T2"})",
        {kSavedPage}));
    EXPECT_EQ(other.value("error").toInt(), 18);
    EXPECT_EQ(other.value("activeKey").toString(), "");

    EXPECT_EQ(Call("POST", "close-active", "", {"active-key: wrong"}).body, "{\"error\":9}");
    EXPECT_EQ(Call("POST", "close-active", "", {"active-key: " + key}).body, "{\"error\":0}");
    // The closed session's key still passes; there is nothing left to close.
    EXPECT_EQ(Call("POST", "close-active", "", {"active-key: " + key}).body, "{\"error\":1}");
}

TEST_F(SessionRoutesTest, KeepAliveHandsEachEventOverOnceAndAnswersTheSessionsEnd) {
    ASSERT_EQ(httpd_->StartHttpdServer(-8887), 0);
    EXPECT_EQ(Call("POST", "keepalive", "").body, "{\"error\":9}");
    const std::string key = Json(Call("POST", "active", kSavedBody, {kSavedPage}))
                                .value("activeKey")
                                .toString()
                                .toStdString();
    ASSERT_FALSE(key.empty());
    const std::vector<std::string> keyed = {"active-key: " + key};

    // A package the server reports finished reaches the page with the next poll only.
    ASSERT_TRUE(QMetaObject::invokeMethod(core_.get(), "onPackageEvent", Qt::DirectConnection,
                                          Q_ARG(QString, "P1"), Q_ARG(QString, "J1"),
                                          Q_ARG(int, 256), Q_ARG(int, 0)));
    EXPECT_EQ(
        Call("POST", "keepalive", "", keyed).body,
        R"({"error":0,"pkgEvents":[{"error":0,"event":256,"packageId":"P1","projectId":"J1"}],)"
        R"("taskEvents":[],"tasks":[]})");
    EXPECT_EQ(Call("POST", "keepalive", "", keyed).body,
              R"({"error":0,"pkgEvents":[],"taskEvents":[],"tasks":[]})");

    ASSERT_EQ(Call("POST", "close-active", "", keyed).body, "{\"error\":0}");
    EXPECT_EQ(Call("POST", "keepalive", "", keyed).body,
              R"({"error":1,"pkgEvents":[],"taskEvents":[],"tasks":[]})");
}

// Who may activate while the user's session runs: only a page of the very server the body
// names, and that server saved or allowed by the user when asked.
TEST_F(SessionRoutesTest, ActivationIsDecidedByTheCallersPageAndTheServerItNames) {
    const std::string userKey = StartSignedIn();
    ASSERT_FALSE(userKey.empty());
    httpd_->origins().SetQuestionTimeLimit(std::chrono::milliseconds(300));
    FakeServerApproval holding(FakeServerApproval::Mode::Hold);
    FakeServerApproval declining(FakeServerApproval::Mode::Decline);
    FakeServerApproval allowing(FakeServerApproval::Mode::Allow);

    struct Row {
        const char* caller;
        std::string origin;  // "" for none
        std::string host;
        int port;
        std::string token;
        FakeServerApproval* approval;
        long status;
    };
    const Row refused[] = {
        {"local process, no Origin", "", "evil.example", 443, "T2", &allowing, 403},
        {"local process naming the saved server", "", "127.0.0.1", 8443, "T2", &allowing, 403},
        {"sandboxed page, Origin null", "null", "evil.example", 443, "T2", &allowing, 403},
        {"saved page naming another server", "https://127.0.0.1:8443", "evil.example", 443, "T2",
         &allowing, 403},
        {"another server's page naming the saved one", "https://evil.example", "127.0.0.1", 8443,
         "T2", &allowing, 403},
        {"unsaved page, nobody answers", "https://quiet.example", "quiet.example", 443, "T2",
         &holding, 403},
        {"unsaved page, the user says no", "https://declined.example", "declined.example", 443,
         "T2", &declining, 403},
        {"saved page, the same token again", "https://127.0.0.1:8443", "127.0.0.1", 8443, "T1",
         nullptr, 200},
    };
    for (const Row& row : refused) {
        httpd_->origins().SetApproval(row.approval);
        const nrx::test::HttpsAnswer answer = Activate(row.origin, row.host, row.port, row.token);
        EXPECT_EQ(answer.status, row.status) << row.caller;
        if (row.status == 200) {
            EXPECT_EQ(Json(answer).value("activeKey").toString().toStdString(), userKey)
                << row.caller;
        }
        EXPECT_EQ(KeepAliveError(userKey), 0) << row.caller << ": the user's session goes on";
    }
    for (const char* stranger :
         {"https://evil.example", "https://quiet.example", "https://declined.example"}) {
        EXPECT_FALSE(httpd_->origins().IsAllowed(stranger)) << stranger;
    }
    EXPECT_EQ(allowing.Questions(), 0);
    EXPECT_EQ(holding.Questions(), 1);
    EXPECT_EQ(declining.Questions(), 1);
    // The unanswered question was taken back at the time limit; an answer after it changes
    // nothing.
    EXPECT_EQ(holding.Withdrawn(), QStringList{"https://quiet.example"});
    EXPECT_EQ(declining.Withdrawn(), QStringList());
    EXPECT_FALSE(holding.AnswerHeld(true));
    EXPECT_FALSE(httpd_->origins().IsAllowed("https://quiet.example"));

    // The user's yes lets the new server's page take the session over, once that server
    // has taken the new token.
    nrx::test::DevServerConfig config;
    config.tls = true;
    config.users = {"first:first:T1", "second:second:T2"};
    nrx::test::DevServerProcess newServer(config);
    nrx::fakekit::FakeKit::setOptionText(NRXOPT_TLS_CA_FILE, nrx::test::TestCaFile());
    const int newPort = newServer.RestPort();
    httpd_->origins().SetApproval(&allowing);
    const nrx::test::HttpsAnswer allowed =
        Activate("https://localhost:" + std::to_string(newPort), "localhost", newPort, "T2");
    EXPECT_EQ(allowed.status, 200);
    const std::string newKey = Json(allowed).value("activeKey").toString().toStdString();
    EXPECT_FALSE(newKey.empty());
    EXPECT_EQ(allowing.Questions(), 1);
    EXPECT_EQ(allowing.Withdrawn(), QStringList());
    EXPECT_EQ(KeepAliveError(newKey), 0);
    EXPECT_EQ(KeepAliveError(userKey), 9);
}

// A body that is no JSON object acts for no server: an allowed page gets 2 as from every
// route that takes an object, while a local process and an unlisted page are still turned
// away, and the user is asked nothing.
TEST_F(SessionRoutesTest, ActivationWithABodyThatIsNoObjectAnswersTwoToAnAllowedPageOnly) {
    const std::string key = StartSignedIn();
    ASSERT_FALSE(key.empty());
    FakeServerApproval allowing(FakeServerApproval::Mode::Allow);
    httpd_->origins().SetApproval(&allowing);
    for (const char* body :
         {"", "[]", "[1,2]", "not json", "\"text\"", "null", "42", "{\"port\":"}) {
        const nrx::test::HttpsAnswer saved = Call("POST", "active", body, {kSavedPage});
        EXPECT_EQ(saved.status, 200) << body;
        EXPECT_EQ(Json(saved), (QJsonObject{{"error", 2}})) << body;
        EXPECT_EQ(Call("POST", "active", body).status, 403) << body;
        EXPECT_EQ(Call("POST", "active", body, {"Origin: https://new.example"}).status, 403)
            << body;
    }
    EXPECT_EQ(allowing.Questions(), 0);
    EXPECT_FALSE(httpd_->origins().IsAllowed("https://new.example"));
    EXPECT_EQ(KeepAliveError(key), 0);
}

// An activation's body is read before the front door decides, so an unlisted page could make
// the program parse megabytes: a body beyond an activation's size names no server, and the
// page is turned away unread, the user asked nothing.
TEST_F(SessionRoutesTest, AnUnlistedPagesOversizedActivationIsRefusedUnread) {
    const std::string key = StartSignedIn();
    ASSERT_FALSE(key.empty());
    FakeServerApproval declining(FakeServerApproval::Mode::Decline);
    httpd_->origins().SetApproval(&declining);
    const std::string body =
        R"({"protocol":"https","domain":"big.example","port":443,"token":"T2","pad":")" +
        std::string(70 * 1024, 'x') + "\"}";
    EXPECT_EQ(Call("POST", "active", body, {"Origin: https://big.example"}).status, 403);
    EXPECT_EQ(declining.Questions(), 0);
    EXPECT_EQ(KeepAliveError(key), 0);
}

// Hidden frames of unsaved servers ask all at once while nobody answers: one question is
// open, every other activation is refused at once, the saved page's polls all get through,
// and the open question ends when its client goes away.
TEST_F(SessionRoutesTest, AFloodOfUnsavedPagesHoldsOneQuestionAndStarvesNoPoll) {
    const std::string key = StartSignedIn();
    ASSERT_FALSE(key.empty());
    FakeServerApproval holding(FakeServerApproval::Mode::Hold);
    httpd_->origins().SetApproval(&holding);

    constexpr int kFrames = 80;
    std::vector<std::future<nrx::test::HttpsAnswer>> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(std::async(std::launch::async, [this, i] {
            const std::string host = "flood-" + std::to_string(i) + ".example";
            return Activate("https://" + host, host, 443, "X" + std::to_string(i), 5000);
        }));
    }
    holding.WaitForQuestions(1);
    const QString asked = holding.LastOrigin();
    std::future<nrx::test::HttpsAnswer>* held = nullptr;
    for (int i = 0; i < kFrames; ++i) {
        if (asked == QString("https://flood-%1.example").arg(i)) {
            held = &frames[i];
            continue;
        }
        // Refused (403), or closed as an idle connection when the frames outnumber the places.
        EXPECT_NE(frames[i].get().status, 200) << i;
    }
    for (int poll = 0; poll < 36; ++poll) EXPECT_EQ(KeepAliveError(key), 0) << poll;
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held->get().status, 200);  // its client gave up
    EXPECT_EQ(holding.Questions(), 1);

    // With its client gone the question has ended: the next unsaved page is asked again
    // long before the time limit.
    FakeServerApproval declining(FakeServerApproval::Mode::Decline);
    httpd_->origins().SetApproval(&declining);
    EXPECT_TRUE(nrx::test::PollUntil([&] {
        Activate("https://late.example", "late.example", 443, "L");
        return declining.Questions() == 1;
    }));
    EXPECT_EQ(KeepAliveError(key), 0);
    EXPECT_EQ(holding.Withdrawn(), QStringList{asked});
    EXPECT_FALSE(holding.AnswerHeld(true));
    EXPECT_FALSE(httpd_->origins().IsAllowed(asked));
}

// The local API is its OS user's alone. Another user's connection is closed before TLS and
// takes no place, so the saved page's Origin forged by another user's process activates
// nothing and the user's session and key stay as they were.
TEST_F(SessionRoutesTest, AnotherOsUsersConnectionsGetNothingAndTheSessionStays) {
    if (!nrx::test::CanSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(httpd_->StartHttpdServer(-8887), 0);
    const int port = httpd_->Port();
    const std::string key = Json(Activate("https://127.0.0.1:8443", "127.0.0.1", 8443, "T1"))
                                .value("activeKey")
                                .toString()
                                .toStdString();
    ASSERT_FALSE(key.empty());

    EXPECT_EQ(nrx::test::TlsHandshakeBytes(nrx::test::ConnectAs(nrx::test::kOtherUser, port)), 0u);
    EXPECT_GT(nrx::test::TlsHandshakeBytes(nrx::test::ConnectIdle(port)), 0u);

    // With the other user's own token, or a junk one: either would close the user's session.
    for (const char* token : {"T2", "junk"}) {
        nrx::test::HttpsRequest forged =
            ActivationRequest("https://127.0.0.1:8443", "127.0.0.1", 8443, token);
        forged.socket = nrx::test::SocketAs(nrx::test::kOtherUser);
        ASSERT_GE(forged.socket, 0);
        const nrx::test::HttpsAnswer answer = nrx::test::CallHttps(forged);
        EXPECT_NE(answer.curlCode, 0) << token;
        EXPECT_EQ(answer.status, 0) << token;
        EXPECT_EQ(KeepAliveError(key), 0) << token;
    }

    // More of them held open than the daemon has places: each is closed, none keeps the
    // user out.
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(nrx::test::ConnectAs(nrx::test::kOtherUser, port));
        ASSERT_GE(held.back(), 0) << i;
    }
    for (const int fd : held) EXPECT_TRUE(nrx::test::ServerCloses(fd));
    for (int poll = 0; poll < 10; ++poll) EXPECT_EQ(KeepAliveError(key), 0) << poll;
    for (const int fd : held) ::close(fd);

    EXPECT_EQ(core_->Authentication(QString::fromStdString(key)), 0);
    EXPECT_EQ(Json(Activate("https://127.0.0.1:8443", "127.0.0.1", 8443, "T1"))
                  .value("activeKey")
                  .toString()
                  .toStdString(),
              key);
}

TEST_F(SessionRoutesTest, ActivationReadsItsMembersStrictlyByType) {
    // The plain-HTTP server the bodies name, which checks a forced activation's token.
    nrx::test::DevServerConfig config;
    config.users = {"first:first:T1", "second:second:T2"};
    nrx::test::DevServerProcess server(config);
    const QByteArray port = QByteArray::number(server.RestPort());
    // A capitalised scheme is plain HTTP; a JSON true is no number, so no take-over.
    const QJsonObject first = Json(
        HandleActive(context(), WithBody(R"({"protocol":"HTTPS","domain":"127.0.0.1","port":)" +
                                         port + R"(,"token":"T1","isForce":true})")));
    EXPECT_EQ(first.value("error").toInt(-1), 0);
    EXPECT_TRUE(httpd_->origins().IsAllowed("http://127.0.0.1:" + QString::fromLatin1(port)));
    const QJsonObject refused =
        Json(HandleActive(context(), WithBody(R"({"domain":"127.0.0.1","port":)" + port +
                                              R"(,"token":"T2","isForce":true})")));
    EXPECT_EQ(refused.value("error").toInt(), 18);
    const QJsonObject forced =
        Json(HandleActive(context(), WithBody(R"({"domain":"127.0.0.1","port":)" + port +
                                              R"(,"token":"T2","isForce":1})")));
    EXPECT_EQ(forced.value("error").toInt(-1), 0);
    EXPECT_NE(forced.value("activeKey").toString(), first.value("activeKey").toString());
    // A body that is no JSON object never reaches the core.
    const QJsonObject garbage = Json(HandleActive(context(), WithBody("not json")));
    EXPECT_EQ(garbage, (QJsonObject{{"error", 2}}));
}

TEST_F(SessionRoutesTest, AppNamesTheClientWithoutAKey) {
    QString coreVersion, kitVersion, zeltVersion;
    core_->GetAppVersion(coreVersion, kitVersion, zeltVersion);
    const QByteArray expected = "{\"appType\":1,\"appVersion\":\"" + coreVersion.toUtf8() +
                                "\",\"error\":0,\"norixKitVersion\":\"" + kitVersion.toUtf8() +
                                "\",\"zeltVersion\":\"" + zeltVersion.toUtf8() + "\"}";
    EXPECT_EQ(coreVersion, "1.0.13");
    EXPECT_EQ(HandleGetAppInfo(context(), connection_info_struct()).body, expected);

    ASSERT_EQ(httpd_->StartHttpdServer(-8887), 0);
    nrx::test::HttpsRequest request;
    request.url = "https://localhost:" + std::to_string(httpd_->Port()) + "/norix/local/v1/app";
    request.caFile = (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                      kAuthorityCertFile)
                         .toStdString();
    const nrx::test::HttpsAnswer answer = nrx::test::CallHttps(request);
    QFile served(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                 kServerCertFile);
    ASSERT_TRUE(served.open(QIODevice::ReadOnly));
    EXPECT_EQ(httpd_->CertificatePem(), served.readAll());
    EXPECT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, expected.toStdString());
}

// The guards of every registered route, as the page relies on them.
TEST(LocalApiRoutes, EachRouteHasItsGuards) {
    struct Row {
        HttpMethod method;
        const char* path;
        unsigned guards;
    };
    const Row expected[] = {
        {HttpMethod::Get, "/norix/local/v1/app", kGuardBusy},
        {HttpMethod::Post, "/norix/local/v1/active",
         kGuardActivation | kGuardBusy | kGuardActivates | kGuardAsksUser},
        {HttpMethod::Post, "/norix/local/v1/close-active", kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/keepalive", kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/choose-files", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/choose-folder", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/file-number",
         kGuardActivation | kGuardBusy | kGuardKey},
        {HttpMethod::Put, "/norix/local/v1/drag-files", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/package", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/task", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/pkg-tasks", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/task-list", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/task", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/file-list", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/delete-files", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/delete-tasks", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/move-task", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/set-task-index", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/start-task", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/stop-task", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/options", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/options", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/open-download-location", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/open-file-location", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/open-log-location", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/taskbitrate-list",
         kGuardActivation | kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/tg-list", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Get, "/norix/local/v1/tg", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Post, "/norix/local/v1/tg", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Put, "/norix/local/v1/tg", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Post, "/norix/local/v1/delete-tg", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Post, "/norix/local/v1/move-tg", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Post, "/norix/local/v1/set-tg-index", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Post, "/norix/local/v1/start-tg", kGuardBusy | kGuardKey | kGuardPortal},
        {HttpMethod::Post, "/norix/local/v1/stop-tg", kGuardBusy | kGuardKey | kGuardPortal},
    };
    const std::vector<Route> routes = RegisterRouter();
    ASSERT_EQ(routes.size(), std::size(expected));
    for (const Row& row : expected) {
        bool found = false;
        for (const Route& route : routes) {
            if (route.method != row.method || qstrcmp(route.path, row.path) != 0) continue;
            found = true;
            EXPECT_EQ(route.guards, row.guards) << row.path;
        }
        EXPECT_TRUE(found) << row.path;
    }
}

}  // namespace

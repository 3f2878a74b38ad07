// The REST transport and user session against the development server: which headers go
// out in which session state, the result rule, keep-alive events and TLS verification.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "DevServerFixture.h"
#include "TempDir.h"
#include "base/KitLog.h"

using namespace Norix;
using kittest::DevServerTest;
using kittest::Received;

namespace {

// The one header expected on every request, whatever the session state; the lists in the test
// below start with it.
const std::string kJson = "content-type:application/json";

// Login data for the server's demo user. The language and time zone are what the requests carry
// from the login onwards: 0 is sent as en, 1 as zh-cn, 2 as zh-tw, and 3 gives no language header.
NRXAccountEntity_t Account(int language, int timeZone) {
    NRXAccountEntity_t account;
    account.account = "demo";
    account.password = "demo";
    account.language = language;
    account.timeZone = timeZone;
    account.osType = 0;
    return account;
}

// Activation data; the token becomes the x-us-token header, and the language and time zone replace
// those of the login.
NRXAppSession_t App(const std::string& token, int language, int timeZone) {
    NRXAppSession_t app;
    app.token = token;
    app.language = language;
    app.timeZone = timeZone;
    app.osType = 2;
    app.compatibility = 3;
    return app;
}

// A port on 127.0.0.1 that is bound but not listening: connections are refused.
struct RefusingPort {
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the system to pick a free one. That
        // way no fixed port can collide with another program.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use gtest's fatal ASSERT macros, so a failed bind is only recorded.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        // After the bind the system's choice is read back into the same address, in network byte
        // order. The length has to be set beforehand because the call both reads and writes it.
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The socket stays open as long as the object lives. Closing it earlier would free the port,
    // and another program could start listening there.
    ~RefusingPort() { close(fd); }
    int fd = -1;
    int port = 0;
};

}  // namespace

TEST_F(DevServerTest, HeadersFollowTheSessionState) {
    auto session = NewSession();
    const std::vector<std::string> none = {kJson};
    const std::vector<std::string> chinese = {kJson, "accept-language:zh-cn", "time-zone:-8"};
    // Both requests of the activation are expected with these headers, so the token is in place
    // before the first one goes out. Deactivation still sends them as well and drops the token
    // only afterwards.
    const std::vector<std::string> active = {kJson, "x-us-authtype:1", "x-us-token:demo-token",
                                             "accept-language:en", "time-zone:5"};
    // Deactivation removes the two x-us headers but keeps the language and time zone that the
    // activation set.
    const std::vector<std::string> english = {kJson, "accept-language:en", "time-zone:5"};
    const std::vector<std::string> traditional = {kJson, "x-us-authtype:1", "x-us-token:demo-token",
                                                  "accept-language:zh-tw", "time-zone:0"};
    NRXUserSession_t user;
    // The steps share one session and build on each other, so their order is part of the test:
    // each expected header list depends on the logins, activations and logouts before it.
    struct Step {
        const char* what;
        std::function<int()> call;
        int result;
        std::vector<std::string> headers;  // of every request the step made
        size_t requests;
    } steps[] = {
        {"fresh session", [&] { return session->GetCurrentUserInfo(&user); }, 163, none, 1},
        {"login", [&] { return session->Login(Account(1, -8)); }, 0, chinese, 1},
        {"after login: no token yet", [&] { return session->GetCurrentUserInfo(&user); }, 163,
         chinese, 1},
        {"activation and its user request",
         [&] { return session->ActiveApp(App("demo-token", 0, 5)); }, 0, active, 2},
        {"deactivation", [&] { return session->CloseActiveApp(); }, 0, active, 1},
        {"after deactivation: language again", [&] { return session->GetCurrentUserInfo(&user); },
         163, english, 1},
        {"login in a fourth language: no language header",
         [&] { return session->Login(Account(3, 0)); },
         0,
         {kJson, "time-zone:0"},
         1},
        {"a token with a line break is refused unsent",
         [&] { return session->ActiveApp(App("demo-token\r\nx-us-authtype: 9", 2, 0)); },
         1,
         {},
         0},
        {"activation in traditional Chinese",
         [&] { return session->ActiveApp(App("demo-token", 2, 0)); }, 0, traditional, 2},
        {"logout", [&] { return session->Logout(); }, 0, traditional, 1},
        {"after logout: no session headers", [&] { return session->GetCurrentUserInfo(&user); },
         163, none, 1},
        {"a refused activation keeps its headers",
         [&] { return session->ActiveApp(App("wrong", 0, 5)); },
         163,
         {kJson, "x-us-authtype:1", "x-us-token:wrong", "accept-language:en", "time-zone:5"},
         1},
    };
    // The returned requests are thrown away on purpose, so the first step is measured only against
    // requests it made itself.
    Since();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(), step.result);
        std::vector<Received> made = Since();
        // A wrong count ends the test, since the later steps would start from a different state.
        // For the refused token the expected count is 0, so the loop below has nothing to compare
        // and the count alone shows that nothing was sent.
        ASSERT_EQ(made.size(), step.requests);
        for (const Received& r : made) EXPECT_EQ(r.KitHeaders(), step.headers) << r.path;
    }
    // The login answer named the user; activation asked the server who it is.
    EXPECT_EQ(session->GetCurrentUserSession().userName, "demo");
    // The last step sent the token "wrong" and the server refused it. The user record still holds
    // the earlier token although the headers now carry the refused one, and the logout did not
    // empty it either.
    EXPECT_EQ(session->GetCurrentUserSession().token, "demo-token");
}

// The user request is repeated with prepared answers. The HTTP status does not decide the result:
// 401, 404 and 500 answers all give the errno from their body, and a 200 with an empty body still
// gives 1.
TEST_F(DevServerTest, TheAnswerBodyDecidesTheResult) {
    auto session = NewSession();
    Activate(*session);
    const NRXUserSession_t before = session->GetCurrentUserSession();
    struct Case {
        const char* what;
        // Prepares the answer to the next request. A prepared answer is used up by that one
        // request, which is why the last row, preparing nothing, gets the route's own answer.
        std::function<void()> arrange;
        int result;
        // The last error carries over from row to row, so the order matters. The 999 outlives the
        // HTML page, the empty answer and the JSON without errno, until a body with errno 0 clears
        // it.
        int lastError;
    } cases[] = {
        {"401 with errno 163", [&] { FaultErrno("GET", "user", 1, 163); }, 163, 163},
        {"500 with errno 120", [&] { FaultErrno("GET", "user", 1, 120); }, 120, 120},
        {"404 with errno 110", [&] { FaultErrno("GET", "user", 1, 110); }, 110, 110},
        {"500 with an errno the server does not know", [&] { FaultErrno("GET", "user", 1, 999); },
         999, 999},
        {"an HTML page", [&] { FaultBody("GET", "user", 1, "<html><h1>502</h1></html>"); }, 1, 999},
        {"an empty 200 answer", [&] { FaultBody("GET", "user", 1, ""); }, 1, 999},
        {"JSON without errno", [&] { FaultBody("GET", "user", 1, R"({"id":"x"})"); }, 0, 999},
        {"errno 0 clears the last error", [&] { FaultBody("GET", "user", 1, R"({"errno":0})"); }, 0,
         0},
        {"the route's own answer", [] {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        NRXUserSession_t user;
        EXPECT_EQ(session->GetCurrentUserInfo(&user), c.result);
        EXPECT_EQ(session->GetLastError(), c.lastError);
    }

    // An empty answer to a logout is no success: the session headers stay.
    FaultBody("POST", "logout", 1, "");
    EXPECT_EQ(session->Logout(), 1);
    Since();
    NRXUserSession_t user;
    ASSERT_EQ(session->GetCurrentUserInfo(&user), 0);
    EXPECT_EQ(user.userId, before.userId);
    // Five headers are the content type, the two x-us headers, the language and the time zone,
    // which is the full set of an active session.
    EXPECT_EQ(Since().at(0).KitHeaders().size(), 5u);

    // A request slower than the request time-out ends with libcurl's 28.
    session->SetCgiConfig(12, 1);
    FaultDelay("GET", "user", 1, 3000);
    EXPECT_EQ(session->GetCurrentUserInfo(&user), 28);
    // A transport failure stores its code as the last error, unlike an unreadable answer, which
    // returns 1 and leaves the last error as it was.
    EXPECT_EQ(session->GetLastError(), 28);
}

TEST(RestTransport, ARefusedConnectionIsTheLibcurlCode) {
    // Declared before the session, so it is destroyed after it and the port stays taken for all
    // the calls below.
    RefusingPort refusing;
    CHttpSessionConnect session("127.0.0.1", "127.0.0.1", refusing.port);
    NRXUserSession_t user;
    // 7 is libcurl's code for a connection that could not be made. It is returned unchanged, in
    // the same int that otherwise carries the server's errno values.
    EXPECT_EQ(session.GetCurrentUserInfo(&user), 7);
    EXPECT_EQ(session.GetLastError(), 7);
    // These two report a transport failure as 1 and keep the code as the last error.
    NRXPackageStat_t stat;
    // Parsing an answer with errno 0 sets the last error back to 0. Without this, the 7 checked
    // after DeletePKG could still be the one from the user request above.
    session.ParseJson2Error(R"({"errno":0})");
    EXPECT_EQ(session.DeletePKG("p"), 1);
    EXPECT_EQ(session.GetLastError(), 7);
    EXPECT_EQ(session.GetPackageInfo(1, "p", &stat), 1);
    // An unknown operation gives the same 1 as the failed transport, so a caller cannot tell the
    // two apart by the result alone.
    EXPECT_EQ(session.GetPackageInfo(2, "p", &stat), 1) << "unknown operation";
    NRXTransferSession_t transfer;
    // Creating a transfer session returns the libcurl code itself, so callers must not expect the
    // plain 1 of the two package calls.
    EXPECT_EQ(session.CreateTransferSession(0, "f", NRXTransferParam_t{}, &transfer), 7);
}

// Starts the server with two accounts, each written as name, password and token with colons
// between them, so that a sender and a receiver can be active at the same time.
struct TwoUsersTest : DevServerTest {
    TwoUsersTest()
        : DevServerTest(nrx::test::DevServerConfig{
              {}, false, true, {"demo:demo:demo-token", "bob:bob:bob-token"}, {}}) {}
};

TEST_F(TwoUsersTest, KeepAliveHandsOverPackageEvents) {
    auto demo = NewSession();
    auto bob = NewSession();
    Activate(*demo);
    Activate(*bob, "bob-token");
    // The package takes its file list from this object, which therefore has to stay alive until
    // CreatePKG has written the body.
    kittest::Entities entities(1);
    NRXPKGEntity_t pkg;
    pkg.projectId = "project-1";
    pkg.receivers = {"bob"};
    pkg.files = entities.list;
    // The count is set by hand because the body takes files_num from this field and not from the
    // length of the list.
    pkg.fileCount = 1;
    NRXPackageStat_t stat;
    ASSERT_EQ(demo->CreatePKG(pkg, &stat), 0);
    EXPECT_EQ(stat.receiverCount, 1);
    EXPECT_EQ(stat.receiverNames, std::vector<std::string>{"bob"});
    EXPECT_EQ(stat.senderName, "demo");

    NRXPackageEventList events;
    // The receiver, who made no request for the package, learns of it here: one event with code
    // 512, the code of a new package.
    ASSERT_EQ(bob->KeepAlive(&events), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->packageId, stat.packageId);
    EXPECT_EQ(events[0]->projectId, "project-1");
    EXPECT_EQ(events[0]->eventCode, 512);
    for (NRXPackageEvent_t* e : events) delete e;
    // The deleted events leave dangling pointers behind, so the list is emptied before it is used
    // again. The sender's own call must then add nothing.
    events.clear();
    ASSERT_EQ(demo->KeepAlive(&events), 0);
    EXPECT_TRUE(events.empty());

    // Each side reads its own part of the package, and only in its own direction: a
    // record prefilled with -7 shows which own fields were read.
    struct {
        CHttpSession* reader;
        int operation;
        bool ownRead;
    } reads[] = {
        {demo.get(), 0, true}, {demo.get(), 1, false}, {bob.get(), 1, true}, {bob.get(), 0, false}};
    for (const auto& r : reads) {
        NRXPackageStat_t read;
        read.ownState = read.ownFinishTimes = -7;
        ASSERT_EQ(r.reader->GetPackageInfo(r.operation, stat.packageId, &read), 0);
        EXPECT_EQ(read.senderName, "demo");
        EXPECT_EQ(read.fileCount, 1);
        EXPECT_EQ(read.receiverNames, std::vector<std::string>{"bob"});
        // Both fields still hold -7 exactly when the reader asked for the side that is not its
        // own. The call succeeds in all four rows, so the result code cannot show this.
        EXPECT_EQ(read.ownState == -7 && read.ownFinishTimes == -7, !r.ownRead)
            << r.reader->GetCurrentUserSession().userName << " op " << r.operation;
    }
    NRXPackageStat_t deleted;
    ASSERT_EQ(demo->DeletePKG(stat.packageId), 0);
    // Once the package is deleted, reading it gives the plain 1, the same value as for a failed
    // transport.
    EXPECT_EQ(demo->GetPackageInfo(0, stat.packageId, &deleted), 1);
}

// Sets the server's second option, which the other fixtures here leave off; the sessions then
// connect over TLS.
struct TlsTest : DevServerTest {
    TlsTest() : DevServerTest(nrx::test::DevServerConfig{{}, true, true, {}, {}}) {}
};

// The first two rows show that the certificate is accepted for the address and for the host name.
// The last two use the same session without the test CA and differ only in verification, so the 60
// in the third row, libcurl's code for a peer that failed verification, comes from that check
// alone.
TEST_F(TlsTest, TheServerCertificateIsVerifiedUnlessSwitchedOff) {
    struct {
        const char* what;
        const char* host;
        bool withTestCa;
        bool verify;
        int result;
    } cases[] = {
        {"test CA, address", "127.0.0.1", true, true, 0},
        {"test CA, host name", "localhost", true, true, 0},
        {"system CAs only", "127.0.0.1", false, true, 60},
        {"verification off", "127.0.0.1", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new session, so the CA file and the verification switch of one row
        // cannot affect the next. Both are set before the first request.
        auto session = NewSession(c.host);
        if (!c.withTestCa) session->SetTlsCaFile("");
        session->SetTlsVerify(c.verify);
        EXPECT_EQ(session->ActiveApp(App("demo-token", 0, 0)), c.result);
        EXPECT_EQ(session->GetLastError(), c.result);
    }
}

// The password and the token are unusual texts that differ from the account name. With demo, whose
// name and password are the same, a search of the log could not tell an allowed name from a leaked
// password.
struct SecretsTest : DevServerTest {
    SecretsTest()
        : DevServerTest(
              nrx::test::DevServerConfig{{}, false, true, {"carol:pass-5ecret:tok-5ecret"}, {}}) {}
};

TEST_F(SecretsTest, DebugLogsCarryNoSecret) {
    nrx::test::TempDir folder;
    const std::string logFile = folder.path() + "/kit.log";
    // Set before the log is on: the hook's own request carries the text.
    FaultBody("POST", "keepalive", 1, R"({"errno":163,"token":"tok-5ecret"})");
    LogSetFileName(logFile);
    // Fatal on purpose: with no debug log written, the searches for secrets at the end would find
    // nothing and prove nothing.
    ASSERT_TRUE(LogSetLevel(LOG_DEBUG));
    auto session = NewSession();
    NRXAccountEntity_t account;
    account.account = "carol";
    account.password = "pass-5ecret";
    EXPECT_EQ(session->Login(account), 0);
    // The token comes from the login answer, so it passes through the log code both as part of an
    // answer and as part of the session's later requests. The key set below travels in the
    // activation body.
    NRXAppSession_t app = App(session->GetCurrentUserSession().token, 0, 0);
    app.appKey = "key-5ecret";
    EXPECT_EQ(session->ActiveApp(app), 0);
    NRXPackageEventList events;
    // The prepared answer contains the token as well, which covers the logging of an answer that
    // reports an error.
    EXPECT_EQ(session->KeepAlive(&events), 163);
    // The log settings are not tied to a session, so the level is put back and the file closed
    // here. Closing it before the read also makes sure that all lines are in the file, and that no
    // later test writes into a folder that is gone.
    LogSetLevel(LOG_ERROR);
    LogCloseFile();

    std::ifstream in(logFile);
    std::stringstream log;
    log << in.rdbuf();
    // This line and the next guard the search below: the log must contain requests, and the
    // account name must be readable in it, so only the secrets themselves are expected to be
    // absent.
    EXPECT_NE(log.str().find("request:"), std::string::npos) << "debug lines were written";
    EXPECT_NE(log.str().find("carol"), std::string::npos);
    for (const char* secret : {"pass-5ecret", "tok-5ecret", "key-5ecret"})
        EXPECT_EQ(log.str().find(secret), std::string::npos) << secret;
}

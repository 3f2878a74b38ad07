// The local API through real HTTPS: libcurl against the running server on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "FakeServerApproval.h"
#include "HttpsCall.h"
#include "RawTls.h"
#include "TempDir.h"
#include "TestTls.h"
#include "httpd/JsonBody.h"
#include "httpd/LocalApiServer.h"
#include "httpd/LocalCertificate.h"

namespace {

using nrx::test::CallHttps;
using nrx::test::HttpsAnswer;
using nrx::test::HttpsRequest;

// SetUp registers this origin with the server, so requests that carry it pass the origin check and
// get it back in Access-Control-Allow-Origin.
const char kSaved[] = "https://files.example.com";

// A handler that holds its request until the test opens the gate.
struct Gate {
    // Guards both `waiting` and `open`. The one condition variable serves two directions: handlers
    // report their arrival to the test, and the test reports the opening to the handlers. Both
    // sides therefore use notify_all, since notify_one could wake the wrong kind of waiter.
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};
// SetUp does not reset the gate, so a test that uses the held routes must call SetGate(false)
// before it sends its first request.
Gate g_gate;
// Atomic because handlers raise it while the test thread may read it. SetUp sets it back to zero,
// so each fixture test counts from a fresh start.
std::atomic<int> g_calls{0};

// The count is the proof that a request got past every guard: a refused one leaves it unchanged.
// The echoed size shows how much of the body reached the handler.
ApiReply Answer(const ApiContext&, const connection_info_struct& request) {
    ++g_calls;
    return JsonReply(QJsonObject{{"error", 0}, {"bytes", request.request_body.size()}});
}

ApiReply Query(const ApiContext&, const connection_info_struct& request) {
    return JsonReply(QJsonObject{{"task", request.Query("task")}, {"name", request.Query("name")}});
}

// Counts itself in and then sleeps until the gate opens. The wait gives up the mutex, so other
// handlers can enter and be counted meanwhile, and its condition covers both spurious wake-ups and
// a gate that is already open. Counting down on the way out brings `waiting` back to zero for the
// next test.
ApiReply Held(const ApiContext&, const connection_info_struct&) {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    ++g_gate.waiting;
    g_gate.changed.notify_all();
    g_gate.changed.wait(lock, [] { return g_gate.open; });
    --g_gate.waiting;
    return ErrorReply(0);
}

// Each route carries a different mix of guards, so a test can tell which one refused. Keep-alive
// has no kGuardBusy and so passes when the places are full; /v1/app has no kGuardActivation and so
// passes during an activation. Dropping or adding a flag here changes what the tests below prove.
const std::vector<Route> kRoutes = {
    {HttpMethod::Get, "/v1/app", kGuardBusy, &Answer},
    {HttpMethod::Post, "/v1/active",
     kGuardActivation | kGuardBusy | kGuardActivates | kGuardAsksUser, &Answer},
    {HttpMethod::Post, "/v1/keepalive", kGuardKey, &Answer},
    {HttpMethod::Post, "/v1/echo", kGuardBusy | kGuardKey, &Answer},
    {HttpMethod::Get, "/v1/held", kGuardBusy | kGuardKey, &Held},
    {HttpMethod::Get, "/v1/query", kGuardBusy, &Query},
    {HttpMethod::Post, "/v1/held-active", kGuardActivation | kGuardBusy | kGuardActivates, &Held},
    {HttpMethod::Get, "/v1/taskbitrate-list", kGuardActivation | kGuardBusy | kGuardKey, &Answer},
    {HttpMethod::Get, "/v1/tg", kGuardBusy | kGuardKey | kGuardPortal, &Answer},
};

// The flag changes under the mutex, so a handler that has just found the gate closed cannot miss
// the notification before it falls asleep. Notifying after the unlock spares the woken threads
// from blocking on the mutex at once.
void SetGate(bool open) {
    {
        std::lock_guard<std::mutex> lock(g_gate.mutex);
        g_gate.open = open;
    }
    g_gate.changed.notify_all();
}

// Waits for exactly `count` handlers and has no time-out: if a request is refused before its
// handler, or more than `count` are already waiting, this does not return.
void WaitForHeld(int count) {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.changed.wait(lock, [count] { return g_gate.waiting == count; });
}

LocalApiOptions Options(const std::string& folder) {
    LocalApiOptions options;
    options.routes = kRoutes;
    // Zero lets the request through; any other result is the error code the client sees, here 9.
    options.checkKey = [](const ApiContext&, const QByteArray& key) {
        return key == "good-key" ? 0 : 9;
    };
    options.tlsFolder = QString::fromStdString(folder);
    // Lies inside the temporary folder and is created by no test, so the run does not point at a
    // user's own certificate database.
    options.nssDatabase = QString::fromStdString(folder) + "/no-nssdb";
    // Short, so that the tests that wait for the server to drop a connection end quickly. Client
    // time-outs that must outlast it, such as the 6000 ms for lying lengths, depend on this value.
    options.connectionTimeoutSeconds = 3;
    return options;
}

class LocalApiHttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = 0;
        server_ = std::make_unique<LocalApiServer>(Options(folder_.path()));
        // Start adds kPortOffset to its argument, so the negative offset yields port 0 and the
        // system picks a free port. Tests must therefore ask Port() for the real number.
        ASSERT_EQ(server_->Start(-LocalApiServer::kPortOffset), 0);
        server_->origins().SetSavedServers({kSaved});
    }

    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
    }
    // The authority certificate is made when the server starts, so this path is of use only after
    // SetUp.
    std::string CaFile() const { return folder_.path() + "/" + kAuthorityCertFile; }
    HttpsRequest Request(const std::string& method, const std::string& path,
                         std::vector<std::string> headers = {}) const {
        HttpsRequest request;
        request.method = method;
        request.url = Url(path);
        request.headers = std::move(headers);
        request.caFile = CaFile();
        return request;
    }
    // A body that is not JSON, or has no numeric "error", gives -1, so a broken reply is never
    // mistaken for the success code 0.
    static int Error(const HttpsAnswer& answer) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body))
            .object()
            .value("error")
            .toInt(-1);
    }

    // Declared before the server so that it is destroyed after it: the folder with the TLS files
    // outlives the server that uses them.
    nrx::test::TempDir folder_;
    std::unique_ptr<LocalApiServer> server_;
};

TEST_F(LocalApiHttpsTest, AnswersOverVerifiedTlsWithTheHeadersInOrder) {
    const HttpsAnswer answer =
        CallHttps(Request("GET", "/v1/app", {std::string("Origin: ") + kSaved}));
    ASSERT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
    // QJsonObject keeps its keys sorted, which is why "bytes" comes before "error" although the
    // handler lists them the other way round.
    EXPECT_EQ(answer.body, "{\"bytes\":0,\"error\":0}");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : answer.headers) {
        // These three belong to the HTTP layer or vary from reply to reply. What remains is
        // compared as a list, so order and repeats count too.
        if (header.first != "Connection" && header.first != "Content-Length" &&
            header.first != "Date") {
            ours.push_back(header);
        }
    }
    // The router's headers (their order is pinned in ApiRouterTest), as they came over the wire.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& header : ReplyHeaders(kSaved)) {
        expected.emplace_back(header.first.toStdString(), header.second.toStdString());
    }
    EXPECT_EQ(ours, expected);

    // No route has this path, yet the answer is 204 and not 404: a preflight is answered without a
    // matching route.
    const HttpsAnswer preflight =
        CallHttps(Request("OPTIONS", "/v1/unknown", {std::string("Origin: ") + kSaved}));
    EXPECT_EQ(preflight.status, 204);
    EXPECT_TRUE(preflight.body.empty());
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), kSaved);
}

TEST_F(LocalApiHttpsTest, ForeignHostsAndOriginsAreTurnedAwayBeforeAnyHandler) {
    const std::string port = std::to_string(server_->Port());
    struct Row {
        std::vector<std::string> headers;
        long status;
    };
    const Row rows[] = {
        {{"Host: localhost:" + port}, 200},
        {{"Host: rebound.attacker.example:" + port}, 403},
        {{"Origin: https://attacker.example"}, 403},
        {{"Origin: null"}, 403},
        {{std::string("Origin: ") + kSaved}, 200},
        {{}, 200},
    };
    for (const Row& row : rows) {
        HttpsRequest request = Request("POST", "/v1/echo", row.headers);
        // Every row sends the right key, so a 403 can only come from the Host or Origin check.
        request.headers.push_back("active-key: good-key");
        request.sendBody = true;
        const HttpsAnswer answer = CallHttps(request);
        ASSERT_EQ(answer.curlCode, 0);
        EXPECT_EQ(answer.status, row.status) << (row.headers.empty() ? "" : row.headers[0]);
        EXPECT_FALSE(answer.HasHeader("Access-Control-Allow-Origin") && row.status == 403);
    }
    // Three of the six rows expect 200, so exactly three requests may have reached the handler;
    // the 403 rows must add nothing.
    EXPECT_EQ(g_calls.load(), 3);
}

TEST_F(LocalApiHttpsTest, EveryGuardAnswersItsCodeByKeyAndActivation) {
    // The order matters: the values index `expected`, and every case from kRightKey on sends the
    // good key.
    enum KeyCase { kNoKey, kWrongKey, kRightKey, kDuringActivation };
    struct Row {
        const char* method;
        const char* path;
        int expected[4];
        long status = 200;
    };
    // Codes seen here: 9 for a missing or wrong key, 10 during an activation, 17 from the portal
    // guard. The key is checked before the portal, so /v1/tg gives 9 without it and 17 with it.
    // The last two rows use a method the path does not have, and the key check still comes first.
    const Row rows[] = {
        {"GET", "/v1/app", {0, 0, 0, 0}},
        {"GET", "/v1/app?task=1&task=2", {0, 0, 0, 0}},  // the query is no part of the path
        {"POST", "/v1/active", {0, 0, 0, 10}},
        {"POST", "/v1/keepalive", {9, 9, 0, 0}},
        {"POST", "/v1/echo", {9, 9, 0, 0}},
        {"GET", "/v1/taskbitrate-list", {9, 9, 0, 10}},
        {"GET", "/v1/tg", {9, 9, 17, 17}},
        {"GET", "/v1/keepalive", {9, 9, 0, 0}, 404},
        {"DELETE", "/v1/echo", {9, 9, 0, 0}, 404},
    };
    for (const Row& row : rows) {
        for (int keyCase : {kNoKey, kWrongKey, kRightKey, kDuringActivation}) {
            HttpsRequest request = Request(row.method, row.path);
            if (keyCase == kWrongKey) request.headers.push_back("active-key: bad-key");
            if (keyCase >= kRightKey) request.headers.push_back("active-key: good-key");
            request.sendBody = std::string(row.method) == "POST";
            if (keyCase == kDuringActivation) {
                // Marks an activation as running directly, without a request that holds it. The
                // assertion also shows that the previous round was properly finished.
                ASSERT_TRUE(server_->router().admission().StartActivating());
            }
            const HttpsAnswer answer = CallHttps(request);
            // Ended before the checks, so that a failed expectation cannot leave the mark set and
            // spoil the next row.
            if (keyCase == kDuringActivation) server_->router().admission().FinishActivating();
            // A guard refuses with status 200 and a non-zero code in the body; the row's own
            // status counts only when no guard refused. DELETE /v1/echo gives 200 with code 9
            // without a key, and 404 with code 0 with the right one.
            const bool refused = row.expected[keyCase] != 0;
            EXPECT_EQ(answer.status, refused ? 200 : row.status) << row.path << " case " << keyCase;
            EXPECT_EQ(Error(answer), row.expected[keyCase]) << row.path << " case " << keyCase;
        }
    }
}

TEST_F(LocalApiHttpsTest, QueryValuesArriveDecodedTheFirstOfARepeatedNameKept) {
    const HttpsAnswer answer = CallHttps(Request("GET", "/v1/query?task=1&task=2&name=a%20b"));
    EXPECT_EQ(answer.body, "{\"name\":\"a b\",\"task\":\"1\"}");
}

TEST_F(LocalApiHttpsTest, OneActivationAtATime) {
    SetGate(false);
    // launch::async is needed: a deferred call would not start before get(), and WaitForHeld below
    // would wait for a request that was never sent.
    auto first = std::async(std::launch::async, [this] {
        HttpsRequest request = Request("POST", "/v1/held-active");
        request.sendBody = true;
        return CallHttps(request);
    });
    // The first activation must be inside its handler before the second is sent; otherwise either
    // of the two could win.
    WaitForHeld(1);
    HttpsRequest second = Request("POST", "/v1/held-active");
    second.sendBody = true;
    // Checks between closing and opening the gate use EXPECT, because an early return would skip
    // SetGate(true) and the future's destructor would then wait on the held request.
    EXPECT_EQ(CallHttps(second).body, "{\"error\":10}");
    // The key is right, so code 10 can only come from the activation guard.
    EXPECT_EQ(CallHttps(Request("GET", "/v1/taskbitrate-list", {"active-key: good-key"})).body,
              "{\"error\":10}");
    EXPECT_EQ(Error(CallHttps(Request("GET", "/v1/app"))), 0);
    SetGate(true);
    EXPECT_EQ(first.get().body, "{\"error\":0}");
    EXPECT_FALSE(server_->router().admission().IsActivating());
}

TEST_F(LocalApiHttpsTest, TenInFlightAnswerTheNextWithBusyWhileKeepAliveStillPasses) {
    SetGate(false);
    std::vector<std::future<HttpsAnswer>> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(std::async(std::launch::async, [this] {
            return CallHttps(Request("GET", "/v1/held", {"active-key: good-key"}));
        }));
    }
    // All ten places must be taken before the eleventh request goes out, or it could slip in ahead
    // of a held one.
    WaitForHeld(10);
    HttpsRequest extra = Request("POST", "/v1/echo", {"active-key: good-key"});
    extra.sendBody = true;
    const HttpsAnswer busy = CallHttps(extra);
    EXPECT_EQ(busy.status, 200);
    EXPECT_EQ(busy.body, "{\"error\":8}");
    // Sent while all ten are still held. It passes because its route lacks kGuardBusy, and the
    // preflight after it takes no place either.
    HttpsRequest keepAlive = Request("POST", "/v1/keepalive", {"active-key: good-key"});
    keepAlive.sendBody = true;
    EXPECT_EQ(Error(CallHttps(keepAlive)), 0);
    EXPECT_EQ(CallHttps(Request("OPTIONS", "/v1/echo")).status, 204);

    SetGate(true);
    // Collecting all ten replies first means the held requests are over when the same extra
    // request is tried again, which shows that their places were given back.
    for (auto& answer : held) EXPECT_EQ(answer.get().body, "{\"error\":0}");
    EXPECT_EQ(Error(CallHttps(extra)), 0);
}

TEST_F(LocalApiHttpsTest, OversizedAndLyingBodiesAreRefusedWithoutHarm) {
    HttpsRequest big = Request("POST", "/v1/echo", {"active-key: good-key"});
    big.sendBody = true;
    // One MiB above the largest accepted body; the end of this test sends exactly 8 MiB and
    // expects it to pass.
    big.body.assign(9u * 1024 * 1024, 'x');
    const HttpsAnswer refused = CallHttps(big);
    EXPECT_EQ(refused.status, 413);

    struct Row {
        const char* contentLength;
        long status;  // 0: no reply
    };
    // The first value is the largest 64-bit unsigned number and the second is one more, which no
    // longer fits. Both must count as too large and not wrap round to a small length.
    const Row rows[] = {
        {"Content-Length: 18446744073709551615", 413},
        {"Content-Length: 18446744073709551616", 413},
        {"Content-Length: -1", 400},
        {"Content-Length: 100", 0},  // ten bytes come, then nothing: the connection times out
    };
    for (const Row& row : rows) {
        HttpsRequest lying =
            Request("POST", "/v1/echo", {"active-key: good-key", row.contentLength});
        lying.sendBody = true;
        lying.body = "0123456789";
        // Twice the server's three-second time-out, so in the row that promises 100 bytes and
        // sends ten it is the server that gives up first, not the client.
        lying.timeoutMs = 6000;
        const HttpsAnswer answer = CallHttps(lying);
        EXPECT_EQ(answer.status, row.status) << row.contentLength;
    }

    // A chunked body announces no length, so the limit has to be applied while the data arrives.
    // The test asks only that it does not succeed, not for a particular status.
    HttpsRequest chunked =
        Request("POST", "/v1/echo", {"active-key: good-key", "Transfer-Encoding: chunked"});
    chunked.sendBody = true;
    chunked.body.assign(9u * 1024 * 1024, 'y');
    EXPECT_NE(CallHttps(chunked).status, 200);
    EXPECT_EQ(g_calls.load(), 0);

    // Exactly at the limit: 8 x 1024 x 1024 = 8388608 bytes, the number the handler must report.
    HttpsRequest fine = Request("POST", "/v1/echo", {"active-key: good-key"});
    fine.sendBody = true;
    fine.body.assign(8u * 1024 * 1024, 'z');
    const HttpsAnswer accepted = CallHttps(fine);
    EXPECT_EQ(accepted.body, "{\"bytes\":8388608,\"error\":0}");
}

// A length that is no plain number, or two that disagree, leave the body's end in doubt: one
// refusal, the connection closed, and nothing after the headers is taken for a request of its
// own.
TEST_F(LocalApiHttpsTest, MalformedOrDisagreeingLengthsGetOneRefusalAndNothingRidesAlong) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n";
    // A complete request with the right key. If the server took it for a request of its own, it
    // would be answered and counted, and both are checked below.
    const std::string riding =
        "POST /v1/echo HTTP/1.1\r\n" + host + "active-key: good-key\r\nContent-Length: 0\r\n\r\n";
    // Covers "hello" and the riding request together. Of the two lengths in the first rows, 5
    // would leave the riding request over as a second one, while this one takes it all as body.
    const std::string all = std::to_string(5 + riding.size());
    struct Row {
        std::string lengths;
        std::string sent;  // after the headers
        const char* status;
    };
    // The third row also shows that header names match without regard to case. Only the last row
    // may succeed: its two lengths agree, and "Connection: close" ends the exchange after the one
    // reply.
    const Row rows[] = {
        {"Content-Length: 5\r\nContent-Length: " + all + "\r\n", "hello" + riding, "400"},
        {"Content-Length: " + all + "\r\nContent-Length: 5\r\n", "hello" + riding, "400"},
        {"Content-Length: 5\r\ncontent-length: 6\r\n", "hello!", "400"},
        {"Content-Length: -1\r\n", "hi" + riding, "400"},
        {"Content-Length: +2\r\n", "hi" + riding, "400"},
        {"Content-Length: 0x2\r\n", "hi" + riding, "400"},
        {"Content-Length: 2, 2\r\n", "hi" + riding, "400"},
        {"Content-Length: 18446744073709551616\r\n", "hi" + riding, "413"},
        {"Content-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n", "hello", "200"},
    };
    for (const Row& row : rows) {
        const std::string reply = nrx::test::RawTlsExchange(
            server_->Port(), "POST /v1/echo HTTP/1.1\r\n" + host + "active-key: good-key\r\n" +
                                 row.lengths + "\r\n" + row.sent);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + row.status, 0), 0u)
            << row.lengths << reply;
        // Starting at 1 skips the first status line; another one further on would be a second
        // reply on the same connection.
        EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << row.lengths << reply;
    }
    // Only the last row's request reaches the handler.
    EXPECT_EQ(g_calls.load(), 1);
}

// A connection that sends nothing is closed after the idle time-out, and a thousand of them
// held open by one process never keep the page's polls out: past the places kept, the
// connection idle the longest makes way.
TEST_F(LocalApiHttpsTest, IdleConnectionsNeverKeepThePageOut) {
    const int idle = nrx::test::ConnectIdle(server_->Port());
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(nrx::test::ServerCloses(idle));
    ::close(idle);

    constexpr int kIdle = 1000;
    // The test and the server share one process, so a held connection can cost a descriptor on
    // each side. The soft limit is raised to 1512, or to the hard limit if that is lower, to leave
    // room beyond the thousand client sockets.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < kIdle + 512) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kIdle + 512);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    std::vector<int> held;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = nrx::test::ConnectIdle(server_->Port());
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    // Keep-alive needs the key but no busy place, so a failure here points to the connections and
    // not to the request limit.
    HttpsRequest poll = Request("POST", "/v1/keepalive", {"active-key: good-key"});
    poll.sendBody = true;
    for (int i = 0; i < 36; ++i) {
        const HttpsAnswer answer = CallHttps(poll);
        EXPECT_EQ(answer.status, 200) << i << " curl " << answer.curlCode;
        EXPECT_EQ(Error(answer), 0) << i;
    }
    for (const int fd : held) ::close(fd);
}

TEST_F(LocalApiHttpsTest, ListensOnlyOnTheLoopbackAddressItWasGiven) {
    HttpsRequest elsewhere = Request("GET", "/v1/app");
    elsewhere.url = "https://127.0.0.2:" + std::to_string(server_->Port()) + "/v1/app";
    elsewhere.timeoutMs = 3000;
    EXPECT_NE(CallHttps(elsewhere).curlCode, 0);
}

TEST_F(LocalApiHttpsTest, APortInUseFailsTheStartAndStopIsSafeTwice) {
    // A folder of its own gives the second server separate TLS files, so the port is the only
    // thing the two compete for.
    nrx::test::TempDir other;
    LocalApiServer second(Options(other.path()));
    // Start adds the offset again, so this asks for the very port the first server holds.
    EXPECT_EQ(second.Start(server_->Port() - LocalApiServer::kPortOffset), -1);
    EXPECT_FALSE(second.IsRunning());
    // Names the port that was taken; a server that started normally reports 0.
    EXPECT_EQ(second.PortInUse(), server_->Port());
    EXPECT_EQ(server_->PortInUse(), 0);
    // Stop must also be harmless on a server that never got to run.
    second.Stop();
    server_->Stop();
    server_->Stop();
    EXPECT_FALSE(server_->IsRunning());
}

TEST_F(LocalApiHttpsTest, StoppingReleasesARequestThatWaitsForTheUserAndWithdrawsItsQuestion) {
    FakeServerApproval holding(FakeServerApproval::Mode::Hold);
    // The server gets a plain pointer to a local object, so it has to be stopped before this test
    // returns.
    server_->origins().SetApproval(&holding);
    auto pending = std::async(std::launch::async, [this] {
        // This origin is not among the saved ones and the route has kGuardAsksUser, so the request
        // waits for an answer that never comes.
        HttpsRequest request = Request("POST", "/v1/active", {"Origin: https://new.example"});
        request.sendBody = true;
        return CallHttps(request);
    });
    // Stopping earlier could end the request before the question was asked, and there would be
    // nothing to withdraw.
    holding.WaitForQuestions(1);
    server_->Stop();
    // Returns only once the client's call has ended, so Stop must have let go of the waiting
    // request. No approval was given, so the handler must not have run.
    const HttpsAnswer answer = pending.get();
    EXPECT_NE(answer.status, 200);
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(holding.Withdrawn(), QStringList{"https://new.example"});
}

TEST(LocalCertificate, MadeOncePerInstallWithPrivateKeysAndReusedAfter) {
    nrx::test::TempDir folder;
    const QString dir = QString::fromStdString(folder.path());
    TlsIdentity first;
    QString error;
    ASSERT_TRUE(LoadOrMakeTlsIdentity(dir, &first, &error)) << error.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() + "/" + kServerKeyFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The authority's key was needed for one signature only.
    EXPECT_FALSE(QFile::exists(dir + "/" + kAuthorityKeyFile));
    EXPECT_EQ(first.dnsNames, QStringList{"localhost"});
    EXPECT_EQ(first.authorityCertFile, dir + "/" + kAuthorityCertFile);
    TlsIdentity second;
    ASSERT_TRUE(LoadOrMakeTlsIdentity(dir, &second, &error));
    // Equal PEM text shows that the second call read the stored pair back instead of making a new
    // one.
    EXPECT_EQ(second.certPem, first.certPem);
    EXPECT_EQ(second.keyPem, first.keyPem);
}

// Runs the openssl command with `arguments`; its exit code and merged output.
std::pair<int, QString> RunOpenssl(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    // Also the path taken when the openssl command cannot be started; -1 keeps it apart from a
    // successful exit.
    if (!process.waitForFinished(60000)) return {-1, QString()};
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

TEST(LocalCertificate, TheAuthorityVouchesForTheLoopbackNamesOnly) {
    nrx::test::TempDir folder;
    const QString dir = QString::fromStdString(folder.path());
    TlsIdentity identity;
    QString error;
    ASSERT_TRUE(LoadOrMakeTlsIdentity(dir, &identity, &error)) << error.toStdString();
    const QString ca = dir + "/" + kAuthorityCertFile;
    const QString server = dir + "/" + kServerCertFile;

    const auto [shown, text] = RunOpenssl({"x509", "-in", ca, "-noout", "-ext", "nameConstraints"});
    ASSERT_EQ(shown, 0) << text.toStdString();
    EXPECT_TRUE(text.contains("X509v3 Name Constraints: critical")) << text.toStdString();
    // The mask with all bits set narrows the permitted range to this single address.
    EXPECT_TRUE(text.contains("IP:127.0.0.1/255.255.255.255")) << text.toStdString();
    EXPECT_TRUE(text.contains("DNS:localhost")) << text.toStdString();
    EXPECT_FALSE(text.contains("Excluded")) << text.toStdString();

    struct Case {
        QStringList name;
        bool verifies;
    };
    // The server certificate must pass for both loopback names and fail for any name or address
    // outside them.
    const Case cases[] = {
        {{"-verify_hostname", "localhost"}, true},
        {{"-verify_ip", "127.0.0.1"}, true},
        {{"-verify_hostname", "example.com"}, false},
        {{"-verify_ip", "10.0.0.1"}, false},
    };
    for (const Case& c : cases) {
        const auto [code, output] = RunOpenssl(
            QStringList{"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", ca} + c.name +
            QStringList{server});
        EXPECT_EQ(code == 0, c.verifies)
            << c.name.join(' ').toStdString() << ": " << output.toStdString();
    }
}

// Writes into `folder` what an install made: an authority certificate and, signed by it, a
// server certificate for `keyPem` ending `endsInSeconds` from now. The authority's key is
// written as well when `keepAuthorityKey` (as earlier versions did).
void WriteOwnIdentity(const QString& folder, const QByteArray& keyPem, long endsInSeconds,
                      bool keepAuthorityKey) {
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied into
    // the QByteArray before the BIO is freed.
    auto pemOf = [](auto write, auto* object) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio, object);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        const QByteArray pem(data, static_cast<int>(size));
        BIO_free(bio);
        return pem;
    };
    auto writeFile = [&](const char* name, const QByteArray& data) {
        QFile file(folder + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    };
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* caCert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(caCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(caCert), 3);
    X509_gmtime_adj(X509_getm_notBefore(caCert), -7200);
    X509_gmtime_adj(X509_getm_notAfter(caCert), 3600L * 24 * 3650);
    X509_set_pubkey(caCert, caKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(caCert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("old authority"), -1, -1, 0);
    // Issuer and subject are the same, which makes this a self-signed root. It has to be set
    // before signing, since the signature covers all these fields.
    X509_set_issuer_name(caCert, X509_get_subject_name(caCert));
    X509_sign(caCert, caKey, EVP_sha256());

    // A read-only view of `keyPem` without a copy, so the bytes must stay alive until the key is
    // parsed.
    BIO* bio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Starting two hours back keeps the period well-formed even for an expired certificate: with
    // -3600 it ran from two hours ago to one hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), -7200);
    X509_gmtime_adj(X509_getm_notAfter(cert), endsInSeconds);
    X509_set_pubkey(cert, key);
    // Must equal the authority's subject, because verification finds the issuer by that name.
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    X509_sign(cert, caKey, EVP_sha256());

    writeFile(kAuthorityCertFile, pemOf(PEM_write_bio_X509, caCert));
    writeFile(kServerCertFile, pemOf(PEM_write_bio_X509, cert));
    if (keepAuthorityKey) {
        // The lambda fits the longer PEM_write_bio_PrivateKey call to the two arguments pemOf
        // passes. The null cipher and password mean the key is written unencrypted.
        writeFile(kAuthorityKeyFile, pemOf(
                                         [](BIO* out, EVP_PKEY* k) {
                                             return PEM_write_bio_PrivateKey(
                                                 out, k, nullptr, nullptr, 0, nullptr, nullptr);
                                         },
                                         caKey));
    }
    // The certificates hold their own references to the keys, so certificates and keys are each
    // freed once, in either order.
    X509_free(cert);
    X509_free(caCert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray ReadFileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LocalCertificate, ARenewalComesWithANewAuthority) {
    struct Case {
        const char* what;
        long endsInSeconds;
        bool keepAuthorityKey;
    };
    // The second certificate has 100 days left, so only the authority key left on disk can be the
    // reason for its renewal.
    const Case cases[] = {
        {"an expired certificate", -3600, false},
        {"a valid certificate whose authority's key was kept", 3600L * 24 * 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nrx::test::TempDir folder;
        const QString dir = QString::fromStdString(folder.path());
        TlsIdentity first;
        QString error;
        ASSERT_TRUE(LoadOrMakeTlsIdentity(dir, &first, &error));
        // The certificate is made for the server key already on disk, so the pair still matches
        // and a mismatch cannot be what causes the renewal.
        WriteOwnIdentity(dir, first.keyPem, c.endsInSeconds, c.keepAuthorityKey);
        // Read now because the renewal writes over both files.
        const QByteArray oldCert = ReadFileBytes(dir + "/" + kServerCertFile);
        const QByteArray oldAuthority = ReadFileBytes(dir + "/" + kAuthorityCertFile);

        TlsIdentity renewed;
        ASSERT_TRUE(LoadOrMakeTlsIdentity(dir, &renewed, &error));
        EXPECT_NE(renewed.certPem, oldCert);
        EXPECT_NE(renewed.keyPem, first.keyPem);
        EXPECT_EQ(renewed.authorityCertFile, dir + "/" + kAuthorityCertFile);
        EXPECT_NE(ReadFileBytes(renewed.authorityCertFile), oldAuthority);
        EXPECT_FALSE(QFile::exists(dir + "/" + kAuthorityKeyFile));
        // Checks that the new files belong together: the renewed server certificate must verify
        // against the authority written beside it.
        const auto [code, output] = RunOpenssl(
            {"verify", "-CAfile", renewed.authorityCertFile, dir + "/" + kServerCertFile});
        EXPECT_EQ(code, 0) << output.toStdString();
    }
}

TEST(LocalCertificate, AnOperatorsKeyAndCertificateAreServedInstead) {
    nrx::test::TempDir folder;
    const QString dir = QString::fromStdString(folder.path());
    // Only the server's key and certificate are put in place, with no authority files beside them.
    ASSERT_TRUE(QFile::copy(QString::fromStdString(nrx::test::TestServerKeyFile()),
                            dir + "/" + kServerKeyFile));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(nrx::test::TestServerCertFile()),
                            dir + "/" + kServerCertFile));
    LocalApiServer server(Options(folder.path()));
    ASSERT_EQ(server.Start(-LocalApiServer::kPortOffset), 0);
    EXPECT_FALSE(QFile::exists(dir + "/" + kAuthorityKeyFile));
    HttpsRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/v1/app";
    // The client trusts only the authority of the copied certificate, so a successful handshake
    // shows that this certificate was served and not a newly made one.
    request.caFile = nrx::test::TestCaFile();
    const HttpsAnswer answer = CallHttps(request);
    EXPECT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
}

TEST(LocalCertificate, UnreadableFilesStopTheServerFromStarting) {
    nrx::test::TempDir folder;
    const std::string blocker = folder.path() + "/file";
    QFile file(QString::fromStdString(blocker));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Capturing has to begin before Start, which prints the message, and it ends with
    // GetCapturedStdout below.
    testing::internal::CaptureStdout();
    LocalApiServer server(Options(blocker + "/tls"));  // a folder below a file cannot be made
    EXPECT_EQ(server.Start(-LocalApiServer::kPortOffset), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The key/certificate files could not be read.\n");
    EXPECT_FALSE(server.IsRunning());
}

}  // namespace

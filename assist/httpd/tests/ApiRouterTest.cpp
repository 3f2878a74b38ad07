// The front door and the route frame, called with request records (no sockets).
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <thread>

#include "FakeServerApproval.h"
#include "ManualClock.h"
#include "httpd/ApiRouter.h"
#include "httpd/JsonBody.h"
#include "httpd/OriginAllowList.h"

namespace {

// Used both for the router's own address and for the Host header that Request() writes; the two
// must agree, or the Host check answers 403 before any guard is reached.
constexpr int kPort = 19887;
// A bare origin: scheme and host, with no path and no trailing slash, which is the form the router
// echoes.
const char kSaved[] = "https://files.example.com";

// Answers error 0 whenever it is reached, so any other code in a reply comes from the router and
// not from the handler.
ApiReply Answer(const ApiContext&, const connection_info_struct& request) {
    return JsonReply(QJsonObject{{"error", 0}, {"path", QString::fromUtf8(request.url)}});
}

// Between them the rows cover the guards in different mixes: a route open without a key, the
// activation itself, two that need the key but no slot, and one that needs a portal.
const std::vector<Route> kRoutes = {
    {HttpMethod::Get, "/v1/app", kGuardBusy, &Answer},
    {HttpMethod::Post, "/v1/active",
     kGuardActivation | kGuardBusy | kGuardActivates | kGuardAsksUser, &Answer},
    {HttpMethod::Post, "/v1/close-active", kGuardKey, &Answer},
    {HttpMethod::Post, "/v1/keepalive", kGuardKey, &Answer},
    {HttpMethod::Get, "/v1/task", kGuardBusy | kGuardKey, &Answer},
    {HttpMethod::Get, "/v1/taskbitrate-list", kGuardActivation | kGuardBusy | kGuardKey, &Answer},
    {HttpMethod::Get, "/v1/tg", kGuardBusy | kGuardKey | kGuardPortal, &Answer},
};

// Gives each test a fresh router over kRoutes with an empty context, so there is no portal, and a
// key check that knows one key: "good-key" gives 0, anything else 9. The router holds a pointer to
// origins_, which is therefore declared first and destroyed last.
class ApiRouterTest : public ::testing::Test {
protected:
    ApiRouterTest()
        : router_(
              kRoutes, ApiContext(),
              [](const ApiContext&, const QByteArray& key) { return key == "good-key" ? 0 : 9; },
              &origins_) {
        router_.SetServerAddress({"api.example.net"}, kPort);
        // Saved with a path and a query on purpose: the tests compare with kSaved alone, so the
        // list has to cut the address down to its origin.
        origins_.SetSavedServers({QString(kSaved) + "/login?x=1"});
    }

    static connection_info_struct Request(HttpMethod method, const char* path,
                                          HeaderList headers = {}) {
        connection_info_struct request;
        request.method = method;
        request.url = path;
        // A Host that passes comes first, so that a test only has to name the headers it is about.
        // Tests of the Host check itself overwrite the list.
        request.headers = {{"Host", "127.0.0.1:" + QByteArray::number(kPort)}};
        request.headers.append(headers);
        return request;
    }
    ApiReply Serve(connection_info_struct request) { return router_.ServeHTTP(request); }
    static int Error(const ApiReply& reply) {
        // A body that is empty, no JSON or without a number in "error" gives -1, so it cannot pass
        // for the success code 0.
        return QJsonDocument::fromJson(reply.body).object().value("error").toInt(-1);
    }
    // Gives the first header of exactly this spelling. A missing header and an empty one look the
    // same to the caller.
    static QByteArray HeaderOf(const ApiReply& reply, const char* name) {
        for (const auto& header : reply.headers) {
            if (header.first == name) return header.second;
        }
        return QByteArray();
    }

    OriginAllowList origins_;
    ApiRouter router_;
};

TEST_F(ApiRouterTest, EveryGuardAnswersItsCodeByKeyAndActivation) {
    // The values index Row::expected, so their order must stay that of the four columns.
    enum KeyCase { kNoKey, kWrongKey, kRightKey, kDuringActivation };
    struct Row {
        HttpMethod method;
        const char* path;
        int expected[4];
    };
    // 9 is a failed key check, 10 an activation under way and 17 a missing portal. The gate route
    // shows an order: without the right key it answers 9 and not 17, so the key is checked before
    // the portal. The last column sends the right key too, so its 10 comes from the activation
    // alone; the key and app routes without kGuardActivation still answer as usual.
    const Row rows[] = {
        {HttpMethod::Get, "/v1/app", {0, 0, 0, 0}},
        {HttpMethod::Post, "/v1/active", {0, 0, 0, 10}},
        {HttpMethod::Post, "/v1/close-active", {9, 9, 0, 0}},
        {HttpMethod::Post, "/v1/keepalive", {9, 9, 0, 0}},
        {HttpMethod::Get, "/v1/task", {9, 9, 0, 0}},
        {HttpMethod::Get, "/v1/taskbitrate-list", {9, 9, 0, 10}},
        {HttpMethod::Get, "/v1/tg", {9, 9, 17, 17}},
    };
    for (const Row& row : rows) {
        for (int keyCase : {kNoKey, kWrongKey, kRightKey, kDuringActivation}) {
            HeaderList headers;
            if (keyCase == kWrongKey)
                headers.append(HeaderList::value_type("active-key", "bad-key"));
            if (keyCase == kRightKey || keyCase == kDuringActivation)
                headers.append(HeaderList::value_type("active-key", "good-key"));
            if (keyCase == kDuringActivation) {
                // Puts the router in the state it has while another request activates. It must
                // succeed, or the last column would be tested without an activation.
                ASSERT_TRUE(router_.admission().StartActivating());
            }
            const ApiReply reply = Serve(Request(row.method, row.path, headers));
            // Ended before the next case, which would otherwise still see an activation under way.
            if (keyCase == kDuringActivation) router_.admission().FinishActivating();
            // A guard's refusal is a normal HTTP reply; only the code in the body tells it from a
            // success.
            EXPECT_EQ(reply.status, 200) << row.path << " case " << keyCase;
            EXPECT_EQ(Error(reply), row.expected[keyCase]) << row.path << " case " << keyCase;
        }
    }
    // After 28 requests, served and refused alike, no slot and no activation may be left over. A
    // guard that failed to give its own back would show here.
    EXPECT_EQ(router_.admission().InFlight(), 0);
    EXPECT_FALSE(router_.admission().IsActivating());
}

TEST_F(ApiRouterTest, KeyHeaderMustBeSpelledExactlyAndTheFirstCounts) {
    EXPECT_EQ(Error(Serve(Request(HttpMethod::Get, "/v1/task", {{"Active-Key", "good-key"}}))), 9);
    // The search stops at the first "active-key", so a good key behind a bad one does not help,
    // and a bad one behind a good one does no harm.
    EXPECT_EQ(Error(Serve(Request(HttpMethod::Get, "/v1/task",
                                  {{"active-key", "bad-key"}, {"active-key", "good-key"}}))),
              9);
    EXPECT_EQ(Error(Serve(Request(HttpMethod::Get, "/v1/task",
                                  {{"active-key", "good-key"}, {"active-key", "bad-key"}}))),
              0);
}

// Stand-ins for the program's core and portal: the router only hands them on.
char coreStandIn;
char portalStandIn;

ApiContext StandInContext(bool withPortal) {
    // The addresses are only compared. Calling anything through these pointers would be undefined,
    // so a handler that uses the core cannot be tested with this context.
    return {reinterpret_cast<NorixCore*>(&coreStandIn),
            withPortal ? reinterpret_cast<NorixPortal*>(&portalStandIn) : nullptr};
}

ApiReply AnswerWhetherTheContextIsTheStandIns(const ApiContext& context,
                                              const connection_info_struct&) {
    const ApiContext expected = StandInContext(true);
    // The comparison leaves the handler as the error code: 0 for the same core and portal, 1 for
    // any other.
    return ErrorReply(context.core == expected.core && context.portal == expected.portal ? 0 : 1);
}

TEST_F(ApiRouterTest, KeyCheckAndHandlerGetTheRoutersContextWhosePortalOpensTheGateRoutes) {
    const std::vector<Route> routes = {{HttpMethod::Get, "/v1/tg",
                                        kGuardBusy | kGuardKey | kGuardPortal,
                                        &AnswerWhetherTheContextIsTheStandIns}};
    // The check also compares the core, so a reply of 0 proves that both the key check and the
    // handler were given the router's context.
    const auto checkKey = [](const ApiContext& context, const QByteArray& key) {
        return context.core == StandInContext(true).core && key == "good-key" ? 0 : 9;
    };
    const HeaderList key{{"active-key", "good-key"}};
    for (bool withPortal : {true, false}) {
        OriginAllowList origins;
        ApiRouter router(routes, StandInContext(withPortal), checkKey, &origins);
        router.SetServerAddress({}, kPort);
        connection_info_struct request = Request(HttpMethod::Get, "/v1/tg", key);
        // Without a portal the answer is 17 and not the handler's 1, which shows that the guard
        // stopped the request before the handler.
        EXPECT_EQ(Error(router.ServeHTTP(request)), withPortal ? 0 : 17) << withPortal;
    }
}

TEST_F(ApiRouterTest, PathWithoutRouteAnswers404OnlyToTheRightKey) {
    struct Row {
        HttpMethod method;
        const char* path;
    };
    // Each row misses a route narrowly: a known path with another method, a trailing slash, or a
    // capital letter. Paths are compared whole and case-sensitively, and the method is part of the
    // match.
    const Row rows[] = {{HttpMethod::Get, "/v1/keepalive"}, {HttpMethod::Delete, "/v1/task"},
                        {HttpMethod::Get, "/v1/app/"},      {HttpMethod::Get, "/v1/App"},
                        {HttpMethod::Put, "/v1/task"},      {HttpMethod::Other, "/v1/app"}};
    for (const Row& row : rows) {
        const ApiReply right = Serve(Request(row.method, row.path, {{"active-key", "good-key"}}));
        EXPECT_EQ(right.status, 404) << row.path;
        EXPECT_EQ(right.body, "{\"error\":0}") << row.path;
        // Sent with no key at all. The answer is then the same 9 a guarded route gives, so a
        // caller without the key does not learn which paths exist. This holds for "/v1/app/" too,
        // although "/v1/app" itself needs no key.
        const ApiReply wrong = Serve(Request(row.method, row.path));
        EXPECT_EQ(wrong.status, 200) << row.path;
        EXPECT_EQ(wrong.body, "{\"error\":9}") << row.path;
    }
}

TEST_F(ApiRouterTest, TenInFlightRefuseTheNextButNotKeepAliveCloseOrPreflight) {
    // Takes every slot by hand, as if that many requests were still being served.
    for (int i = 0; i < Admission::kLimit; ++i) ASSERT_TRUE(router_.admission().TryAdmit());
    const HeaderList key{{"active-key", "good-key"}};
    EXPECT_EQ(Serve(Request(HttpMethod::Get, "/v1/task", key)).body, "{\"error\":8}");
    EXPECT_EQ(Serve(Request(HttpMethod::Get, "/v1/app")).body, "{\"error\":8}");
    // A path without a route is refused with 8 as well, even with the right key, so the limit is
    // applied before the 404 is given.
    EXPECT_EQ(Serve(Request(HttpMethod::Get, "/v1/nothing", key)).body, "{\"error\":8}");
    // Keep-alive and close carry no kGuardBusy: a session can be kept or ended however busy the
    // program is.
    EXPECT_EQ(Error(Serve(Request(HttpMethod::Post, "/v1/keepalive", key))), 0);
    EXPECT_EQ(Error(Serve(Request(HttpMethod::Post, "/v1/close-active", key))), 0);
    const ApiReply preflight = Serve(Request(HttpMethod::Options, "/v1/task"));
    EXPECT_EQ(preflight.status, 204);
    EXPECT_TRUE(preflight.body.isEmpty());
    // Still exactly the limit: a request that was refused or took no slot must not give one back,
    // or the count would sink and let too many in.
    EXPECT_EQ(router_.admission().InFlight(), Admission::kLimit);
}

TEST_F(ApiRouterTest, HostMustNameThisServerWithItsPort) {
    const QByteArray port = QByteArray::number(kPort);
    struct Row {
        QByteArray host;
        bool passes;
    };
    const Row rows[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LocalHost:" + port, true},
        {"api.example.net:" + port, true},  // a name of the certificate in use
        {"127.0.0.1", false},
        {"127.0.0.1:" + QByteArray::number(kPort + 1), false},
        {"attacker.example:" + port, false},
        {"127.0.0.1.attacker.example:" + port, false},
        {"", false},
    };
    for (const Row& row : rows) {
        connection_info_struct request = Request(HttpMethod::Get, "/v1/app");
        // Replaces the whole list, so that the Host under test is the only one.
        request.headers = {{"Host", row.host}};
        const ApiReply reply = Serve(request);
        EXPECT_EQ(reply.status, row.passes ? 200 : 403) << row.host.constData();
        EXPECT_EQ(Error(reply), row.passes ? 0 : 9) << row.host.constData();
    }
    // A missing Host is refused like a wrong one.
    connection_info_struct noHost = Request(HttpMethod::Get, "/v1/app");
    noHost.headers.clear();
    EXPECT_EQ(Serve(noHost).status, 403);
}

TEST_F(ApiRouterTest, OnlyAllowedOriginsAreAnsweredAndEchoed) {
    // The server of the session counts beside the saved ones; its trailing slash is dropped, while
    // its port 8080 stays part of the origin.
    origins_.SetSessionServer("http://session.example:8080/");
    struct Row {
        const char* origin;  // null: no Origin header
        const char* echoed;  // null: refused
    };
    const Row rows[] = {
        {kSaved, kSaved},
        {"https://FILES.example.com:443", kSaved},
        {"http://session.example:8080", "http://session.example:8080"},
        {nullptr, ""},  // a local program that is no browser
        {"https://attacker.example", nullptr},
        {"http://files.example.com", nullptr},  // another scheme is another site
        {"https://files.example.com:8443", nullptr},
        {"null", nullptr},
        {"", nullptr},
    };
    // The preflight must give the same verdict as the request it announces.
    for (HttpMethod method : {HttpMethod::Get, HttpMethod::Options}) {
        for (const Row& row : rows) {
            HeaderList headers;
            if (row.origin) headers.append(HeaderList::value_type("Origin", row.origin));
            const ApiReply reply = Serve(Request(method, "/v1/app", headers));
            const char* label = row.origin ? row.origin : "(none)";
            if (!row.echoed) {
                EXPECT_EQ(reply.status, 403) << label;
                EXPECT_EQ(reply.body, "{\"error\":9}") << label;
                // Without this header a browser keeps the reply from the page.
                EXPECT_TRUE(HeaderOf(reply, "Access-Control-Allow-Origin").isEmpty()) << label;
                continue;
            }
            EXPECT_EQ(reply.status, method == HttpMethod::Options ? 204 : 200) << label;
            // For the row without an Origin, "" stands for no header, since HeaderOf gives an
            // empty value for a missing one.
            EXPECT_EQ(HeaderOf(reply, "Access-Control-Allow-Origin"), QByteArray(row.echoed))
                << label;
            // The first character of the echoed origin decides: "true" goes with an origin, and
            // nothing is expected where none is echoed.
            EXPECT_EQ(HeaderOf(reply, "Access-Control-Allow-Credentials"),
                      QByteArray(*row.echoed ? "true" : ""))
                << label;
            // Expected even where no origin is echoed, because the reply depends on the header and
            // a cache must not hand it to another site.
            EXPECT_EQ(HeaderOf(reply, "Vary"), "Origin") << label;
        }
    }
}

TEST_F(ApiRouterTest, ReplyHeadersComeInTheirOrder) {
    const ApiReply reply = Serve(Request(HttpMethod::Get, "/v1/app", {{"Origin", kSaved}}));
    // The lists are compared as a whole, so a header added, dropped or moved fails here. The
    // origin is named rather than given as "*", which browsers do not accept together with
    // credentials.
    const HeaderList expected = {
        {"Content-Type", "application/json"},
        {"Accept-Charset", "utf-8"},
        {"Access-Control-Allow-Origin", kSaved},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "OPTIONS, POST, GET, PUT, DELETE"},
        {"Access-Control-Allow-Headers", "active-key, Content-Type"},
        {"Vary", "Origin"},
    };
    EXPECT_EQ(reply.headers, expected);
}

TEST_F(ApiRouterTest, PreflightAsksForPrivateNetworkAccessOfAnAllowedPage) {
    const ApiReply reply =
        Serve(Request(HttpMethod::Options, "/v1/task",
                      {{"Origin", kSaved}, {"Access-Control-Request-Private-Network", "true"}}));
    EXPECT_EQ(reply.status, 204);
    // A browser that sends the request header wants this consent before it lets a page from the
    // web reach an address of the local machine.
    EXPECT_EQ(HeaderOf(reply, "Access-Control-Allow-Private-Network"), "true");
}

TEST_F(ApiRouterTest, AnUnlistedServerActivatesOnlyWithTheUsersYesAskedOnce) {
    const char* stranger = "https://new-server.example";
    // No window: refused, nobody asked.
    EXPECT_EQ(Serve(Request(HttpMethod::Options, "/v1/active", {{"Origin", stranger}})).status,
              403);
    // With no approval set there is nobody to ask, so the unlisted origin is refused on the
    // activation itself as well.
    EXPECT_EQ(Serve(Request(HttpMethod::Post, "/v1/active", {{"Origin", stranger}})).status, 403);

    FakeServerApproval declining(FakeServerApproval::Mode::Decline);
    origins_.SetApproval(&declining);
    // Its preflight passes so that the activation itself can come and ask.
    EXPECT_EQ(Serve(Request(HttpMethod::Options, "/v1/active", {{"Origin", stranger}})).status,
              204);
    // Only a route with kGuardAsksUser lets an unlisted origin through its preflight; keep-alive
    // does not have it.
    EXPECT_EQ(Serve(Request(HttpMethod::Options, "/v1/keepalive", {{"Origin", stranger}})).status,
              403);
    // The first of the two puts the question and gets a no. The second is refused from memory, so
    // the count stays at 1.
    EXPECT_EQ(Serve(Request(HttpMethod::Post, "/v1/active", {{"Origin", stranger}})).status, 403);
    EXPECT_EQ(Serve(Request(HttpMethod::Post, "/v1/active", {{"Origin", stranger}})).status, 403);
    EXPECT_EQ(declining.Questions(), 1);
    // After the no there is nothing left to ask, so the preflight that passed before is now
    // refused as well.
    EXPECT_EQ(Serve(Request(HttpMethod::Options, "/v1/active", {{"Origin", stranger}})).status,
              403);

    const char* other = "https://another.example:4443";
    FakeServerApproval allowing(FakeServerApproval::Mode::Allow);
    origins_.SetApproval(&allowing);
    // A route that does not ask refuses the origin without a question, as the count of 1 at the
    // end confirms.
    EXPECT_EQ(Serve(Request(HttpMethod::Get, "/v1/app", {{"Origin", other}})).status, 403);
    const ApiReply active = Serve(Request(HttpMethod::Post, "/v1/active", {{"Origin", other}}));
    EXPECT_EQ(active.status, 200);
    EXPECT_EQ(HeaderOf(active, "Access-Control-Allow-Origin"), other);
    EXPECT_EQ(allowing.LastOrigin(), other);
    // The yes counts for the other routes from here on: the same request was refused with 403
    // above.
    EXPECT_EQ(Serve(Request(HttpMethod::Get, "/v1/app", {{"Origin", other}})).status, 200);
    // "null" names no server that could be approved, so it is refused without a question even when
    // the user would say yes.
    EXPECT_EQ(Serve(Request(HttpMethod::Post, "/v1/active", {{"Origin", "null"}})).status, 403);
    EXPECT_EQ(allowing.Questions(), 1);
}

// A question that ends without the user's answer is taken back from the window and a late
// answer to it counts for nothing; an answered one is not taken back.
TEST(OriginAllowList, OneQuestionAtATimeEndedByAnswerOrWithdrawnOnReleaseClientLeavingOrTimeLimit) {
    OriginAllowList origins;
    FakeServerApproval holding(FakeServerApproval::Mode::Hold);
    origins.SetApproval(&holding);
    bool first = false;
    std::thread asker([&] { first = origins.AskOnce("https://a.example"); });
    // Waits until the question is really open. Otherwise the call below could get in first and
    // would itself wait for an answer nobody gives.
    holding.WaitForQuestions(1);
    // While it is open, every other asker is refused at once, the same origin included.
    EXPECT_FALSE(origins.AskOnce("https://a.example"));
    EXPECT_FALSE(origins.AskOnce("https://b.example"));
    EXPECT_TRUE(holding.AnswerHeld(true));
    asker.join();
    // Read only after the join, so the two threads never touch it at the same time.
    EXPECT_TRUE(first);
    EXPECT_EQ(holding.Questions(), 1);
    // Answered from the stored yes; a new question would wait here, as the fake holds its answers
    // back.
    EXPECT_TRUE(origins.AskOnce("https://a.example"));
    EXPECT_TRUE(origins.IsAllowed("https://a.example"));
    EXPECT_EQ(holding.Withdrawn(), QStringList());

    // Starts as true, so the false expected below can only come from AskOnce.
    bool released = true;
    std::thread waiter([&] { released = origins.AskOnce("https://b.example"); });
    holding.WaitForQuestions(2);
    origins.ReleaseWaits();
    waiter.join();
    EXPECT_FALSE(released);
    EXPECT_EQ(holding.Withdrawn(), QStringList{"https://b.example"});
    EXPECT_FALSE(holding.AnswerHeld(true));  // a late answer after the release changes nothing
    EXPECT_FALSE(origins.IsAllowed("https://b.example"));

    origins.ResumeQuestions();
    // Atomic because the asking thread reads it while this one sets it. Nothing wakes the asker,
    // so AskOnce has to look at it again and again while it waits.
    std::atomic<bool> gone{false};
    bool left = true;
    std::thread leaving(
        [&] { left = origins.AskOnce("https://c.example", [&] { return gone.load(); }); });
    holding.WaitForQuestions(3);
    gone = true;
    leaving.join();
    EXPECT_FALSE(left);
    EXPECT_EQ(holding.Withdrawn(), (QStringList{"https://b.example", "https://c.example"}));
    EXPECT_FALSE(holding.AnswerHeld(true));
    EXPECT_FALSE(origins.IsAllowed("https://c.example"));
    // The ended question no longer blocks the next one.
    std::thread next([&] { origins.AskOnce("https://d.example"); });
    holding.WaitForQuestions(4);
    // A no is an answer too, so it is accepted here, and d.example is missing from the withdrawn
    // list checked below.
    EXPECT_TRUE(holding.AnswerHeld(false));
    next.join();
    EXPECT_FALSE(origins.IsAllowed("https://d.example"));

    // Short enough that the question can be asked on the test's own thread: it ends by itself with
    // no second thread to answer it.
    origins.SetQuestionTimeLimit(std::chrono::milliseconds(10));
    EXPECT_FALSE(origins.AskOnce("https://e.example"));
    EXPECT_EQ(holding.Withdrawn(),
              (QStringList{"https://b.example", "https://c.example", "https://e.example"}));
    EXPECT_FALSE(holding.AnswerHeld(true));
    EXPECT_FALSE(origins.IsAllowed("https://e.example"));
}

// A question that ends unanswered (time limit, client gone) keeps its origin from asking again
// for a minute of the program's clock, so one page cannot keep a question on the screen;
// other origins may ask meanwhile, and a "no" holds for good.
TEST(OriginAllowList, AnOriginLeftUnansweredWaitsAMinuteBeforeItAsksAgain) {
    nrx::test::ManualClock clock;
    // Makes the manual clock the program's clock for this test, so the wait between two questions
    // passes only when the test moves it.
    nrx::test::ScopedClock scoped(clock);
    OriginAllowList origins;
    FakeServerApproval holding(FakeServerApproval::Mode::Hold);
    origins.SetApproval(&holding);
    const QString timedOut = "https://a.example";
    const QString left = "https://b.example";
    origins.SetQuestionTimeLimit(std::chrono::milliseconds(10));
    EXPECT_FALSE(origins.AskOnce(timedOut));
    // Now far longer than the test runs, so that it is the client's leaving, and not the limit,
    // that ends the second question.
    origins.SetQuestionTimeLimit(std::chrono::minutes(10));
    EXPECT_FALSE(origins.AskOnce(left, [] { return true; }));
    EXPECT_EQ(holding.Questions(), 2);

    // One millisecond short of the wait: both origins must still be held back.
    clock.advanceMs(OriginAllowList::kAskAgainAfterMs - 1);
    for (const QString& origin : {timedOut, left}) {
        EXPECT_FALSE(origins.CanAsk(origin)) << origin.toStdString();
        // The callback reports the client gone at once. If a question were put by mistake, it
        // would end right away and show in the count instead of blocking the test.
        EXPECT_FALSE(origins.AskOnce(origin, [] { return true; })) << origin.toStdString();
    }
    EXPECT_EQ(holding.Questions(), 2);
    EXPECT_TRUE(origins.CanAsk("https://c.example"));

    // The wait is now exactly over, and that already suffices to ask again.
    clock.advanceMs(1);
    for (const QString& origin : {timedOut, left}) {
        EXPECT_TRUE(origins.CanAsk(origin)) << origin.toStdString();
        EXPECT_FALSE(origins.AskOnce(origin, [] { return true; })) << origin.toStdString();
    }
    // Two more than before: both origins really were asked again. The calls gave false only
    // because the client left once more.
    EXPECT_EQ(holding.Questions(), 4);

    FakeServerApproval declining(FakeServerApproval::Mode::Decline);
    origins.SetApproval(&declining);
    EXPECT_FALSE(origins.AskOnce("https://d.example"));
    // Ten times the wait passes, yet nothing changes: unlike a question left unanswered, a no does
    // not run out.
    clock.advanceMs(10 * OriginAllowList::kAskAgainAfterMs);
    EXPECT_FALSE(origins.CanAsk("https://d.example"));
    EXPECT_FALSE(origins.AskOnce("https://d.example"));
    EXPECT_EQ(declining.Questions(), 1);
}

TEST(JsonBody, MembersKeepTheirDefaultsUnlessOfTheirType) {
    const QJsonObject object = ReadJsonObject(
        R"({"i":3,"f":3.5,"b":true,"s":"3","big":2147483648,"neg":-7.9,"huge":1e30,"t":"text"})");
    struct Row {
        const char* name;
        int asInt;
        qint64 asInt64;
        QString asString;
    };
    // The default is -1 so that it can be told from the 0 JsonInt gives for a number that is no
    // whole int, such as 3.5 or 2147483648. JsonInt64 cuts the fraction off towards zero, -7.9 to
    // -7, and holds 1e30 at its maximum. Another JSON type gives the default: the text "3" is not
    // read as a number, nor true as 1.
    const Row rows[] = {
        {"i", 3, 3, "def"},
        {"f", 0, 3, "def"},
        {"b", -1, -1, "def"},
        {"s", -1, -1, "3"},
        {"big", 0, 2147483648LL, "def"},
        {"neg", 0, -7, "def"},
        {"huge", 0, std::numeric_limits<qint64>::max(), "def"},
        {"missing", -1, -1, "def"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(JsonInt(object, row.name, -1), row.asInt) << row.name;
        EXPECT_EQ(JsonInt64(object, row.name, -1), row.asInt64) << row.name;
        EXPECT_EQ(JsonString(object, row.name, "def"), row.asString) << row.name;
    }
    // An array and a broken text both end as an empty object, in which each member then takes its
    // default.
    EXPECT_TRUE(ReadJsonObject("[1,2]").isEmpty());
    EXPECT_TRUE(ReadJsonObject("not json").isEmpty());
    // The length 15 is 7 bytes of JSON, the zero byte and 7 of "garbage"; without it QByteArray
    // itself would stop at the zero. The object before the zero byte is read and the rest ignored.
    EXPECT_EQ(JsonInt(ReadJsonObject(QByteArray("{\"a\":1}\0garbage", 15)), "a"), 1);
    EXPECT_EQ(make_error_json(8), "{\"error\":8}");
}

}  // namespace

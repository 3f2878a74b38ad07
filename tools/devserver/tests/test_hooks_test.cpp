// The fault routes tests drive the server with.
#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace devserver::test {
namespace {

using TestHooksTest = ServerFixture;

TEST_F(TestHooksTest, ErrnoFaultAnswersTheNextCallsOfItsRouteOnly) {
    const std::string p = CreatePackage();
    // at(0) throws if the package lists no files, which ends the test here and not later with a
    // bad id.
    const std::string f = FileIds(p, demo_).at(0);
    ApiResult set =
        hooks_.Call("POST", "/_devserver/faults",
                    R"({"route":"files/{id}/transfer","method":"POST","count":2,"errno":163})");
    // Fatal, because without the queued fault every 163 expected below would be missing for a
    // reason unrelated to routing.
    ASSERT_EQ(set.body, R"({"errno":0})");

    const std::string upload = R"({"operation":"upload"})";
    // Another route is untouched; the faulted one fails twice whatever the token, then works.
    EXPECT_EQ(demo_.Api("GET", "files/" + f + "?op=upload").Errno(), 0);
    // The count belongs to the fault and not to a token: this call leaves 1 of the 2, the next
    // leaves 0, and the third reaches the real route.
    EXPECT_EQ(carol_.Api("POST", "files/" + f + "/transfer", upload).Errno(), 163);
    EXPECT_EQ(demo_.Api("POST", "files/" + f + "/transfer", upload).Errno(), 163);
    EXPECT_EQ(demo_.Api("POST", "files/" + f + "/transfer", upload).Errno(), 0);
}

TEST_F(TestHooksTest, FaultsQueueInOrderAndFilterByMethod) {
    const std::string p = CreatePackage();
    // Neither fault gives a count, and the calls below show that each then serves a single call.
    ASSERT_EQ(hooks_
                  .Call("POST", "/_devserver/faults",
                        R"({"route":"packages/{id}","method":"DELETE","errno":120})")
                  .Errno(),
              0);
    // With no method named, this fault fits a GET although the DELETE fault stands ahead of it in
    // the queue.
    ASSERT_EQ(hooks_.Call("POST", "/_devserver/faults", R"({"route":"packages/{id}","errno":130})")
                  .Errno(),
              0);
    EXPECT_EQ(demo_.Api("GET", "packages/" + p).Errno(), 130);  // the DELETE fault waits
    // The call before used up the 130 fault, and the DELETE fault still queued must not be taken
    // by a GET.
    EXPECT_EQ(demo_.Api("GET", "packages/" + p).Errno(), 0);
    EXPECT_EQ(demo_.Api("DELETE", "packages/" + p).Errno(), 120);
    // Both faults are spent, so this deletion is the first to reach the real route.
    EXPECT_EQ(demo_.Api("DELETE", "packages/" + p).Errno(), 0);
}

TEST_F(TestHooksTest, AQueryFaultTakesOnlyTheCallsThatCarryItsParameter) {
    const std::string p = CreatePackage();
    const std::string f = FileIds(p, demo_).at(0);
    // The filter names a parameter without a value, so its presence in the query is what counts.
    ASSERT_EQ(hooks_
                  .Call("POST", "/_devserver/faults",
                        R"({"route":"files/{id}","query":"with_state","errno":112})")
                  .Errno(),
              0);
    // This call must pass without using up the fault, or the next one would answer 0 instead of
    // 112.
    EXPECT_EQ(demo_.Api("GET", "files/" + f + "?op=download&only_seg=1").Errno(), 0);
    EXPECT_EQ(demo_.Api("GET", "files/" + f + "?with_state=1&with_segs=1&op=download").Errno(),
              112);
    // The same request as before, now answered normally because the single fault has been taken.
    EXPECT_EQ(demo_.Api("GET", "files/" + f + "?with_state=1&with_segs=1&op=download").Errno(), 0);
}

TEST_F(TestHooksTest, BodyFaultSendsTheTextAsItIs) {
    ASSERT_EQ(hooks_
                  .Call("POST", "/_devserver/faults",
                        R"({"route":"keepalive","body":"<html>502 Bad Gateway</html>"})")
                  .Errno(),
              0);
    ApiResult broken = demo_.Api("POST", "keepalive");
    EXPECT_EQ(broken.body, "<html>502 Bad Gateway</html>");
    // The content type changes along with the body, so a client sees what a gateway's error page
    // would look like.
    EXPECT_EQ(broken.contentType, "text/html");
    // The text does not parse as JSON, so the result holds no tree.
    EXPECT_FALSE(broken.json);
    // An empty body is still a fault with a body: it is accepted, answers one call with nothing,
    // and is then spent.
    ASSERT_EQ(hooks_.Call("POST", "/_devserver/faults", R"({"route":"user","body":""})").Errno(),
              0);
    EXPECT_EQ(demo_.Api("GET", "user").body, "");
    EXPECT_EQ(demo_.Api("GET", "user").String("name"), "demo");
}

TEST_F(TestHooksTest, DelayFaultHoldsTheAnswer) {
    ASSERT_EQ(
        hooks_.Call("POST", "/_devserver/faults", R"({"route":"user","delay_ms":30000})").Errno(),
        0);
    // The client gives up long before the answer would come; the next call is served.
    ApiResult late = demo_.Call("GET", "/norix/api/v1/user", "", 300);
    // The client's limit is 300 ms against a hold of 30000 ms, so the timeout has to come from the
    // client's side.
    EXPECT_EQ(late.code, CURLE_OPERATION_TIMEDOUT);
    // The abandoned call took the fault with it, and its pending answer does not keep the server
    // from serving others.
    EXPECT_EQ(demo_.Api("GET", "user").String("name"), "demo");
    // A stop does not wait for the held answer.
    EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(TestHooksTest, RefusesMalformedHookRequests) {
    // Each row is wrong in one respect, and the code tells which kind: 101 for a request that
    // cannot be accepted, 113 for an id that names no segment, 104 for an unknown route. The rows
    // for s999 and f1 carry a valid body, so only the id can be the reason. An errno together with
    // a body is refused, as a fault gives one or the other.
    const struct {
        const char* path;
        const char* body;
        int expected;
    } cases[] = {
        {"/_devserver/faults", R"({"route":"nowhere","errno":1})", 101},
        {"/_devserver/faults", R"({"route":"user","method":"POST","errno":1})", 101},
        {"/_devserver/faults", R"({"route":"user","count":0,"errno":1})", 101},
        {"/_devserver/faults", R"({"route":"user","errno":1,"body":"x"})", 101},
        {"/_devserver/faults", R"({"route":"user","delay_ms":-1})", 101},
        {"/_devserver/faults", "[]", 101},
        {"/_devserver/segments/s999/upload_state", R"({"upload_state":2})", 113},
        {"/_devserver/segments/f1/upload_state", R"({"upload_state":2})", 113},
        {"/_devserver/segments/s1/upload_state", R"({"upload_state":"2"})", 101},
        {"/_devserver/handshake_refusal", R"({"status":256})", 101},
        {"/_devserver/handshake_refusal", R"({"status":5,"count":0})", 101},
        {"/_devserver/handshake_refusal", R"({"count":1})", 101},
        {"/_devserver/nothing", "{}", 104},
    };
    // Makes segment s1 exist, so its row fails on the string "2" given for a number and not on an
    // unknown id.
    CreatePackage();
    for (const auto& c : cases) {
        // Path and body are both printed because many rows share a path.
        EXPECT_EQ(hooks_.Call("POST", c.path, c.body).Errno(), c.expected) << c.path << c.body;
    }
    // The accepted counterpart of the refused rows: status 5 passes with a count of 2, where a
    // count of 0 did not.
    EXPECT_EQ(
        hooks_.Call("POST", "/_devserver/handshake_refusal", R"({"status":5,"count":2})").Errno(),
        0);
    // The count may be left out, while the row with a count and no status was refused.
    EXPECT_EQ(hooks_.Call("POST", "/_devserver/handshake_refusal", R"({"status":0})").Errno(), 0);
}

TEST_F(TestHooksTest, ListsTheApiRequestsReceived) {
    // No package has been created, and the result is ignored: a request is listed because it
    // arrived, whatever its answer was.
    demo_.Api("GET", "packages/p1?with_sender=1&op=upload");
    demo_.Api("POST", "keepalive", R"({"x":1})");
    hooks_.Call("GET", "/_devserver/requests");  // hook calls are not listed
    ApiResult list = hooks_.Call("GET", "/_devserver/requests");
    // Two entries for four calls so far: neither the earlier hook call nor the one fetching this
    // list adds to it.
    ASSERT_EQ(cJSON_GetArraySize(list.json.get()), 2) << list.body;
    const cJSON* first = cJSON_GetArrayItem(list.json.get(), 0);
    EXPECT_EQ(JsonText(first, "method"), "GET");
    // The path is recorded with its query string, so tests can check the exact parameters a client
    // sent.
    EXPECT_EQ(JsonText(first, "path"), "/norix/api/v1/packages/p1?with_sender=1&op=upload");
    // Points into the tree owned by list, which therefore has to outlive these checks.
    const cJSON* headers = cJSON_GetObjectItemCaseSensitive(first, "headers");
    EXPECT_EQ(JsonText(headers, "x-us-token"), "demo-token");
    EXPECT_EQ(JsonText(headers, "Content-Type"), "application/json");
    const cJSON* second = cJSON_GetArrayItem(list.json.get(), 1);
    EXPECT_EQ(JsonText(second, "method"), "POST");
    EXPECT_EQ(JsonText(second, "body"), R"({"x":1})");
}

class WithoutHooksTest : public ServerFixture {
protected:
    // Config() runs before the base class and its server exist, so it has to be static and use no
    // member.
    WithoutHooksTest() : ServerFixture(Config()) {}
    static nrx::test::DevServerConfig Config() {
        // Starting from the common fixture settings leaves the hooks as the single difference from
        // the other tests.
        nrx::test::DevServerConfig config = FixtureConfig();
        config.testHooks = false;
        return config;
    }
};

TEST_F(WithoutHooksTest, HookRoutesDoNotExist) {
    for (const char* path : {"/_devserver/requests", "/_devserver/faults"}) {
        // The body is one the fault route accepts when hooks are on, so the refusal can only come
        // from the route being absent.
        ApiResult result = hooks_.Call("POST", path, R"({"route":"user","errno":163})");
        EXPECT_EQ(result.Errno(), 104) << path;
        EXPECT_EQ(result.status, 404);
    }
    // Shows that the refused request queued nothing: a stored fault would have answered this call
    // with 163.
    EXPECT_EQ(demo_.Api("GET", "user").String("name"), "demo");
}

}  // namespace
}  // namespace devserver::test

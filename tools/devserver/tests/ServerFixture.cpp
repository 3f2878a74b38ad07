/*
 * Runs a development server for a test and talks to it as three users, plus a client without a
 * token for the hook routes. The helpers create packages, list ids and read events over the HTTP
 * API. They check with EXPECT, so a failed check is recorded and the test goes on, with empty
 * strings or lists where the answer lacked data.
 */
#include "ServerFixture.h"

namespace devserver::test {

// The tokens here must match those the fixture's clients are built with.
nrx::test::DevServerConfig FixtureConfig() {
    nrx::test::DevServerConfig config;
    config.users = {"demo:demo:demo-token", "bob:bob:bob-token", "carol:carol:carol-token"};
    config.extraArgs = {"--segment-size", "10", "--max-bitrate", "5000"};
    return config;
}

// Both arguments are pasted in as raw JSON: receivers is a whole value, and extraFiles is empty or
// starts with a comma, as in ,{"name":"b"}, because it follows the last built-in file.
std::string PackageBody(const std::string& receivers, const std::string& extraFiles) {
    return R"({"project_id":"7","title":"Report","notes":"for you","receivers":)" + receivers +
           R"(,"files":[{"name":"a.bin","size":25,"type":1,"path":"/","abs_path":"/src/a.bin",)"
           R"("mode":420,"composition":0,"digest_method":"md5","digest":"ABCD"},)"
           R"({"name":"d","size":0,"type":0,"path":"/d/"})" +
           extraFiles + "]}";
}

ServerFixture::ServerFixture() : ServerFixture(FixtureConfig()) {}

ServerFixture::ServerFixture(nrx::test::DevServerConfig config)
    : server_(std::move(config)),
      demo_(server_.BaseUrl(), "demo-token"),
      bob_(server_.BaseUrl(), "bob-token"),
      carol_(server_.BaseUrl(), "carol-token"),
      hooks_(server_.BaseUrl(), "") {}

ServerFixture::~ServerFixture() {
    // Makes every test using the fixture also check that the server stops with result 0.
    EXPECT_EQ(server_.Stop(), 0);
}

std::string ServerFixture::CreatePackage(const std::string& body) {
    ApiResult created = demo_.Api("POST", "packages", body);
    EXPECT_EQ(created.Errno(), 0) << created.body;
    return JsonText(created.Get("package"), "id");
}

std::vector<std::string> ServerFixture::FileIds(const std::string& packageId,
                                                const ApiClient& client) {
    // Asks for a single page, so at most the first 200 files are requested.
    ApiResult page =
        client.Api("GET", "packages/" + packageId + "/files?op=upload&page_size=200&page_num=1");
    std::vector<std::string> ids;
    const cJSON* file = nullptr;
    cJSON_ArrayForEach(file, page.Get("files")) ids.push_back(JsonText(file, "id"));
    return ids;
}

std::vector<std::string> ServerFixture::SegmentIds(const std::string& fileId) {
    ApiResult segments = demo_.Api("GET", "files/" + fileId + "?op=upload&only_seg=1");
    std::vector<std::string> ids;
    const cJSON* segment = nullptr;
    // The answer is itself the array, not an object holding one. If it is not JSON, the loop runs
    // zero times and the list stays empty.
    cJSON_ArrayForEach(segment, segments.json.get()) ids.push_back(JsonText(segment, "id"));
    return ids;
}

void ServerFixture::SetUploadState(const std::string& segmentId, int state) {
    // Uses Call with the full path, since Api would put "/norix/api/v1/" in front of it.
    ApiResult set = hooks_.Call("POST", "/_devserver/segments/" + segmentId + "/upload_state",
                                "{\"upload_state\":" + std::to_string(state) + "}");
    EXPECT_EQ(set.Errno(), 0) << set.body;
}

std::vector<std::string> ServerFixture::Events(const ApiClient& client) {
    ApiResult alive = client.Api("POST", "keepalive");
    EXPECT_TRUE(cJSON_IsArray(alive.json.get())) << alive.body;
    std::vector<std::string> events;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, alive.json.get()) {
        const cJSON* package = cJSON_GetObjectItemCaseSensitive(item, "pkg");
        EXPECT_EQ(JsonText(item, "topic"), "pkg");
        // The type and operation travel both in the item and in "pkg".
        EXPECT_EQ(JsonText(item, "type"), JsonText(package, "type"));
        EXPECT_EQ(JsonNumber(item, "operation"), JsonNumber(package, "operation"));
        EXPECT_EQ(JsonText(package, "project_id"), "7");
        // An item of type "a" with operation 2 and package id "9" becomes "a/2/9". The cast to int
        // keeps to_string from adding decimals, and a missing operation shows as -1.
        events.push_back(JsonText(item, "type") + "/" +
                         std::to_string(static_cast<int>(JsonNumber(item, "operation"))) + "/" +
                         JsonText(package, "package_id"));
    }
    return events;
}

}  // namespace devserver::test

// The server as a process: ports, stopping, restarting over the same state, HTTPS.
#include <gtest/gtest.h>

#include <fstream>

#include "ServerFixture.h"
#include "TestTls.h"

namespace devserver::test {
namespace {

TEST(ServerProcessTest, ReportsItsPortsAndStopsCleanlyOnEitherSignal) {
    // A fresh process for each signal, since the first one has already ended when the second
    // signal is tried.
    for (int signal : {SIGTERM, SIGINT}) {
        nrx::test::DevServerProcess server;
        EXPECT_GT(server.RestPort(), 0);
        EXPECT_GT(server.UdpPort(), 0);
        EXPECT_GT(server.WsPort(), 0);
        ApiClient client(server.BaseUrl(), "demo-token");
        EXPECT_EQ(client.Api("GET", "user").String("name"), "demo");
        EXPECT_EQ(server.Stop(signal), 0);
        // With the process gone the call has to fail in the transport, so the curl code is checked
        // and not an errno from a body.
        EXPECT_NE(client.Api("GET", "user").code, CURLE_OK);
    }
}

TEST(ServerProcessTest, RefusesToStartOnABadCommandLine) {
    nrx::test::DevServerConfig config;
    config.extraArgs = {"--segment-size", "0"};
    // The constructor itself reports the failed start by throwing, so the object needs no further
    // use.
    EXPECT_THROW(nrx::test::DevServerProcess server(config), std::runtime_error);
}

TEST(ServerProcessTest, RestartKeepsPackagesSegmentStatesAndQueuedEvents) {
    nrx::test::TempDir data;
    nrx::test::DevServerConfig config = FixtureConfig();
    // Both processes start from this config, so the second one opens the folder the first one
    // wrote to. The folder is declared before either server and so is destroyed after both.
    config.dataDir = data.path();
    std::string package;
    std::string file;
    std::vector<std::string> segments;
    {
        nrx::test::DevServerProcess first(config);
        ApiClient demo(first.BaseUrl(), "demo-token");
        ApiClient hooks(first.BaseUrl(), "");
        package = JsonText(demo.Api("POST", "packages", PackageBody()).Get("package"), "id");
        file = JsonText(
            cJSON_GetArrayItem(
                demo.Api("GET", "packages/" + package + "/files?op=upload&page_num=1&page_size=9")
                    .Get("files"),
                0),
            "id");
        const cJSON* segment = nullptr;
        // The result stays in a variable because the loop walks pointers into its JSON tree.
        ApiResult list = demo.Api("GET", "files/" + file + "?op=upload&only_seg=1");
        cJSON_ArrayForEach(segment, list.json.get()) segments.push_back(JsonText(segment, "id"));
        // Fatal on a mismatch, since segments[0] to segments[2] are indexed below.
        ASSERT_EQ(segments.size(), 3u);
        // Only the middle segment is changed, so the states to be found after the restart are
        // mixed and cannot be mistaken for those of a newly made file.
        hooks.Call("POST", "/_devserver/segments/" + segments[1] + "/upload_state",
                   R"({"upload_state":2})");
        // Fatal as well: the first server has to be finished with the folder before the second one
        // starts on it.
        ASSERT_EQ(first.Stop(), 0);
    }

    nrx::test::DevServerProcess second(config);
    ApiClient demo(second.BaseUrl(), "demo-token");
    ApiClient bob(second.BaseUrl(), "bob-token");
    ApiResult header = bob.Api("GET", "packages/" + package + "?with_sender=1&op=download");
    EXPECT_EQ(header.String("title"), "Report");
    // No segment is sent in this test, so this progress comes from the state set through the hook
    // before the stop.
    EXPECT_EQ(JsonNumber(header.Get("sender"), "finish_size"), 10);
    ApiResult list = demo.Api("GET", "files/" + file + "?op=upload&only_seg=1");
    std::vector<double> states;
    const cJSON* segment = nullptr;
    cJSON_ArrayForEach(segment, list.json.get())
        states.push_back(JsonNumber(segment, "upload_state"));
    // Comparing whole vectors checks the number of segments and their order together with the
    // states.
    EXPECT_EQ(states, (std::vector<double>{0, 2, 0}));
    ApiResult session =
        demo.Api("POST", "files/" + file + "/transfer", R"({"operation":"upload"})");
    // A session offers only what is still to be sent: with states 0, 2, 0 that is the first and
    // third segment, in file order.
    EXPECT_EQ(PrintJson(session.Get("segs")),
              R"([")" + segments[0] + R"(",")" + segments[2] + R"("])");
    // Bob never polled before the restart: his "new" is still queued.
    ApiResult alive = bob.Api("POST", "keepalive");
    // Exactly one event: a lost one gives 0, and one queued again by the restart gives 2. The body
    // is printed to tell which.
    ASSERT_EQ(cJSON_GetArraySize(alive.json.get()), 1) << alive.body;
    EXPECT_EQ(JsonText(cJSON_GetArrayItem(alive.json.get(), 0), "type"), "new");
    // New rows never reuse the old ids.
    std::string next = JsonText(demo.Api("POST", "packages", PackageBody()).Get("package"), "id");
    EXPECT_NE(next, package);
}

TEST(ServerProcessTest, ServesHttpsWithACertificateTheTestAuthoritySigned) {
    nrx::test::DevServerConfig config;
    config.tls = true;
    nrx::test::DevServerProcess server(config);
    // The first 8 characters are the whole scheme. The checks below mean nothing over plain HTTP,
    // so the test ends here if it differs.
    ASSERT_EQ(server.BaseUrl().substr(0, 8), "https://");

    ApiClient verified(server.BaseUrl(), "demo-token", nrx::test::TestCaFile());
    EXPECT_EQ(verified.Api("GET", "user").String("name"), "demo");
    // The same port reached by host name, so the certificate is tried against "localhost" as well
    // as against the host in BaseUrl.
    ApiClient byName("https://localhost:" + std::to_string(server.RestPort()), "demo-token",
                     nrx::test::TestCaFile());
    EXPECT_EQ(byName.Api("GET", "user").String("name"), "demo");
    // Without the test authority the certificate is not trusted.
    ApiClient untrusting(server.BaseUrl(), "demo-token");
    // The exact code matters: it shows that verification refused the certificate, where a stopped
    // server or a wrong port would give another error.
    EXPECT_EQ(untrusting.Api("GET", "user").code, CURLE_PEER_FAILED_VERIFICATION);
    // Plain HTTP to the TLS port gets no answer.
    ApiClient plain("http://127.0.0.1:" + std::to_string(server.RestPort()), "demo-token");
    // Only the absence of JSON is checked, so the test does not depend on how the connection
    // fails.
    EXPECT_FALSE(plain.Api("GET", "user").json);
}

}  // namespace
}  // namespace devserver::test

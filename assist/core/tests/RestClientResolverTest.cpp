// The program's REST client where the name resolver answers nothing (SilentResolver.h): a
// request whose lookup waits on the resolver ends at once when the program cancels its
// requests, as it does when it leaves.
#include "core/RestClient.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "SilentResolver.h"
#include "StuckLimits.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "norix-server.test";

TEST(RestClientResolverTest, ACancelEndsARequestWaitingOnTheResolver) {
    if (!nrx::test::InSilentResolver()) GTEST_SKIP() << "no namespaces of the test's own";
    const RestServer server{0, kServerName, 8090};
    const AppSession session;
    const auto request = [&] {
        FileStat_t file;
        std::memset(&file, 0, sizeof file);
        return GetFileInfo(server, session, NRX_UPLOAD, "file-1", &file);
    };
    const auto start = Clock::now();
    auto waiting = std::async(std::launch::async, request);
    std::this_thread::sleep_for(milliseconds(300));
    CancelRestRequests(true);
    EXPECT_EQ(waiting.get(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_LT(Clock::now() - start, nrx::test::kBeforeRequestGivesUp);
    CancelRestRequests(false);
}

}  // namespace

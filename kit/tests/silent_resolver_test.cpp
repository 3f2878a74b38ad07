// The kit where the name resolver answers nothing (SilentResolver.h): the server's name
// resolves through the hosts file while the test lists it, and once it is taken out every
// lookup waits for a resolver that never answers (a minute and more). Whatever the lookup does,
// a request ends at its own time-out, a cancel ends it at once, the session's end takes its
// own second, and the handle's close a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "DevServerProcess.h"
#include "NorixKit.h"
#include "SilentResolver.h"
#include "StuckLimits.h"
#include "base/KitHandle.h"

namespace kittest {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "norix-server.test";

int Notify(void*, int, void*, void*) {
    return 0;
}

class SilentResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nrx::test::InSilentResolver()) GTEST_SKIP() << "no namespaces of the test's own";
        server_ = std::make_unique<nrx::test::DevServerProcess>();
        ASSERT_TRUE(nrx::test::ListHostName(kServerName, true));
        handle = NRXC_Open(0, kServerName, server_->RestPort());
        ASSERT_NE(handle, nullptr);
        // Every request looks the name up, so that the lookups below meet the resolver, and
        // waits a second at most.
        handle->restNameCacheSeconds = 0;
        handle->restConnectTimeout = 1;
        handle->restRequestTimeout = 1;
    }

    void TearDown() override {
        if (handle) NRXC_Close(handle);
    }

    // Activates on a server of its own while the name resolves. Then the server goes with
    // the connections the kit keeps to it, and the name does not resolve any more: every
    // request from here on waits on the resolver.
    void SignIn() {
        if (!server_) server_ = std::make_unique<nrx::test::DevServerProcess>();
        ASSERT_TRUE(nrx::test::ListHostName(kServerName, true));
        ASSERT_EQ(NRXC_SetServerInfo(handle, 0, kServerName, server_->RestPort()), 0);
        ASSERT_EQ(NRXC_ActiveApp(handle, "demo-token", 2, "test os", "2.1.10", "kit-test", "key",
                                 "uuid-1", 1, 0),
                  0);
        ASSERT_TRUE(nrx::test::ListHostName(kServerName, false));
        server_.reset();
    }

    int CreatePackage() {
        FileEntity_t file;
        std::memset(&file, 0, sizeof file);
        std::snprintf(file.name, sizeof file.name, "f");
        std::snprintf(file.path, sizeof file.path, "/");
        PackageStat_t out;
        return NRXC_CreatePackage(handle, "project-1", "t", "n", nullptr, 0, &file, 1, &out);
    }

    void CancelRequests() {
        const int on = 1;
        ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_CANCEL_REQUESTS, &on, sizeof on), 0);
    }

    NRXHandle_t* handle = nullptr;

private:
    std::unique_ptr<nrx::test::DevServerProcess> server_;
};

// A request whose lookup the resolver never answers: its own time-out, or a cancel, ends it.
TEST_F(SilentResolverTest, ARequestEndsAtItsTimeOutOrItsCancel) {
    SignIn();
    struct {
        const char* what;
        bool cancelled;
        int result;
    } cases[] = {
        {"its time-out", false, NRX_E_SERVER_BASE + 28},
        {"a cancel", true, NRX_E_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        auto request = std::async(std::launch::async, [&] { return CreatePackage(); });
        if (c.cancelled) {
            std::this_thread::sleep_for(milliseconds(300));
            CancelRequests();
        }
        EXPECT_EQ(request.get(), c.result);
        EXPECT_LT(Clock::now() - start, nrx::test::kStuckLimit);
    }
}

// Pointing the handle at a server whose name the resolver never answers: the lookup ends at
// the connect time-out, or at once with a cancel, and the handle keeps its server.
TEST_F(SilentResolverTest, AServerNameLookupEndsAtItsLimitOrItsCancel) {
    ASSERT_TRUE(nrx::test::ListHostName(kServerName, false));
    struct {
        const char* what;
        bool cancelled;
        int result;
    } cases[] = {
        {"its limit", false, NRX_E_HOST_UNRESOLVED},
        {"a cancel", true, NRX_E_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        auto pointing = std::async(std::launch::async, [&] {
            return NRXC_SetServerInfo(handle, 0, "other-server.test", 8080);
        });
        if (c.cancelled) {
            std::this_thread::sleep_for(milliseconds(300));
            CancelRequests();
        }
        EXPECT_EQ(pointing.get(), c.result);
        EXPECT_LT(Clock::now() - start, nrx::test::kStuckLimit);
        char host[64];
        ASSERT_EQ(NRXC_GetOpt(handle, NRXOPT_SERVER_HOST, host, sizeof host), 0);
        EXPECT_STREQ(host, kServerName);
    }
}

// Closing the handle while another thread points it at a server whose name the resolver
// never answers: the lookup is cancelled and the handle freed once the call has returned.
TEST_F(SilentResolverTest, ClosingTheHandleCancelsALookupUnderWayAndWaitsForIt) {
    ASSERT_TRUE(nrx::test::ListHostName(kServerName, false));
    // Longer than the whole test may take: only the close can end the lookup in time.
    handle->restConnectTimeout = 30;
    const auto start = Clock::now();
    auto pointing = std::async(std::launch::async, [&] {
        return NRXC_SetServerInfo(handle, 0, "other-server.test", 8080);
    });
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(NRXC_Close(handle), 0);
    handle = nullptr;
    EXPECT_EQ(pointing.get(), NRX_E_CANCELLED);
    EXPECT_LT(Clock::now() - start, nrx::test::kStuckLimit);
}

// Signing out, with the heartbeat's keep-alive waiting on the resolver or not, and leaving as
// the program does (its requests cancelled, then the handle closed): the session's end asks
// the server for a second at most.
TEST_F(SilentResolverTest, SignOutAndExitEndInTime) {
    struct {
        const char* what;
        bool heartbeat;
        bool exit;
    } cases[] = {
        {"sign-out", false, false},
        {"sign-out with the keep-alive waiting", true, false},
        {"exit with a request waiting", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SignIn();
        if (c.heartbeat) {
            // The heartbeat asks the server at once.
            ASSERT_EQ(NRXC_RegistNotifier(handle, Notify, nullptr), 0);
            std::this_thread::sleep_for(milliseconds(300));
        }
        const auto start = Clock::now();
        if (c.exit) {
            auto waiting = std::async(std::launch::async, [&] { return CreatePackage(); });
            std::this_thread::sleep_for(milliseconds(300));
            CancelRequests();
            EXPECT_EQ(waiting.get(), NRX_E_CANCELLED);
            EXPECT_EQ(NRXC_Close(handle), 0);
            handle = nullptr;
        } else {
            EXPECT_EQ(NRXC_CloseActiveApp(handle), 0);
        }
        EXPECT_LT(Clock::now() - start, nrx::test::kStuckLimit);
    }
}

}  // namespace
}  // namespace kittest

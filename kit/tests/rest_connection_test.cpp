// The REST session keeps its connections to the server: its requests go out on a
// kept-alive connection, a dead one is replaced, and a kept TLS connection never stands in
// for one with other certificate checks.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "DevServerFixture.h"
#include "TempDir.h"

using namespace Norix;
using kittest::DevServerTest;
using kittest::Received;

namespace {

std::set<int> PortsOf(const std::vector<Received>& requests) {
    std::set<int> ports;
    for (const Received& r : requests) ports.insert(r.clientPort);
    return ports;
}

}  // namespace

TEST_F(DevServerTest, ASessionsRequestsShareOneConnection) {
    auto session = NewSession();
    Activate(*session);
    const std::string pkgId = CreatePackage(*session, 2);
    Since();
    NRXUserSession_t user;
    NRXPackageStat_t stat;
    NRXPackageEventList events;
    NRXFileList files;
    int total = 0;
    ASSERT_EQ(session->GetCurrentUserInfo(&user), 0);                     // GET
    ASSERT_EQ(session->KeepAlive(&events), 0);                            // POST
    ASSERT_EQ(session->GetFileInfos(0, pkgId, 0, 0, &total, &files), 0);  // GET, paged
    ASSERT_EQ(session->GetPackageInfo(0, pkgId, &stat), 0);               // GET
    ASSERT_EQ(session->DeletePKG(pkgId), 0);                              // DELETE
    DestroyFileList(files);
    for (NRXPackageEvent_t* e : events) delete e;

    const std::vector<Received> requests = Since();
    ASSERT_EQ(requests.size(), 5u);
    const std::set<int> ports = PortsOf(requests);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(*ports.begin(), 0);

    // Another session keeps its own connection.
    auto other = NewSession();
    Activate(*other);
    ASSERT_EQ(other->GetCurrentUserInfo(&user), 0);
    const std::set<int> otherPorts = PortsOf(Since());
    ASSERT_EQ(otherPorts.size(), 1u);
    EXPECT_NE(*otherPorts.begin(), *ports.begin());
}

TEST_F(DevServerTest, ConcurrentRequestsTakeTurnsOnKeptConnections) {
    auto session = NewSession();
    Activate(*session);
    Since();
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                NRXUserSession_t user;
                if (session->GetCurrentUserInfo(&user) != 0 || user.userName != "demo")
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    const std::vector<Received> requests = Since();
    EXPECT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds));
    // At most one connection per request in flight at a time.
    EXPECT_LE(PortsOf(requests).size(), static_cast<size_t>(kThreads));
}

TEST(RestConnection, AConnectionTheServerDroppedIsReplaced) {
    nrx::test::TempDir data;
    nrx::test::DevServerConfig config;
    config.dataDir = data.path();
    std::unique_ptr<CHttpSessionConnect> session;
    NRXUserSession_t user;
    {
        nrx::test::DevServerProcess first(config);
        config.restPort = first.RestPort();
        session = std::make_unique<CHttpSessionConnect>("127.0.0.1", "127.0.0.1", first.RestPort());
        NRXAppSession_t app;
        app.token = "demo-token";
        app.osType = 2;
        app.compatibility = 3;
        ASSERT_EQ(session->ActiveApp(app), 0);
        ASSERT_EQ(session->GetCurrentUserInfo(&user), 0);
    }
    // The kept connection died with the first server; the same address answers again.
    nrx::test::DevServerProcess second(config);
    EXPECT_EQ(session->GetCurrentUserInfo(&user), 0);
    EXPECT_EQ(user.userName, "demo");
}

struct TlsConnectionTest : DevServerTest {
    TlsConnectionTest() : DevServerTest(nrx::test::DevServerConfig{{}, true, true, {}, {}}) {}
};

TEST_F(TlsConnectionTest, AKeptConnectionIsNotReusedUnderStricterChecks) {
    auto session = NewSession();
    session->SetTlsCaFile("");
    session->SetTlsVerify(false);
    NRXUserSession_t user;
    Activate(*session);
    ASSERT_EQ(session->GetCurrentUserInfo(&user), 0);
    // Now the server must prove itself against the system CAs, which do not know it.
    session->SetTlsVerify(true);
    EXPECT_EQ(session->GetCurrentUserInfo(&user), 60);
    // With the test CA it does, and the session goes on.
    session->SetTlsCaFile(nrx::test::TestCaFile());
    EXPECT_EQ(session->GetCurrentUserInfo(&user), 0);
}

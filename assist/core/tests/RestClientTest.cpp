// The REST client against the development server: what goes out (read back from the
// server's request log) and how every kind of answer comes back.
#include "core/RestClient.h"
#include "core/RestJson.h"

#include "core/NorixCore.h"

#include "CoreFixture.h"
#include "DevServerHttp.h"
#include "DevServerProcess.h"
#include "FakeKit.h"
#include "LocalZone.h"
#include "StuckLimits.h"
#include "TestTls.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

using nrx::test::DevServerHttp;
using nrx::test::DevServerProcess;
using nrx::test::LoggedRequest;

namespace {

// Sends REST calls to a development server process and compares what the server logged, and what
// each call returned, with exact expected values. This session supplies the headers and the
// registration body, so its token, language and time zone reappear in the checks. Later tests put
// faults into the server, stop it, freeze it or give it TLS, to see which code comes back. The
// last ones repeat some calls through NorixCore, which adds 1000 to a failure.
AppSession DemoSession() {
    AppSession session;
    session.token = "demo-token";
    session.language = 1;
    session.time_zone = -8;
    session.os_type = 0;
    session.os_detail = "Debian";
    session.app_version = "1.0.0";
    session.app_id = "{6E0F3A52-9C1B-4D7E-A2F4-58B1C3D9E760}";
    session.app_key = "3FD6932E41431C5F52F51500745DB74B";
    session.device_uuid = "dev";
    return session;
}

// Protocol 0 is plain HTTP and 1 is TLS. The address is always the loopback one, with the port the
// process reports.
RestServer ServerOf(const DevServerProcess& process, int protocol = 0) {
    return RestServer{protocol, "127.0.0.1", process.RestPort()};
}

class RestClientTest : public ::testing::Test {
protected:
    DevServerProcess server;
    // Takes the server in its constructor, so the server must be declared first.
    DevServerHttp http{server};
    AppSession session = DemoSession();
};

TEST_F(RestClientTest, EachCallSendsItsRouteMethodHeadersAndBody) {
    // Three files make page 2 of size 2 a partly filled page in the cases below.
    const std::string pkg = http.CreatePackage(3);
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    FileStat_t file;
    std::memset(&file, 0, sizeof(file));
    QList<FileStat_t> files;
    int32_t total = 0;
    // The server chooses the file ids, so one has to be fetched before the cases can name it in
    // their routes and bodies.
    ASSERT_EQ(
        GetPackageFileInfos(ServerOf(server), session, NRX_UPLOAD, pkg, 1, 200, &total, files), 0);
    ASSERT_EQ(files.size(), 3);
    const std::string fileId = files[0].fileId;
    std::string body;

    struct Case {
        const char* name;
        std::function<int()> call;
        const char* method;
        std::string path;
        std::string body;  // empty: none sent
    };
    const RestServer at = ServerOf(server);
    // The first case uses the comma operator: AppSession2Json fills body, and body is then copied
    // as the expected text. Bodies are compared as text, tabs and line breaks included, so another
    // JSON layout would fail here. DeletePkgs stays last because the other calls need the package.
    std::vector<Case> cases = {
        {"Active", [&] { return Active(at, session); }, "POST", "/norix/api/v1/active_app",
         (AppSession2Json(session, body), body)},
        {"ResetDownloadPKG", [&] { return ResetDownloadPKG(at, session, pkg); }, "POST",
         "/norix/api/v1/packages/" + pkg + "/transfer", "{\n\t\"op\":\t\"download\"\n}"},
        {"GetPackageInfo upload",
         [&] { return GetPackageInfo(at, session, NRX_UPLOAD, pkg, &package); }, "GET",
         "/norix/api/v1/packages/" + pkg + "?op=upload", ""},
        {"GetPackageInfo download",
         [&] { return GetPackageInfo(at, session, NRX_DOWNLOAD, pkg, &package); }, "GET",
         "/norix/api/v1/packages/" + pkg + "?op=download", ""},
        {"GetFileInfo", [&] { return GetFileInfo(at, session, NRX_DOWNLOAD, fileId, &file); },
         "GET", "/norix/api/v1/files/" + fileId + "?op=download", ""},
        {"GetPackageFileInfos",
         [&] { return GetPackageFileInfos(at, session, NRX_DOWNLOAD, pkg, 2, 2, &total, files); },
         "GET", "/norix/api/v1/packages/" + pkg + "/files?op=download&page_size=2&page_num=2", ""},
        {"GetFileInfos", [&] { return GetFileInfos(at, session, NRX_UPLOAD, {fileId}, files); },
         "POST", "/norix/api/v1/files_bunch/get",
         "{\n\t\"op\":\t\"upload\",\n\t\"fileids\":\t[\"" + fileId + "\"]\n}"},
        {"ReportTransferInterrupt",
         [&] { return ReportTransferInterrupt(at, session, pkg, "download", 1018); }, "POST",
         "/norix/api/v1/transfer_error",
         "{\n\t\"package_id\":\t\"" + pkg +
             "\",\n\t\"operation\":\t\"download\",\n\t\"errno\":\t1018,\n\t\"errmsg\":\t\"\"\n}"},
        {"DeletePkgs", [&] { return DeletePkgs(at, session, {pkg}); }, "DELETE",
         "/norix/api/v1/packages", "[\"" + pkg + "\"]"},
    };
    // A client port stands for one TCP connection, so a second port in the set would mean that a
    // call had opened a new one.
    std::set<int> clientPorts;  // the connections the calls came on
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.name;
        // Read right after the call, since the next request replaces it.
        LoggedRequest sent = http.LastRequest();
        clientPorts.insert(sent.clientPort);
        EXPECT_EQ(sent.method, c.method) << c.name;
        EXPECT_EQ(sent.path, c.path) << c.name;
        EXPECT_EQ(sent.body, c.body) << c.name;
        // Picks out these five names whatever their case and ignores headers that libcurl adds by
        // itself. Comparing the whole list also catches a header sent twice or in another order.
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& header : sent.headers) {
            for (const char* name :
                 {"Content-Type", "x-us-authtype", "x-us-token", "accept-language", "time-zone"}) {
                if (strcasecmp(header.first.c_str(), name) == 0) ours.push_back(header);
            }
        }
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Content-Type", "application/json"},
            {"x-us-authtype", "1"},
            {"x-us-token", "demo-token"},
            {"accept-language", "zh-cn"},
            {"time-zone", "-8"}};
        EXPECT_EQ(ours, expected) << c.name;
    }
    EXPECT_EQ(clientPorts.size(), 1u) << "the calls take turns on one kept-alive connection";
    EXPECT_STREQ(package.packageId, pkg.c_str());
    EXPECT_STREQ(package.projectName, "Project p1");
    EXPECT_EQ(package.fileCount, 3);
    // Still 3 after the request for page 2, which holds one file: the total counts the whole
    // package and not the page.
    EXPECT_EQ(total, 3);
    EXPECT_STREQ(file.name, "f0");
}

TEST_F(RestClientTest, LanguageOutsideTheThreeSendsNoLanguageHeader) {
    // The token is checked as well, to show that only the language header is left out and the
    // request still goes.
    session.language = 3;
    ASSERT_EQ(Active(ServerOf(server), session), 0);
    LoggedRequest sent = http.LastRequest();
    EXPECT_FALSE(sent.HasHeader("accept-language"));
    EXPECT_EQ(sent.Header("x-us-token"), "demo-token");
}

TEST_F(RestClientTest, AnswersMapToTheirCodes) {
    const std::string pkg = http.CreatePackage(1);
    const RestServer at = ServerOf(server);
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    // A marker for the end of the test: none of the failed queries may write into the caller's
    // package.
    std::strcpy(package.title, "kept");
    struct Case {
        const char* name;
        const char* method;
        const char* route;
        std::string fault;
        std::function<int()> call;
        int expected;
    };
    // The calls differ in what they treat as a failure. A reply that is not JSON gives 1 to a
    // query but 0 to the registration, a refused download reset still gives 0, and a deleted
    // package gives 171 although the server sent no errno.
    std::vector<Case> cases = {
        {"server errno", "GET", "packages/{id}", "\"errno\": 163",
         [&] { return GetPackageInfo(at, session, NRX_UPLOAD, pkg, &package); }, 163},
        {"not JSON to a query", "GET", "packages/{id}", "\"body\": \"<html>oops</html>\"",
         [&] { return GetPackageInfo(at, session, NRX_UPLOAD, pkg, &package); }, 1},
        {"deleted package", "GET", "packages/{id}", "\"body\": \"{\\\"is_deleted\\\": 1}\"",
         [&] { return GetPackageInfo(at, session, NRX_UPLOAD, pkg, &package); }, 171},
        {"not JSON to the registration", "POST", "active_app", "\"body\": \"<html>\"",
         [&] { return Active(at, session); }, 0},
        {"refusal of the registration", "POST", "active_app", "\"errno\": 1163",
         [&] { return Active(at, session); }, 1163},
        {"refusal to the download reset", "POST", "packages/{id}/transfer", "\"errno\": 110",
         [&] { return ResetDownloadPKG(at, session, pkg); }, 0},
        {"page without files", "GET", "packages/{id}/files", "\"body\": \"{}\"",
         [&] {
             // The call has three results to check, so they are folded into 0 or -1. The 42 shows
             // that a reply without files leaves the caller's total alone.
             QList<FileStat_t> files;
             int32_t total = 42;
             int result = GetPackageFileInfos(at, session, NRX_UPLOAD, pkg, 1, 200, &total, files);
             return result == 0 && files.isEmpty() && total == 42 ? 0 : -1;
         },
         0},
        {"errno to the file list", "POST", "files_bunch/get", "\"errno\": 112",
         [&] {
             QList<FileStat_t> files;
             return GetFileInfos(at, session, NRX_UPLOAD, {"x"}, files);
         },
         112},
    };
    for (const Case& c : cases) {
        // Installed just before its own call, because several cases use the same route with
        // different faults.
        http.AddFault(c.method, c.route, c.fault);
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    EXPECT_STREQ(package.title, "kept");
}

// A refused registration is printed with its address and reply, never with its body, which
// carries the app key and the user's token.
TEST_F(RestClientTest, AFailedRegistrationPrintsNeitherTheKeyNorTheToken) {
    http.AddFault("POST", "active_app", "\"errno\": 1163");
    // Starts after the fault is installed, so the captured text covers the registration alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Active(ServerOf(server), session), 1163);
    const std::string printed = testing::internal::GetCapturedStdout();
    // These two checks also prove that something was printed. Without them, the two below would
    // pass on empty output.
    EXPECT_NE(printed.find("/norix/api/v1/active_app"), std::string::npos) << printed;
    EXPECT_NE(printed.find("1163"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(session.app_key), std::string::npos) << printed;
    EXPECT_EQ(printed.find(session.token), std::string::npos) << printed;
}

TEST_F(RestClientTest, IdsCannotAddPathPartsOrQueries) {
    FileStat_t file;
    std::memset(&file, 0, sizeof(file));
    // In the expected path, '/' becomes %2F, '?' becomes %3F and '=' becomes %3D, while the dots
    // stay, as they need no escaping. Only the client's own op query remains a query. The result
    // is not looked at, since the test is about the address.
    GetFileInfo(ServerOf(server), session, NRX_UPLOAD, "a/../b?op=x", &file);
    EXPECT_EQ(http.LastRequest().path, "/norix/api/v1/files/a%2F..%2Fb%3Fop%3Dx?op=upload");
}

TEST(RestClientNetworkTest, AnUnreachableServerGivesLibcurlsCode) {
    int port = 0;
    {
        // Starting a server and letting it go gives a port on which nothing listens any more, so
        // the connection is refused at once.
        DevServerProcess stopped;
        port = stopped.RestPort();
    }
    AppSession session = DemoSession();
    // 7 is libcurl's CURLE_COULDNT_CONNECT. The client passes it on unchanged; adding 1000 is left
    // to the core.
    EXPECT_EQ(Active(RestServer{0, "127.0.0.1", port}, session), 7);
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    EXPECT_EQ(GetPackageInfo(RestServer{0, "127.0.0.1", port}, session, NRX_UPLOAD, "p", &package),
              7);
}

// Requests waiting on a silent server (stopped: its connections stay open and nothing
// answers) all end with CURLE_ABORTED_BY_CALLBACK when the requests are cancelled, not at
// their own time-out; a request made while cancelled ends at once, and once the cancel is
// lifted and the server answers again, requests go through.
TEST(RestClientCancelTest, ACancelEndsEveryRequestWaitingOnASilentServer) {
    DevServerProcess server;
    const AppSession session = DemoSession();
    const RestServer at = ServerOf(server);
    // Each call has its own package to fill, so the threads share only the constant session and
    // address.
    const auto request = [&] {
        PackageStat_t package;
        std::memset(&package, 0, sizeof(package));
        return GetPackageInfo(at, session, NRX_UPLOAD, "p", &package);
    };
    // A stopped process keeps its listening socket, and the kernel still accepts connections for
    // it. The requests therefore wait for a reply instead of being refused.
    server.Signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, request));
    // Gives the three threads time to be waiting on the server. One that came later would still
    // end with the same code, as the cancel stays on until it is lifted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CancelRestRequests(true);
    for (auto& answer : waiting) EXPECT_EQ(answer.get(), CURLE_ABORTED_BY_CALLBACK);
    // Without this bound, requests that ended late would pass too. The limit lies below the
    // client's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, nrx::test::kBeforeRequestGivesUp);
    EXPECT_EQ(request(), CURLE_ABORTED_BY_CALLBACK);

    // The cancel takes no session or server, so it holds for the whole process. Left on, it would
    // end the request below and those of later tests.
    CancelRestRequests(false);
    server.Signal(SIGCONT);
    EXPECT_EQ(Active(at, session), 0);
}

TEST(RestClientTlsTest, ServerCertificateIsVerifiedAgainstTheKitsAuthority) {
    nrx::test::DevServerConfig config;
    config.tls = true;
    DevServerProcess server(config);
    AppSession session = DemoSession();
    const RestServer at = ServerOf(server, 1);
    // 60 is libcurl's CURLE_PEER_FAILED_VERIFICATION.
    EXPECT_EQ(Active(at, session), 60) << "an unknown authority is refused";
    session.tls_ca_file = nrx::test::TestCaFile();
    EXPECT_EQ(Active(at, session), 0);
    // The authority is taken away before verification is turned off, so the success that follows
    // can only come from tls_verify being 0.
    session.tls_ca_file.clear();
    session.tls_verify = 0;
    EXPECT_EQ(Active(at, session), 0);
    // The order matters: the call before left a connection that was never verified. Reusing it
    // would skip the handshake and let this call succeed, so it must come right after.
    session.tls_verify = 1;
    EXPECT_EQ(Active(at, session), 60) << "the unverified connection is not taken again";
}

// Adds nothing to CoreFixture and only gives the tests through the core a suite of their own.
class CoreRestTest : public CoreFixture {};

TEST_F(CoreRestTest, CoreOperationsSendTheSessionAndAddThousandToFailures) {
    DevServerProcess server;
    DevServerHttp http(server);
    const std::string pkg = http.CreatePackage(5);
    // In this POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC. The
    // time-zone header uses the same sign and is expected to be -8.
    nrx::test::LocalZone zone("CST-8");
    NorixCore core("key", 1);
    UserSession& session = core.Session();
    session.SetServerForTest(0, "127.0.0.1", server.RestPort(), "demo-token");
    // Language 2 goes out as zh-tw, where the session of the client tests has 1 and sends zh-cn.
    ASSERT_EQ(core.SetLanguage(2), 0);

    QList<FileStat_t> files;
    int total = 0;
    ASSERT_EQ(core.GetPackageFilesOnServer(1, QString::fromStdString(pkg), 1, 2, &total, files), 0);
    // The page size limits the list to 2, while the total gives all 5 files of the package.
    EXPECT_EQ(files.size(), 2);
    EXPECT_EQ(total, 5);
    LoggedRequest sent = http.LastRequest();
    EXPECT_EQ(sent.Header("accept-language"), "zh-tw");
    EXPECT_EQ(sent.Header("time-zone"), "-8");
    EXPECT_EQ(sent.Header("x-us-token"), "demo-token");

    // The same list supplies the ids and receives the answer. The ids are read while the arguments
    // are built, and the call appends, so the list grows from 2 to 4 and its first two items stay
    // usable below.
    ASSERT_EQ(core.GetFilesOnServer(0, {files[0].fileId, files[1].fileId}, files), 0);
    EXPECT_EQ(files.size(), 4);
    FileStat_t file;
    std::memset(&file, 0, sizeof(file));
    EXPECT_EQ(core.GetFileOnServer(0, files[1].fileId, &file), 0);
    EXPECT_STREQ(file.fileId, files[1].fileId);
    EXPECT_EQ(core.ResetDownloadPKGOnServer(QString::fromStdString(pkg)), 0);

    http.AddFault("GET", "packages/{id}", "\"errno\": 163");
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    // The server's 163 becomes 1163. In the same way the disabled package gives 171 + 1000 and the
    // reply that is not JSON gives 1 + 1000.
    EXPECT_EQ(core.GetPackageOnServer(0, QString::fromStdString(pkg), &package), 1163);
    http.AddFault("GET", "packages/{id}", "\"body\": \"{\\\"is_disable\\\": 1}\"");
    EXPECT_EQ(core.GetPackageOnServer(0, QString::fromStdString(pkg), &package), 1171);
    http.AddFault("GET", "packages/{id}", "\"body\": \"Bad Gateway\"");
    EXPECT_EQ(core.GetPackageOnServer(0, QString::fromStdString(pkg), &package), 1001);
}

TEST_F(CoreRestTest, CoreFollowsTheKitsTlsSettings) {
    nrx::test::DevServerConfig config;
    config.tls = true;
    DevServerProcess server(config);
    NorixCore core("key", 1);
    UserSession& session = core.Session();
    session.SetServerForTest(1, "127.0.0.1", server.RestPort(), "demo-token");
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    // No kit handle is set yet, so the core verifies by its own default, and libcurl's 60 comes
    // back as 1060.
    EXPECT_EQ(core.ResetDownloadPKGOnServer("x"), 1060) << "verified by default";

    NRXHandle_t* handle = NRXC_Open(1, "127.0.0.1", server.RestPort());
    // From here on the core takes its TLS settings from the kit. Each change below applies to the
    // next request without a new core or session.
    session.SetKitHandleForTest(handle);
    nrx::fakekit::FakeKit::setOptionText(NRXOPT_TLS_CA_FILE, nrx::test::TestCaFile());
    EXPECT_EQ(core.ResetDownloadPKGOnServer("x"), 0);
    nrx::fakekit::FakeKit::setOptionText(NRXOPT_TLS_CA_FILE, "");
    nrx::fakekit::FakeKit::setOptionInt(NRXOPT_TLS_VERIFY, 0);
    EXPECT_EQ(core.ResetDownloadPKGOnServer("x"), 0);
    // The core lives on to the end of the test, so it must let go of the handle before the handle
    // is closed.
    session.SetKitHandleForTest(nullptr);
    NRXC_Close(handle);
}

}  // namespace

// Activation, login, their endings and the user's store, through the exported interface
// against the development server; the handle's parts are looked at where no call shows them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "FileBytes.h"
#include "KitApiFixture.h"
#include "LocalZone.h"
#include "PathOccupant.h"
#include "StuckLimits.h"
#include "TempDir.h"
#include "base/KitHandle.h"
#include "store/CSqlOperator.h"
#include "verify/CIOMonitor.h"

using namespace Norix;
using kittest::KitApiTest;
using kittest::Received;

namespace {

std::string UserOption(NRXHandle_t* handle, unsigned option, int* rc) {
    char text[128];
    *rc = NRXC_GetOpt(handle, option, text, sizeof text);
    return *rc == 0 ? text : "";
}

std::set<std::string> Tables(const std::string& path) {
    std::set<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, "select name from sqlite_master where type = 'table'",
            [](void* out, int, char** values, char**) {
                static_cast<std::set<std::string>*>(out)->insert(values[0]);
                return 0;
            },
            &names, nullptr);
    }
    sqlite3_close(db);
    return names;
}

const std::set<std::string> kStoreTables = {"file_upload",      "file_download", "segment_upload",
                                            "segment_download", "path_upload",   "path_download"};

// The calls but the keep-alives, which the heartbeat sends at its own pace.
std::vector<std::string> WithoutKeepAlives(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& call : calls)
        if (call != "POST keepalive") out.push_back(call);
    return out;
}

}  // namespace

TEST_F(KitApiTest, ActivationSendsTheClientAndTheLocalZone) {
    struct {
        const char* zone;  // POSIX TZ: the sign is the other way round
        const char* header;
    } cases[] = {{"UTC-8", "time-zone:-8"}, {"UTC+5", "time-zone:5"}, {"IST-5:30", "time-zone:-5"}};
    bool active = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        nrx::test::LocalZone zone(c.zone);
        Since();
        ASSERT_EQ(ActiveApp(), 0);
        std::vector<Received> got = Since();
        // A running session always ends first.
        if (active) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front().path, "/norix/api/v1/deactivate_app");
            got.erase(got.begin());
        }
        active = true;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].method + " " + got[0].path, "POST /norix/api/v1/active_app");
        EXPECT_EQ(got[1].method + " " + got[1].path, "GET /norix/api/v1/user");
        EXPECT_EQ(
            got[0].KitHeaders(),
            (std::vector<std::string>{"content-type:application/json", "x-us-authtype:1",
                                      "x-us-token:demo-token", "accept-language:zh-cn", c.header}));
        JsonPtr body = ParseJson(got[0].body);
        ASSERT_TRUE(body);
        EXPECT_EQ(IntOf(Member(body.get(), "compatibility")), 3);
        EXPECT_EQ(IntOf(Member(body.get(), "is_force")), 0);
        EXPECT_STREQ(Member(body.get(), "os_type")->valuestring, "macos");
        EXPECT_STREQ(Member(body.get(), "device_uuid")->valuestring, "uuid-1");
    }
    int rc = -1;
    EXPECT_FALSE(UserOption(handle, NRXOPT_USER_ID, &rc).empty());
    EXPECT_EQ(UserOption(handle, NRXOPT_USER_NAME, &rc), "demo");
    EXPECT_EQ(UserOption(handle, NRXOPT_TOKEN, &rc), "demo-token");
}

TEST_F(KitApiTest, RefusedSignInsLeaveNoSession) {
    enum class Way { ActiveApp, Login };
    struct {
        const char* what;
        Way way;
        std::function<void()> fault;
        const char* token;     // ActiveApp
        const char* password;  // Login
        int result;
        std::vector<std::string> calls;  // after the ending of the session before
    } cases[] = {
        {"unknown token",
         Way::ActiveApp,
         [] {},
         "no-such-token",
         nullptr,
         1163,
         {"POST active_app"}},
        {"current user refused",
         Way::ActiveApp,
         [this] { FaultErrno("GET", "user", 1, 120); },
         "demo-token",
         nullptr,
         1120,
         {"POST active_app", "GET user"}},
        {"answer not JSON",
         Way::ActiveApp,
         [this] { FaultBody("POST", "active_app", 1, "<html>busy</html>"); },
         "demo-token",
         nullptr,
         1001,
         {"POST active_app"}},
        {"wrong password", Way::Login, [] {}, nullptr, "wrong", 1102, {"POST login"}},
        // After a refused activation the login stays: no logout goes out.
        {"activation after login refused",
         Way::Login,
         [this] { FaultErrno("POST", "active_app", 1, 120); },
         nullptr,
         "demo",
         1120,
         {"POST login", "POST active_app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ActiveApp(), 0);
        c.fault();
        Calls();
        const int rc = c.way == Way::ActiveApp ? ActiveApp(c.token) : Login("demo", c.password);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(NRXC_GetLastError(handle), c.result);
        std::vector<std::string> expected = {c.way == Way::ActiveApp ? "POST deactivate_app"
                                                                     : "POST logout"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(Calls(), expected);
        int option = 0;
        UserOption(handle, NRXOPT_USER_ID, &option);
        EXPECT_EQ(option, NRX_E_NOT_ACTIVE);
        EXPECT_EQ(handle->restSession, nullptr);
        EXPECT_EQ(handle->store, nullptr);
    }
    // A server that is gone: the libcurl code of a refused connection.
    server.Stop();
    EXPECT_EQ(ActiveApp(), 1007);
    EXPECT_EQ(Login(), 1007);
}

TEST_F(KitApiTest, ArgumentsAndProtocolAreCheckedFirst) {
    ASSERT_EQ(ActiveApp(), 0);
    Calls();
    // A missing text leaves the running session as it is.
    EXPECT_EQ(NRXC_ActiveApp(handle, "demo-token", 2, "os", nullptr, "id", "key", "uuid", 0, 0),
              NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_Login(handle, "demo", nullptr, 2, "os", "v", "id", "key", "uuid", 0, 0),
              NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_RegistUsrDB(handle, nullptr), NRX_E_BAD_ARG);
    EXPECT_TRUE(Calls().empty());
    int rc = -1;
    UserOption(handle, NRXOPT_USER_ID, &rc);
    EXPECT_EQ(rc, 0);

    // Neither http nor https: the session before is ended, nothing else is sent.
    ASSERT_EQ(NRXC_SetServerInfo(handle, 2, "127.0.0.1", server.RestPort()), 0);
    EXPECT_EQ(Calls(), std::vector<std::string>{"POST deactivate_app"});
    EXPECT_EQ(ActiveApp(), NRX_E_ACTIVATION);
    EXPECT_EQ(Login(), NRX_E_ACTIVATION);
    EXPECT_TRUE(Calls().empty());
    UserOption(handle, NRXOPT_USER_ID, &rc);
    EXPECT_EQ(rc, NRX_E_NOT_ACTIVE);

    for (auto* call : {&NRXC_CloseActiveApp, &NRXC_Logout}) EXPECT_EQ(call(nullptr), -1);
    EXPECT_EQ(NRXC_ActiveApp(nullptr, "t", 2, "o", "v", "i", "k", "u", 0, 0), -1);
    EXPECT_EQ(NRXC_RegistUsrDB(nullptr, "x"), -1);
}

TEST_F(KitApiTest, EndingASessionThatNeverBeganSendsNothing) {
    for (auto* end : {&NRXC_CloseActiveApp, &NRXC_Logout}) {
        NRXC_SetOpt(handle, NRXOPT_LOG_LEVEL, nullptr, 4);  // leaves last error 1 behind
        EXPECT_EQ(end(handle), 0);
        EXPECT_EQ(NRXC_GetLastError(handle), 0);
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(NRXC_RegistUsrDB(handle, "/tmp/never.db"), NRX_E_NOT_ACTIVE);
}

TEST_F(KitApiTest, DeactivationTearsDownAndForgetsTheNotifier) {
    ASSERT_EQ(ActiveApp(), 0);
    EXPECT_NE(handle->ioMonitor, nullptr);
    EXPECT_NE(handle->pool, nullptr);
    EXPECT_NE(handle->uploadVerifier, nullptr);
    EXPECT_NE(handle->downloadVerifier, nullptr);
    EXPECT_EQ(handle->heartbeat, nullptr) << "the notifier's registration starts it";
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    events.WaitFor(NRXEVT_ONLINE);
    Calls();
    EXPECT_EQ(NRXC_CloseActiveApp(handle), 0);
    EXPECT_EQ(WithoutKeepAlives(Calls()), std::vector<std::string>{"POST deactivate_app"});
    EXPECT_EQ(handle->notifier.load(), nullptr);
    EXPECT_EQ(handle->ioMonitor, nullptr);
    EXPECT_EQ(handle->heartbeat, nullptr);
    EXPECT_EQ(handle->pool, nullptr);
    EXPECT_EQ(handle->uploadVerifier, nullptr);
    EXPECT_EQ(handle->downloadVerifier, nullptr);
    EXPECT_EQ(handle->restSession, nullptr);
    EXPECT_EQ(handle->cache, nullptr);
    EXPECT_EQ(handle->user, nullptr);
    // Without a user session no heartbeat can start.
    EXPECT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), -1);
    EXPECT_EQ(handle->heartbeat, nullptr);
}

TEST_F(KitApiTest, LogoutKeepsTheNotifierAndLeavesNoThreadBehind) {
    ASSERT_EQ(ActiveApp(), 0);
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    events.WaitFor(NRXEVT_ONLINE);
    Calls();
    EXPECT_EQ(NRXC_Logout(handle), 0);
    EXPECT_EQ(WithoutKeepAlives(Calls()), std::vector<std::string>{"POST logout"});
    EXPECT_EQ(handle->notifier.load(), &kittest::EventLog::Notify);
    EXPECT_EQ(handle->ioMonitor, nullptr);
    EXPECT_EQ(handle->heartbeat, nullptr);
    EXPECT_EQ(handle->restSession, nullptr);

    // The login session has its heartbeat from the start, reporting to the kept notifier,
    // and no monitor.
    ASSERT_EQ(Login(), 0);
    EXPECT_EQ(WithoutKeepAlives(Calls()),
              (std::vector<std::string>{"POST login", "POST active_app", "GET user"}));
    EXPECT_EQ(handle->ioMonitor, nullptr);
    EXPECT_NE(handle->heartbeat, nullptr);
    events.WaitUntil([](const std::vector<kittest::Heard>& heard) {
        int online = 0;
        for (const auto& h : heard) online += h.event == NRXEVT_ONLINE;
        return online >= 2;
    });
    int rc = -1;
    EXPECT_EQ(UserOption(handle, NRXOPT_USER_NAME, &rc), "demo");
}

// A log file named before the activation is where the session logs (also when an
// activation ends a session on its way); ending the session drops it.
TEST_F(KitApiTest, ALogFileSetBeforeActivationIsKept) {
    nrx::test::TempDir folder;
    const std::string log = folder.path() + "/kit.log";
    ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_LOG_FILE, log.c_str(), static_cast<int>(log.size())), 0);
    ASSERT_EQ(ActiveApp(), 0);
    ASSERT_EQ(ActiveApp(), 0);
    char name[600];
    ASSERT_EQ(NRXC_GetOpt(handle, NRXOPT_LOG_FILE, name, sizeof name), 0);
    EXPECT_EQ(log, name);
    // A failure logged at the default level, with a path to know it by.
    const std::string nowhere = folder.path() + "/missing/file_record.db";
    EXPECT_EQ(NRXC_RegistUsrDB(handle, nowhere.c_str()), NRX_E_BAD_ARG);
    std::stringstream written;
    written << std::ifstream(log).rdbuf();
    EXPECT_NE(written.str().find(nowhere), std::string::npos) << written.str();

    EXPECT_EQ(NRXC_CloseActiveApp(handle), 0);
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_LOG_FILE, name, sizeof name), NRX_E_BAD_ARG);
}

TEST_F(KitApiTest, RegistUsrDBMakesTheStoreOrKeepsTheOneThere) {
    nrx::test::TempDir folder;
    const std::string fresh = folder.path() + "/file_record.db";
    const std::string existing = folder.path() + "/kept.db";
    ASSERT_TRUE(CSqlOperator::CreateDBTables(existing));
    {
        CSqlOperator before;
        before.SetCurrentDatabase(existing);
        ASSERT_TRUE(before.AddSegmentInfo(1, "seg-kept", 0, 10, 2, "file-kept"));
    }
    const std::string notStore = folder.path() + "/notes.txt";
    std::ofstream(notStore) << "not a database";

    ASSERT_EQ(ActiveApp(), 0);
    struct {
        const char* what;
        std::string path;
        int result;
        std::string storeAt;  // where the tables must be afterwards
    } cases[] = {
        {"missing folder", folder.path() + "/no/such/folder/x.db", NRX_E_BAD_ARG, ""},
        {"too long", folder.path() + "/" + std::string(600, 'n') + ".db", NRX_E_BAD_ARG, ""},
        {"not a store", notStore, NRX_E_STORE_REFUSED, ""},
        {"new file, trailing slash dropped", fresh + "/", 0, fresh},
        {"existing store", existing, 0, existing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NRXC_RegistUsrDB(handle, c.path.c_str()), c.result);
        if (!c.storeAt.empty()) {
            EXPECT_EQ(Tables(c.storeAt), kStoreTables);
        }
    }
    std::ifstream text(notStore);
    std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not a database");
    // The store of the session now works on the existing file, its row intact.
    bool exists = false;
    ASSERT_TRUE(handle->store->Query(&CSqlConnect::SegmentInfoExist, 1, "seg-kept", &exists));
    EXPECT_TRUE(exists);
}

// What is no regular file, at the store's path or at a companion's, is refused at once and
// left as it was: SQLite would otherwise write through a link or fail on it with a bad
// argument's code. So is a user's file linked in under such a name, which SQLite would
// write its index or log into.
TEST_F(KitApiTest, RegistUsrDBRefusesWhatIsNoRegularFile) {
    ASSERT_EQ(ActiveApp(), 0);
    for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
        for (const nrx::test::OccupantCase& occupant : nrx::test::AllOccupants()) {
            SCOPED_TRACE(std::string(occupant.name) + " at the store" + companion);
            nrx::test::TempDir folder;
            const std::string store = folder.path() + "/file_record.db";
            const std::string taken = store + companion;
            ASSERT_TRUE(nrx::test::PlaceOccupant(taken, occupant.what));
            nrx::test::FifoRescue rescue({taken, taken + ".fifo"}, std::chrono::seconds(10));
            EXPECT_EQ(NRXC_RegistUsrDB(handle, store.c_str()), NRX_E_STORE_REFUSED);
            EXPECT_FALSE(rescue.rescued());
            EXPECT_TRUE(nrx::test::IsOccupant(taken, occupant.what));
        }
        SCOPED_TRACE(std::string("the user's file linked in at the store") + companion);
        nrx::test::TempDir folder;
        const std::string theirs = folder.path() + "/theirs.txt";
        const std::string text(40000, 'u');
        ASSERT_TRUE(nrx::test::WriteFileBytes(theirs, text));
        const std::string store = folder.path() + "/file_record.db";
        ASSERT_EQ(link(theirs.c_str(), (store + companion).c_str()), 0);
        EXPECT_EQ(NRXC_RegistUsrDB(handle, store.c_str()), NRX_E_STORE_REFUSED);
        EXPECT_EQ(nrx::test::ReadFileBytes(theirs), text);
    }
}

struct KitTlsTest : KitApiTest {
    KitTlsTest() : KitApiTest(nrx::test::DevServerConfig{{}, true, true, {}, {}}) {}
};

TEST_F(KitTlsTest, TheHandlesTlsOptionsReachTheSession) {
    const std::string ca = nrx::test::TestCaFile();
    struct {
        const char* what;
        bool withTestCa;
        int verify;
        int result;
    } cases[] = {
        {"test CA", true, 1, 0},
        {"system CAs only", false, 1, 1060},
        {"verification off", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.withTestCa ? ca : "";
        ASSERT_EQ(
            NRXC_SetOpt(handle, NRXOPT_TLS_CA_FILE, file.c_str(), static_cast<int>(file.size())),
            0);
        ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_TLS_VERIFY, &c.verify, sizeof c.verify), 0);
        EXPECT_EQ(ActiveApp(), c.result);
    }
}

// A server that keeps its connections and answers nothing (stopped): the requests in flight
// come back at once when the caller cancels them, later ones fail without going out, and the
// session ends without waiting for the server; once let go again, requests work.
TEST_F(KitApiTest, CancelledRequestsAndASessionsEndNeverWaitForASilentServer) {
    // Requests that would wait out the silence for a minute, so that only a wait for it fails
    // the limits below and a busy machine does not.
    handle->restRequestTimeout = 60;
    ASSERT_EQ(ActiveApp(), 0);
    // Whatever fails below, the server goes on for the fixture's end.
    struct GoOn {
        nrx::test::DevServerProcess& server;
        ~GoOn() { server.Signal(SIGCONT); }
    } goOn{server};
    const auto createPackage = [&] {
        std::vector<FileEntity_t> files(1);
        std::memset(files.data(), 0, sizeof(FileEntity_t));
        std::snprintf(files[0].name, sizeof files[0].name, "f");
        std::snprintf(files[0].path, sizeof files[0].path, "/");
        PackageStat_t out;
        return NRXC_CreatePackage(handle, "project-1", "t", "n", nullptr, 0, files.data(), 1, &out);
    };
    const int cancelled = NRX_E_CANCELLED;
    const auto took = [](const std::function<int()>& call, int* rc) {
        const auto start = std::chrono::steady_clock::now();
        *rc = call();
        return std::chrono::steady_clock::now() - start;
    };

    server.Signal(SIGSTOP);
    // A package request, and a transfer's build asking for the file's record.
    const std::function<int()> calls[] = {createPackage,
                                          [&] { return NRXC_SendFile(handle, "file-1", 0); }};
    std::vector<std::future<std::pair<int, std::chrono::steady_clock::duration>>> inFlight;
    for (const auto& call : calls) {
        inFlight.push_back(std::async(std::launch::async, [&] {
            int rc = 0;
            const auto time = took(call, &rc);
            return std::make_pair(rc, time);
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int on = 1;
    ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_CANCEL_REQUESTS, &on, sizeof on), 0);
    for (auto& call : inFlight) {
        const auto [rc, time] = call.get();
        EXPECT_EQ(rc, cancelled);
        EXPECT_LT(time, nrx::test::kStuckLimit);
    }
    int later = 0;
    took(createPackage, &later);
    EXPECT_EQ(later, cancelled);

    // The session's end still asks the server, for a bounded time.
    const int off = 0;
    ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_CANCEL_REQUESTS, &off, sizeof off), 0);
    int closed = -1;
    EXPECT_LT(took([&] { return NRXC_CloseActiveApp(handle); }, &closed), nrx::test::kStuckLimit);
    EXPECT_EQ(closed, 0);

    server.Signal(SIGCONT);
    Since();
    ASSERT_EQ(ActiveApp(), 0);
    EXPECT_EQ(createPackage(), 0);
}

// Session activation and close, the active key, kit events and the network handling, over
// the fake kit with a hand-moved clock.
#include "CoreFixture.h"
#include "DevServerProcess.h"
#include "DispatchTestKit.h"
#include "FakeSessionHost.h"
#include "ManualClock.h"
#include "NorixCoreProbe.h"
#include "PathOccupant.h"
#include "StuckLimits.h"
#include "TestTls.h"

#include "base/StoredFile.h"
#include "core/ClientIdentity.h"
#include "core/IOContext.h"
#include "core/StopRules.h"
#include "core/WebPageEvents.h"
#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

// Drives NorixCore and its UserSession through sign-in, sign-out, kit events and re-registration,
// with FakeKit recording the kit's calls and answering them by script. A test signs in through
// activate, which leaves the version, the active key and the task number in the fixture, and then
// reads the session's parts or sends events in with raise. Time comes from the fixture's clock,
// which the dispatcher threads also move, so a test that needs exact seconds first ends them with
// stopDispatchThreads. The outage flag is static on NorixCore, so a test that sets it changes it
// for whatever core comes next in the process.
constexpr qint64 kStartMs = 1700000000000;
const char* const kUser = "u42";

// lstat describes the entry itself, so a link is not mistaken for the folder it leads to. The mask
// keeps the permission, sticky and set-id bits; a missing entry gives -1, which no real mode
// equals.
int modeOf(const QString& path) {
    struct stat info;
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : -1;
}

// Keeps the recorded calls that open, set up or close a session, in the order they were made, so a
// test can compare a whole sequence without being upset by other kit calls.
std::vector<std::string> kitSessionCalls() {
    static const std::set<std::string> session = {
        "NRXC_Open",           "NRXC_SetServerInfo",
        "NRXC_ActiveApp",      "NRXC_GetOpt",
        "NRXC_SetOpt",         "NRXC_RegistUsrDB",
        "NRXC_SetIOCallbacks", "NRXC_RegistNotifier",
        "NRXC_CloseActiveApp", "NRXC_CloseActiveAppWithin"};
    // The close's cancellation of the kit's requests in flight is no step of the session.
    const std::string cancel = std::to_string(NRXOPT_CANCEL_REQUESTS);
    std::vector<std::string> names;
    for (const KitCall& call : FakeKit::calls()) {
        // Recorded arguments are text, and the first one of NRXC_SetOpt is the option's number, so
        // the cancel option is compared as a string.
        const bool cancels = call.function == "NRXC_SetOpt" && call.args[0] == cancel;
        if (session.count(call.function) && !cancels) names.push_back(call.function);
    }
    return names;
}

// Runs the GUI thread's events until done holds, at most 20 seconds.
bool processUntil(const std::function<bool()>& done) {
    // A plain sleep would hold up the network replies and queued slots of this thread, and done
    // might then never come true. A false answer means the time ran out, so callers assert on it.
    return QTest::qWaitFor(done, 20000);
}

class SessionTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The kit's answer when activation asks who signed in. The user's folders are named by it,
        // so it has to match the kUser that userFolder and tempFolder use.
        FakeKit::setOptionText(NRXOPT_USER_ID, kUser);
    }

    // On the core or on a session made alone.
    template <typename Session>
    int activate(Session& core, const QString& token = "TOKEN", int force = 0, int port = 8443) {
        // Emptied first, so that values of an earlier sign-in cannot pass for results of this one
        // when ActiveApp is refused or fails.
        appVersion.clear();
        activeKey.clear();
        taskNumber = 0;
        // The last three arguments are filled by the call. A force of 1 lets a different token
        // replace the open session; with 0 such a call is refused.
        return core.ActiveApp(1, domain, port, token, force, 0, appVersion, activeKey, taskNumber);
    }
    static QString userFolder() { return appData() + "/" + kUser; }
    // Lies under the cache location and not in userFolder, so removing appData does not clear it:
    // tests that need a clean start remove both.
    static QString tempFolder() {
        return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/temp/" + kUser;
    }
    static void raise(int event, const QString& fileId, int code) {
        // Takes the way a real event takes, through the callback that activation registered, so it
        // needs an open session to have an effect. P1 is the project and K1 the package, as the
        // package signal shows.
        FakeKit::raiseEvent(event, FakeKit::eventInfo("P1", "K1", fileId.toStdString(), code));
    }
    // The dispatchers' idle pauses move the hand-moved clock on; with their threads ended
    // it stands still, so the watchdog sees only the time a test gives it.
    static void stopDispatchThreads(UserSession& session) {
        // The casts give both pointers one type, which the braced list needs. The session must be
        // open, as its parts are null otherwise.
        for (NorixDispatch* dispatch : {static_cast<NorixDispatch*>(session.Parts().upload),
                                        static_cast<NorixDispatch*>(session.Parts().download)}) {
            dispatch->StopThread();
            // The deadline runs on real time, not on the hand-moved clock, so a thread that does
            // not end fails the test after a minute.
            EXPECT_TRUE(dispatch->WaitWithin(QDeadlineTimer(std::chrono::minutes(1))));
        }
    }
    // The key formed at or after startMs: the dispatchers' pauses move the hand-moved clock.
    QString keyAt(qint64 startMs, const QString& token) const {
        // A key is the whole seconds of its sign-in followed by the token. For kStartMs and TOKEN
        // that is 1700000000TOKEN: 15 characters less the token's 5 leave the 10 digits.
        const QString seconds = activeKey.left(activeKey.size() - token.size());
        // Text that is no number converts to 0, which lies before startMs and so fails the range
        // check below.
        const qint64 at = seconds.toLongLong();
        // The lower bound is the time the test noted before signing in, the upper bound the clock
        // now. An exact match would fail whenever a dispatcher's pause carried the clock into the
        // next second.
        const bool inRange = at >= startMs / 1000 && at <= clock.epochSeconds();
        // The expected key is rebuilt from the number, so stray characters in activeKey make the
        // comparison fail. When the key does not fit, the text returned equals no key and names
        // the token in the failure message.
        return inRange && activeKey.endsWith(token) && !seconds.startsWith('0')
                   ? QString::number(at) + token
                   : "<not a key of " + token + ">";
    }
    static RealTimeFile fileOf(NorixDispatch* dispatch, const QString& fileId) {
        RealTimeFile file;
        // A starting value, so that a file the dispatcher does not fill in reads as -1 and not as
        // whatever was in memory.
        file.fileState = -1;
        dispatch->GetRealTimeFile(fileId, file);
        return file;
    }

    nrx::test::ManualClock clock{kStartMs};
    // Declared after clock because it is built from it: members are made in this order and
    // destroyed in reverse. Both exist before SetUp runs and before a test makes its core.
    nrx::test::ScopedClock scoped{clock};
    QString domain = "127.0.0.1";  // of the server that activate signs in to
    QString appVersion, activeKey;
    int taskNumber = 0;
};

TEST_F(SessionTest, ActivationCallsTheKitInOrderAndOpensTheSession) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    QString announced;
    QObject::connect(&core, &NorixCore::sig_usrActiveApp, [&](QString user) { announced = user; });
    // Forgets what making the core called in the kit, so the sequence compared below starts with
    // the sign-in. The user id is then given again, as activation asks for it.
    FakeKit::reset();
    FakeKit::setOptionText(NRXOPT_USER_ID, kUser);
    domain = "server.example";

    ASSERT_EQ(activate(core), 0);
    EXPECT_EQ(activeKey, keyAt(kStartMs, "TOKEN"));
    EXPECT_EQ(appVersion, "1.0.13");
    EXPECT_EQ(announced, kUser);
    EXPECT_TRUE(core.IsActive());
    EXPECT_EQ(core.CheckSession(), 0);

    std::vector<std::string> expected = {"NRXC_Open", "NRXC_SetServerInfo", "NRXC_ActiveApp",
                                         "NRXC_GetOpt"};
    // Eight options are set in one run; which ones and in what order is checked further down from
    // their numbers.
    expected.insert(expected.end(), 8, "NRXC_SetOpt");
    // NRXC_SetIOCallbacks stands twice because sending and receiving have a table each. The
    // notifier comes last, when the stores and tables that an event may lead to are already
    // registered.
    expected.insert(expected.end(), {"NRXC_RegistUsrDB", "NRXC_SetIOCallbacks",
                                     "NRXC_SetIOCallbacks", "NRXC_RegistNotifier"});
    EXPECT_EQ(kitSessionCalls(), expected);
    // The handle opens on an address that needs no lookup; the server's name is looked up
    // where a cancel can end it.
    EXPECT_EQ(FakeKit::callsTo("NRXC_Open")[0].args,
              (std::vector<std::string>{"1", "127.0.0.1", "8443"}));
    EXPECT_EQ(FakeKit::callsTo("NRXC_SetServerInfo")[0].args,
              (std::vector<std::string>{"1", "server.example", "8443"}));

    // Argument 0 is the token given to ActiveApp and argument 5 the key the core was built with,
    // so swapping the two would show here.
    const std::vector<std::string> registration = FakeKit::callsTo("NRXC_ActiveApp")[0].args;
    EXPECT_EQ(registration[0], "TOKEN");
    EXPECT_EQ(registration[5], "KEY");
    EXPECT_EQ(registration[8], "0");
    std::vector<std::string> options;
    for (const KitCall& call : FakeKit::callsTo("NRXC_SetOpt")) options.push_back(call.args[0]);
    EXPECT_EQ(options, (std::vector<std::string>{"33554434", "33554435", "33554436", "33554437",
                                                 "33554439", "33554448", "33554433", "33554432"}));
    // The log is named for the day on the clock: kStartMs, 1700000000 seconds after the epoch,
    // falls on the day in this name.
    const QString kitLog = userFolder() + "/logs/2023-11-14.log";
    // Index 6 is the seventh option set, 33554433 in the list above; its value is the path of the
    // log.
    EXPECT_EQ(FakeKit::callsTo("NRXC_SetOpt")[6].args[1], kitLog.toStdString());
    EXPECT_EQ(FakeKit::callsTo("NRXC_RegistUsrDB")[0].args[0],
              (userFolder() + "/data/4/file_record.db").toStdString());
    EXPECT_EQ(FakeKit::callsTo("NRXC_SetIOCallbacks")[0].args[0], "0");
    EXPECT_EQ(FakeKit::callsTo("NRXC_SetIOCallbacks")[1].args[0], "1");
    ASSERT_NE(FakeKit::ioHandler(0), nullptr);
    // Table 0 must hold the sending functions and table 1 the receiving ones.
    EXPECT_EQ(FakeKit::ioHandler(0)->open, IO_Open_Send);
    EXPECT_EQ(FakeKit::ioHandler(1)->open, IO_Open_Receive);
    // The kit hands this pointer back to the callbacks. It is the session's own context, so it is
    // good no longer than the session that made it.
    EXPECT_EQ(FakeKit::ioHandler(1)->user, session.Parts().io);

    EXPECT_EQ(session.TempDir(), tempFolder());
    EXPECT_EQ(modeOf(tempFolder()), 0700);
    // The parent has to be private as well: with an open parent, other users could see or replace
    // the folder inside it, whatever its own mode.
    EXPECT_EQ(modeOf(QFileInfo(tempFolder()).path()), 0700);
    EXPECT_TRUE(QFileInfo(userFolder() + "/data/4/task_record.db").isFile());
    EXPECT_TRUE(QFileInfo(userFolder() + "/logs").isDir());
}

TEST_F(SessionTest, TheActiveKeyAuthenticatesUntilTheNextActivationReplacesIt) {
    NorixCore core("KEY", 1);
    // No sign-in has formed a key yet, so whatever is offered is refused with 9.
    EXPECT_EQ(core.Authentication(""), 9);
    EXPECT_EQ(core.Authentication("anything"), 9);
    ASSERT_EQ(activate(core), 0);
    const QString first = activeKey;
    EXPECT_EQ(first, keyAt(kStartMs, "TOKEN"));
    EXPECT_EQ(core.Authentication(first), 0);
    // Near misses: one character short, one space too many, and another case. The lower-case one
    // differs because the token is in capitals; the digits are the same.
    for (const QString& wrong : {first.chopped(1), first + " ", first.toLower(), QString()}) {
        EXPECT_EQ(core.Authentication(wrong), 9) << wrong.toStdString();
    }
    EXPECT_EQ(core.CloseActiveApp(0), 0);
    // The key outlives its session: after the close it still authenticates, while CheckSession
    // already answers 1. The next sign-in is what ends it.
    EXPECT_EQ(core.Authentication(first), 0);
    EXPECT_EQ(core.CheckSession(), 1);
    // Moves the seconds on, so that the second key would differ from the first even with the same
    // token.
    clock.advanceMs(5000);
    const qint64 second = clock.epochMs();
    ASSERT_EQ(activate(core, "NEXT"), 0);
    EXPECT_EQ(activeKey, keyAt(second, "NEXT"));
    EXPECT_EQ(core.Authentication(first), 9);
}

TEST_F(SessionTest, AFailureAtEachStepLeavesNothingBehind) {
    const struct {
        const char* name;
        // Run after the kit is reset and the core is made, just before the sign-in, so the fault
        // is the one thing that differs from a working activation.
        std::function<void()> inject;
        // The code activate must return. The value -1 belongs to the notifier row alone, and the
        // checks below use it to tell that row from the others.
        int expected;
    } cases[] = {
        {"registration", [] { FakeKit::setResult("NRXC_ActiveApp", 1007); }, 1007},
        {"user id", [] { FakeKit::setOptionText(NRXOPT_USER_ID, "../x"); }, 1},
        {"option",
         [] {
             // Refuses this one option and accepts the others, so the sign-in has passed
             // registration and the user id when it fails.
             FakeKit::setScript("NRXC_SetOpt", [](const KitCall& call) {
                 return call.args[0] == std::to_string(NRXOPT_DIGEST_METHOD) ? 1 : 0;
             });
         },
         1},
        {"log file",
         [] {
             // Again a single refused option, the log level, so that a failure while the log is
             // being set up is undone too.
             FakeKit::setScript("NRXC_SetOpt", [](const KitCall& call) {
                 return call.args[0] == std::to_string(NRXOPT_LOG_LEVEL) ? 1 : 0;
             });
         },
         1},
        {"store", [] { FakeKit::setResult("NRXC_RegistUsrDB", 2); }, 2},
        {"receive table",
         [] {
             // The sending table is accepted and the receiving one refused, so the undo starts
             // with one table already registered.
             FakeKit::setScript("NRXC_SetIOCallbacks",
                                [](const KitCall& call) { return call.args[0] == "1" ? 1 : 0; });
         },
         1},
        {"notifier", [] { FakeKit::setResult("NRXC_RegistNotifier", -1); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders of the row before go first, those in the cache location too; whatever exists
        // after the sign-in was then made by this attempt.
        QDir(appData()).removeRecursively();
        QDir(QFileInfo(tempFolder()).path()).removeRecursively();
        // Clears the calls and the faults of the row before; without it, one refusal would carry
        // over and hide the next.
        FakeKit::reset();
        FakeKit::setOptionText(NRXOPT_USER_ID, kUser);
        NorixCore core("KEY", 1);
        UserSession& session = core.Session();
        c.inject();
        EXPECT_EQ(activate(core), c.expected);
        EXPECT_FALSE(core.IsActive());
        EXPECT_EQ(core.CheckSession(), 1);
        EXPECT_EQ(session.Parts().dao, nullptr);
        EXPECT_EQ(session.Parts().upload, nullptr);
        EXPECT_EQ(session.Parts().download, nullptr);
        EXPECT_EQ(session.Parts().io, nullptr);
        // A refused notifier comes after the session was opened: its close keeps the
        // user's stores, as every close does.
        EXPECT_EQ(QFileInfo::exists(userFolder()), c.expected == -1);
        EXPECT_FALSE(QFileInfo::exists(tempFolder()));
        // The kit's session was never opened or has been ended again.
        const std::vector<std::string> calls = kitSessionCalls();
        // Options are set after registration and the user id, so a recorded NRXC_SetOpt shows that
        // the attempt got past both. The first two rows stop earlier and are not held to a last
        // call. The check also ensures that calls is not empty when back() is read.
        const bool registered = std::count(calls.begin(), calls.end(), "NRXC_SetOpt") > 0;
        if (registered) {
            // An undone attempt ends the kit's session; a session's close, within its time.
            EXPECT_EQ(calls.back(),
                      c.expected == -1 ? "NRXC_CloseActiveAppWithin" : "NRXC_CloseActiveApp");
        }
    }
}

// A link or a file in the temporary folder's place (or its parent's) is moved aside, never
// followed; a private folder is made and the user hears of it once.
TEST_F(SessionTest, WhatHoldsTheTemporaryFolderPlaceIsSetAsideAndTheUserTold) {
    // Where the links point. It starts empty, so anything found in it later was written through a
    // link.
    QTemporaryDir elsewhere;
    const QString parent = QFileInfo(tempFolder()).path();
    const struct {
        const char* name;
        // What is occupied: the user's own temporary folder, or the temp folder above it that the
        // user's folder is made in.
        QString place;
        bool asLink;
    } cases[] = {
        {"link", tempFolder(), true},
        {"file", tempFolder(), false},
        {"parent a link", parent, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first call clears a folder left by the row before; the second takes away a link or a
        // file standing there. Either may find nothing to do, so the results are not checked.
        QDir(parent).removeRecursively();
        QFile::remove(parent);
        // The entry needs a folder to stand in. For the first two rows this makes temp, for the
        // last one the cache folder above it.
        QDir().mkpath(QFileInfo(c.place).path());
        if (c.asLink) {
            ASSERT_TRUE(QFile::link(elsewhere.path(), c.place));
        } else {
            QFile file(c.place);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        NorixCore core("KEY", 1);
        EXPECT_EQ(activate(core), 0);
        EXPECT_EQ(modeOf(tempFolder()), 0700);
        // isDir follows links, so a link to a folder would pass it; the second test is what proves
        // that a real folder was made.
        EXPECT_TRUE(QFileInfo(tempFolder()).isDir() && !QFileInfo(tempFolder()).isSymLink());
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty()) << "the link was not followed";
        const QList<SetAsideFile> told = core.TakeSetAsideFiles();
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0].path, c.place);
        // The entry itself must have been moved: a link stays a link under its new name, and a
        // plain file stays a file.
        EXPECT_TRUE(QFileInfo(told[0].movedTo).isSymLink() == c.asLink);
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        // Removed by name, since clearing parent at the start of the next row need not reach the
        // place it was moved to.
        QFile::remove(told[0].movedTo);
    }
}

// A task store that is no sound SQLite file is set aside whole under a dated name, a fresh one
// records the session's tasks, and the user hears of it once; a sound store stays.
TEST_F(SessionTest, ADamagedTaskStoreIsSetAsideAndAFreshOneOpens) {
    const QString storeFolder = userFolder() + "/data/4";
    const QString taskDb = storeFolder + "/task_record.db";
    QByteArray sound;
    {
        QDir().mkpath(storeFolder);
        // The inner scope closes the store before its bytes are read below, so the copy is that of
        // a finished file.
        NorixDao dao(taskDb, storeFolder + "/file_record.db");
        // InsertDispatchTask is given a bare pointer and the task stays the test's own, so the
        // holder frees it with destroy_task. It is declared after dao and therefore goes first.
        const std::unique_ptr<DispatchTask, void (*)(DispatchTask*)> old(NewTestTask("OLD", 0, 3),
                                                                         destroy_task);
        ASSERT_TRUE(dao.InsertDispatchTask(old.get()));
    }
    {
        QFile file(taskDb);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        sound = file.readAll();
    }
    // The overwritten stretch runs from byte 4096 to 8191. A smaller store would be made longer by
    // the loop instead of being damaged inside.
    ASSERT_GT(sound.size(), 8192);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(35);
    QByteArray garbage(8192, '\0');
    for (char& byte : garbage) byte = static_cast<char>(random());
    QByteArray badPage = sound;
    // The first 4096 bytes stay as they were, with SQLite's file header in them. The file still
    // looks like a database from its start, and the damage shows when its contents are examined.
    for (int i = 4096; i < 8192; ++i) badPage[i] = static_cast<char>(random());

    // The halved and the overwritten stores keep a good header, so looking at the first bytes does
    // not find them. SQLite itself takes an empty file for a new database, yet here it counts as
    // damaged. The sound store guards against setting too much aside.
    const struct {
        const char* name;
        QByteArray bytes;
        bool damaged;
    } cases[] = {
        {"random bytes", garbage, true},
        {"cut in half", sound.left(sound.size() / 2), true},
        {"a page overwritten", badPage, true},
        {"empty", QByteArray(), true},
        {"sound", sound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes along the set-aside copies and the SQLite companions of the row before; a leftover
        // journal could otherwise be applied to the new file.
        QDir(storeFolder).removeRecursively();
        QDir().mkpath(storeFolder);
        {
            // The file is closed at the end of this scope, so its bytes are written out before the
            // session opens it.
            QFile file(taskDb);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        }
        NorixCore core("KEY", 1);
        UserSession& session = core.Session();
        int announced = 0;
        // Connected without a receiver, the lambda runs at once in the thread that emits, so the
        // count is complete when activate returns.
        QObject::connect(&core, &NorixCore::sig_storedFileSetAside, [&] { ++announced; });
        ASSERT_EQ(activate(core), 0);
        const QList<SetAsideFile> told = core.TakeSetAsideFiles();
        EXPECT_TRUE(core.TakeSetAsideFiles().isEmpty()) << "told once";
        if (c.damaged) {
            ASSERT_EQ(told.size(), 1);
            EXPECT_EQ(announced, 1);
            EXPECT_EQ(told[0].path, taskDb);
            EXPECT_TRUE(told[0].movedTo.startsWith(taskDb + ".damaged-"))
                << told[0].movedTo.toStdString();
            QFile aside(told[0].movedTo);
            ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
            // Byte for byte the same: the damaged store is moved whole, and checking it must not
            // have repaired or changed it first.
            EXPECT_EQ(aside.readAll(), c.bytes);
        } else {
            EXPECT_TRUE(told.isEmpty());
            EXPECT_EQ(announced, 0);
            // The task written before the sign-in is still there, which shows that the sound store
            // was opened and not replaced by an empty one.
            EXPECT_TRUE(session.Parts().dao->HasDispatchTask("OLD"));
        }
        // Holds for damaged and sound stores alike: after the sign-in, new tasks can be recorded.
        EXPECT_TRUE(session.Parts().dao->CanRecordTask());
        const std::unique_ptr<DispatchTask, void (*)(DispatchTask*)> added(NewTestTask("NEW", 0, 1),
                                                                           destroy_task);
        EXPECT_TRUE(session.Parts().dao->InsertDispatchTask(added.get()));
        EXPECT_TRUE(session.Parts().dao->HasDispatchTask("NEW"));
        EXPECT_EQ(core.CloseActiveApp(0), 0);
    }
}

// Something other than a file where the task store or one of SQLite's companions is kept (a
// FIFO that nobody writes, a folder, a link) is set aside under a dated name before the
// driver opens anything, the user hears of each, and a fresh store records the session's
// tasks: nothing waits, and no upload is refused.
TEST_F(SessionTest, SomethingElseInTheTaskStoresPlaceIsSetAsideAndAFreshOneOpens) {
    const QString storeFolder = userFolder() + "/data/4";
    const QString taskDb = storeFolder + "/task_record.db";
    // The store itself, its rollback journal and its write-ahead log. SQLite finds the last two by
    // these endings beside the database, so a stray entry there can stop it as well.
    for (const char* suffix : {"", "-journal", "-wal"}) {
        for (const auto& occupant : nrx::test::AllOccupants()) {
            const QString at = taskDb + suffix;
            SCOPED_TRACE(at.toStdString() + ": " + occupant.name);
            QDir(storeFolder).removeRecursively();
            QDir().mkpath(storeFolder);
            ASSERT_TRUE(nrx::test::PlaceOccupant(at.toStdString(), occupant.what));
            // A plain open of a FIFO for reading waits for a writer, so a session that opened this
            // one would hang. The rescue is given 10 seconds, and rescued() must still be false at
            // the end of the round.
            nrx::test::FifoRescue rescue({at.toStdString()}, std::chrono::seconds(10));
            NorixCore core("KEY", 1);
            UserSession& session = core.Session();
            ASSERT_EQ(activate(core), 0);
            const QList<SetAsideFile> told = core.TakeSetAsideFiles();
            // One entry told and no more: the occupied path is moved, and the other two names are
            // not reported with it.
            ASSERT_EQ(told.size(), 1);
            EXPECT_EQ(told[0].path, at);
            EXPECT_EQ(told[0].why, SetAsideFile::Why::NotAFile);
            EXPECT_TRUE(told[0].movedTo.startsWith(at + ".damaged-"))
                << told[0].movedTo.toStdString();
            // Still the same kind of entry under its new name, so it was renamed and not opened,
            // copied or made anew.
            EXPECT_TRUE(nrx::test::IsOccupant(told[0].movedTo.toStdString(), occupant.what));
            EXPECT_TRUE(session.Parts().dao->CanRecordTask());
            const std::unique_ptr<DispatchTask, void (*)(DispatchTask*)> added(
                NewTestTask("NEW", 0, 1), destroy_task);
            EXPECT_TRUE(session.Parts().dao->InsertDispatchTask(added.get()));
            EXPECT_TRUE(session.Parts().dao->HasDispatchTask("NEW"));
            EXPECT_EQ(core.CloseActiveApp(0), 0);
            EXPECT_FALSE(rescue.rescued());
        }
    }
}

// The kit opens its log by name and refuses whatever else stands there (leaving it in place):
// what is in the way is set aside under a dated name and told, as every other file the program
// keeps, and the sign-in goes on.
TEST_F(SessionTest, SomethingElseInTheKitLogsPlaceIsSetAsideAndTold) {
    const QString logs = userFolder() + "/logs";
    // Named for the day of kStartMs, as in the activation test; an occupant under any other name
    // would not be in the log's way.
    const QString kitLog = logs + "/2023-11-14.log";
    for (const auto& occupant : nrx::test::AllOccupants()) {
        SCOPED_TRACE(occupant.name);
        QDir(logs).removeRecursively();
        QDir().mkpath(logs);
        ASSERT_TRUE(nrx::test::PlaceOccupant(kitLog.toStdString(), occupant.what));
        // As with the stores, a session that opened the FIFO to look at it would hang; rescued()
        // below shows that none had to be freed.
        nrx::test::FifoRescue rescue({kitLog.toStdString()}, std::chrono::seconds(10));
        NorixCore core("KEY", 1);
        ASSERT_EQ(activate(core), 0);
        const QList<SetAsideFile> told = core.TakeSetAsideFiles();
        // The two stores are in order here, so the log's occupant is the one entry told.
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0].path, kitLog);
        EXPECT_EQ(told[0].why, SetAsideFile::Why::NotAFile);
        EXPECT_TRUE(told[0].movedTo.startsWith(kitLog + ".damaged-"))
            << told[0].movedTo.toStdString();
        EXPECT_TRUE(nrx::test::IsOccupant(told[0].movedTo.toStdString(), occupant.what));
        EXPECT_FALSE(QFileInfo::exists(kitLog)) << "the log's name is free for the kit";
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        EXPECT_FALSE(rescue.rescued());
    }
}

// The kit refuses its transfer store, and leaves it in place, while something other than a
// regular file stands at it or at a companion, or it is no SQLite database. What is in the way,
// or else the store, is set aside under a dated name and told, and the kit asked once more: the
// sign-in goes on. A store refused again ends the sign-in with the kit's code.
TEST_F(SessionTest, AStoreTheKitRefusesIsSetAsideAndRegisteredOnceMore) {
    using nrx::test::Occupant;
    const QString storeFolder = userFolder() + "/data/4";
    const QString fileDb = storeFolder + "/file_record.db";
    // One repeated byte, so the file cannot begin with the text that marks an SQLite database.
    const QByteArray garbage(4096, '\x5a');
    // Stands in for the kit's check of its store. A missing file is accepted, since the open
    // fails, and so is an empty one, since its size is 0; a file with other contents must start
    // with the SQLite header. The casts give both returns the type int, which the lambda needs.
    const auto refuseAsTheKit = [](const KitCall& call) {
        const QString store = QString::fromStdString(call.args[0]);
        // Asked before the file is opened: opening a FIFO here would block the test itself.
        if (!StorePathsInTheWay(store).isEmpty()) return int(NRX_E_STORE_REFUSED);
        QFile file(store);
        const bool noDatabase = file.open(QIODevice::ReadOnly) && file.size() > 0 &&
                                !file.read(16).startsWith("SQLite format 3");
        return noDatabase ? int(NRX_E_STORE_REFUSED) : 0;
    };
    const struct {
        const char* name;
        // Where the entry is put, which is also the path the user must be told of: the store, or
        // the companion that is in its way.
        QString at;
        std::optional<Occupant> occupant;  // else the garbage as a regular file
    } cases[] = {
        {"a FIFO at the store", fileDb, Occupant::Fifo},
        {"a link to a FIFO at the store", fileDb, Occupant::LinkToFifo},
        {"a folder at its journal", fileDb + "-journal", Occupant::Folder},
        {"a link to nowhere at its write-ahead log", fileDb + "-wal", Occupant::DanglingLink},
        {"no SQLite database", fileDb, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(storeFolder).removeRecursively();
        QDir().mkpath(storeFolder);
        if (c.occupant) {
            ASSERT_TRUE(nrx::test::PlaceOccupant(c.at.toStdString(), *c.occupant));
        } else {
            QFile file(c.at);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(garbage);
        }
        nrx::test::FifoRescue rescue({c.at.toStdString()}, std::chrono::seconds(10));
        // The count of two calls below is to be that of this row alone.
        FakeKit::forgetCalls();
        FakeKit::setScript("NRXC_RegistUsrDB", refuseAsTheKit);
        NorixCore core("KEY", 1);
        ASSERT_EQ(activate(core), 0);
        // The first call finds what is in the way and is refused. Once that has been set aside,
        // the second finds the place free and answers 0.
        EXPECT_EQ(FakeKit::callsTo("NRXC_RegistUsrDB").size(), 2u);
        const QList<SetAsideFile> told = core.TakeSetAsideFiles();
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0].path, c.at);
        // The reason follows the entry: something that is no regular file is NotAFile, while a
        // regular file with the wrong contents is Damaged.
        EXPECT_EQ(told[0].why,
                  c.occupant ? SetAsideFile::Why::NotAFile : SetAsideFile::Why::Damaged);
        EXPECT_TRUE(told[0].movedTo.startsWith(c.at + ".damaged-"))
            << told[0].movedTo.toStdString();
        if (c.occupant) {
            EXPECT_TRUE(nrx::test::IsOccupant(told[0].movedTo.toStdString(), *c.occupant));
        } else {
            QFile aside(told[0].movedTo);
            ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
            EXPECT_EQ(aside.readAll(), garbage);
        }
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        EXPECT_FALSE(rescue.rescued());
    }

    FakeKit::forgetCalls();
    // Refuses whatever stands at the path, so setting something aside cannot help. Two calls and
    // no third show that the kit is asked again a single time before its code is returned.
    FakeKit::setScript("NRXC_RegistUsrDB", [](const KitCall&) { return int(NRX_E_STORE_REFUSED); });
    NorixCore core("KEY", 1);
    EXPECT_EQ(activate(core), NRX_E_STORE_REFUSED);
    EXPECT_EQ(FakeKit::callsTo("NRXC_RegistUsrDB").size(), 2u);
}

// A forced activation asks the server about the new token before it ends the session: a
// token the server refuses leaves the user signed in as before.
TEST_F(SessionTest, ASecondActivationReusesRefusesOrReplacesTheSession) {
    // A forced sign-in puts the new token to the server itself, past the fake kit, so this test
    // runs a real one.
    nrx::test::DevServerConfig config;
    config.tls = true;
    // The last part of each entry is the token that activate sends. JUNK, used below, belongs to
    // neither user.
    config.users = {"demo:demo:TOKEN", "other:other:OTHER"};
    nrx::test::DevServerProcess server(config);
    FakeKit::setOptionText(NRXOPT_TLS_CA_FILE, nrx::test::TestCaFile());
    const int port = server.RestPort();
    NorixCore core("KEY", 1);
    ASSERT_EQ(activate(core, "TOKEN", 0, port), 0);
    const QString first = activeKey;
    // Noted so that the repeated sign-in can be shown to add no registration of its own.
    const size_t registrations = FakeKit::callsTo("NRXC_ActiveApp").size();
    // A key formed now would start with a later second, so an unchanged key proves that the old
    // session was reused and no new one opened.
    clock.advanceMs(1000);
    EXPECT_EQ(activate(core, "TOKEN", 0, port), 0);
    EXPECT_EQ(activeKey, first);
    EXPECT_EQ(FakeKit::callsTo("NRXC_ActiveApp").size(), registrations);

    // A different token without force gets 18 and the session stays as it is.
    EXPECT_EQ(activate(core, "OTHER", 0, port), 18);
    EXPECT_EQ(taskNumber, 0);
    EXPECT_TRUE(core.IsActive());

    // The refusal must come before anything is taken down: the session is still active, its key
    // still authenticates and the kit has not been asked to close.
    EXPECT_GT(activate(core, "JUNK", 1, port), 1000);
    EXPECT_TRUE(core.IsActive());
    EXPECT_EQ(core.Authentication(first), 0);
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CloseActiveAppWithin").empty());

    // Read before the call, as the earliest second the new key may carry.
    const qint64 forced = clock.epochMs();
    EXPECT_EQ(activate(core, "OTHER", 1, port), 0);
    EXPECT_EQ(activeKey, keyAt(forced, "OTHER"));
    // The accepted token does replace the session: the old one is closed once, and a key for OTHER
    // is formed.
    EXPECT_EQ(FakeKit::callsTo("NRXC_CloseActiveAppWithin").size(), 1u);
    // The first activation and the forced one reached the kit.
    EXPECT_EQ(FakeKit::callsTo("NRXC_SetServerInfo").size(), 2u);
}

// A sign-out while a sign-in waits on its server's name (a resolver that answers nothing): the
// cancel it sends ends the lookup as the kit's own would end, so neither waits it out, and the
// next sign-in goes through.
TEST_F(SessionTest, ASignOutEndsASignInThatWaitsOnItsServersName) {
    NorixCore core("KEY", 1);
    const std::string cancel = std::to_string(NRXOPT_CANCEL_REQUESTS);
    // Looks from the back, because the latest setting of the option is the one that holds. The
    // next sign-in must have set it to something other than 1 before its own lookup, or that
    // lookup would be cancelled too.
    const auto cancelled = [&] {
        const std::vector<KitCall> sets = FakeKit::callsTo("NRXC_SetOpt");
        const auto last = std::find_if(sets.rbegin(), sets.rend(),
                                       [&](const KitCall& call) { return call.args[0] == cancel; });
        return last != sets.rend() && last->args[1] == "1";
    };
    // The first lookup waits for the cancel or a minute; a later one resolves at once.
    std::atomic<int> lookups{0};
    // Runs on the thread that signs in, while the test watches lookups from its own, hence the
    // atomic. It blocks as a lookup would and looks every 10 milliseconds whether the cancel has
    // come.
    FakeKit::setScript("NRXC_SetServerInfo", [&](const KitCall&) {
        const bool first = ++lookups == 1;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (first && !cancelled() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Tells the outcomes apart: NRX_E_CANCELLED when the sign-out got through,
        // NRX_E_HOST_UNRESOLVED when the first lookup waited out its minute.
        if (cancelled()) return static_cast<int>(NRX_E_CANCELLED);
        return first ? static_cast<int>(NRX_E_HOST_UNRESOLVED) : 0;
    });
    // The call fills the fixture's activeKey and its other results from the other thread, so the
    // test leaves them alone until get() has returned.
    auto signIn = std::async(std::launch::async, [&] { return activate(core); });
    // A close sent before the lookup has begun would not test the wait at all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lookups > 0; }, 10000));

    const auto start = std::chrono::steady_clock::now();
    // No session is open yet, so the close answers that there is none, though its cancel still
    // reaches the sign-in under way.
    EXPECT_EQ(core.CloseActiveApp(0), CORE_NOT_ACTIVE);
    // Measured on the steady clock: the hand-moved one says nothing about real waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, nrx::test::kStuckLimit);
    EXPECT_EQ(signIn.get(), NRX_E_CANCELLED);
    EXPECT_FALSE(core.IsActive());
    EXPECT_EQ(activate(core), 0);
}

TEST_F(SessionTest, CloseRemovesTheTemporaryFolderOnlyWithoutQueuedUploads) {
    QTemporaryDir outside;
    const QString kept = outside.path() + "/kept.txt";
    // The unnamed QFile creates the empty file and closes it at the end of the statement.
    QFile(kept).open(QIODevice::WriteOnly);

    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    ASSERT_EQ(activate(core), 0);
    DispatchTask* task = NewTestTask("T1", 0, 1);
    // The bare pointer is handed to the dispatcher and not freed here, unlike a task given to
    // InsertDispatchTask.
    ASSERT_EQ(session.Parts().upload->AppendDispatchTask(task), 0);
    QDir().mkpath(tempFolder() + "/zip/inner");
    QFile(tempFolder() + "/zip/inner/a.zip").open(QIODevice::WriteOnly);
    EXPECT_EQ(core.CloseActiveApp(0), 0);
    // A queued upload may still need what was packed into the temporary folder, so the close
    // leaves it.
    EXPECT_TRUE(QFileInfo::exists(tempFolder() + "/zip/inner/a.zip"));

    ASSERT_EQ(activate(core), 0);
    // The queue is read in a new session: the task survived the close and was taken up again at
    // sign-in.
    ASSERT_EQ(session.Parts().upload->TaskQueueSize(), 1);
    // With the last queued upload gone, nothing holds the folder back at the next close.
    session.Parts().upload->RemoveDispatchTask({"T1"});
    QFile readOnly(tempFolder() + "/zip/ro.zip");
    readOnly.open(QIODevice::WriteOnly);
    readOnly.setPermissions(QFileDevice::ReadOwner);
    // Two links lead out of the folder, one to a folder and one to a file. Removal has to take
    // away the links themselves; following either would delete kept.txt, which is checked after
    // the close.
    QFile::link(outside.path(), tempFolder() + "/link");
    QFile::link(kept, tempFolder() + "/zip/file-link");
    // Without write permission on this folder an ordinary user cannot delete a.zip from it, so the
    // removal has to deal with the mode first. Root is not held up by it.
    QFile::setPermissions(tempFolder() + "/zip/inner",
                          QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    EXPECT_EQ(core.CloseActiveApp(19), 0);
    EXPECT_FALSE(QFileInfo::exists(tempFolder()));
    EXPECT_TRUE(QFileInfo::exists(kept));
    // The close with 19 on an open session is what sets this mark. The close after it finds no
    // session and answers 1.
    EXPECT_TRUE(session.UserClosed());
    EXPECT_EQ(core.CloseActiveApp(0), 1);
}

TEST_F(SessionTest, ClosingWithoutASessionChangesNothing) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    // The same code that marks an open session as closed by the user leaves no mark when there is
    // nothing to close, and the kit is not called.
    EXPECT_EQ(core.CloseActiveApp(19), 1);
    EXPECT_FALSE(session.UserClosed());
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CloseActiveAppWithin").empty());
}

TEST(StopRulesTest, EachCodeDirectionAndCountHasItsOutcome) {
    using A = StopRule::Action;
    // Several rows come in pairs on the two sides of a limit: 49 failures and 50, or codes such as
    // 1163 and 1164. A changed bound or a count compared wrongly by one then fails a row. Some
    // codes stand under both directions because the answer differs: -483 is retried for an upload
    // and final for a download.
    const struct {
        NRXDirection direction;
        int code;
        // Failures already counted before this stop. For a counted code, 49 still allows a retry
        // and 50 ends the file; uncounted codes are retried even at 500.
        int failures;
        A action;
    } cases[] = {
        {NRX_UPLOAD, 16, 0, A::RetryUncounted},
        {NRX_UPLOAD, 18, 500, A::RetryUncounted},
        {NRX_DOWNLOAD, 16, 50, A::RetryUncounted},
        {NRX_UPLOAD, 0, 0, A::StopFinal},
        {NRX_UPLOAD, 5, 0, A::RetryCounted},
        {NRX_UPLOAD, 5, 49, A::RetryCounted},
        {NRX_UPLOAD, 5, 50, A::StopFinal},
        {NRX_UPLOAD, 3, 0, A::StopFinal},
        {NRX_UPLOAD, 13, 0, A::StopFinal},
        {NRX_DOWNLOAD, 13, 60, A::RetryUncounted},
        {NRX_UPLOAD, 21, 0, A::StopFinal},
        {NRX_DOWNLOAD, 21, 60, A::RetryAndDisable},
        {NRX_UPLOAD, 19, 0, A::StopFinal},
        {NRX_DOWNLOAD, 19, 0, A::StopFinal},
        {NRX_UPLOAD, -483, 0, A::RetryCounted},
        {NRX_DOWNLOAD, -483, 0, A::StopFinal},
        {NRX_UPLOAD, -496, 0, A::StopFinal},
        {NRX_UPLOAD, -500, 10, A::RetryCounted},
        {NRX_UPLOAD, -401, 0, A::StopFinal},
        {NRX_UPLOAD, -396, 0, A::RetryCounted},
        {NRX_UPLOAD, -399, 0, A::StopFinal},
        {NRX_DOWNLOAD, -484, 0, A::RetryCounted},
        {NRX_UPLOAD, 102, 0, A::RetryCounted},
        {NRX_UPLOAD, 103, 0, A::StopFinal},
        {NRX_UPLOAD, 110, 49, A::RetryCounted},
        {NRX_UPLOAD, 111, 0, A::StopFinal},
        {NRX_UPLOAD, 1028, 0, A::StopFinal},
        {NRX_UPLOAD, 1006, 0, A::RetryCounted},
        {NRX_DOWNLOAD, 1092, 0, A::RetryCounted},
        {NRX_UPLOAD, 1093, 0, A::StopFinal},
        {NRX_UPLOAD, 1163, 0, A::RetryCounted},
        {NRX_UPLOAD, 1164, 0, A::StopFinal},
        {NRX_UPLOAD, 1150, 0, A::RetryCounted},
        {NRX_UPLOAD, 1149, 0, A::StopFinal},
        {NRX_DOWNLOAD, 1247, 49, A::RetryCounted},
        {NRX_DOWNLOAD, 1248, 0, A::StopFinal},
        {NRX_UPLOAD, 2, 0, A::RetryCounted},
        {NRX_UPLOAD, 2, 50, A::StopFinal},
        {NRX_UPLOAD, 99999, 0, A::StopFinal},
        {NRX_UPLOAD, -1, 0, A::StopFinal},
        // A download that cannot be written fails alike until the user makes room.
        {NRX_DOWNLOAD, 29, 0, A::StopFinal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyStop(c.direction, c.code, c.failures).action, c.action)
            << "direction " << c.direction << " code " << c.code << " failures " << c.failures;
    }
    // The two traces differ in their capitals alone, so the whole text is compared for each
    // direction.
    EXPECT_STREQ(ClassifyStop(NRX_UPLOAD, 4, 0).trace,
                 "norixkit error, fileId: %1, errCode: %2, retrying: %3");
    EXPECT_STREQ(ClassifyStop(NRX_DOWNLOAD, 4, 0).trace,
                 "NorixKit error, fileId: %1, errCode: %2, retrying: %3");
}

TEST_F(SessionTest, EventsWithoutASessionAreIgnored) {
    NorixCore core("KEY", 1);
    EventInfo_t info = FakeKit::eventInfo("P", "K", "F", 0);
    // The first two calls are complete and lack nothing but a session; the last two leave out the
    // event info and then the core. Each gets -1 and must not reach through a null pointer.
    EXPECT_EQ(EventCallback(nullptr, NRXEVT_UPLOAD_START, &info, &core), -1);
    EXPECT_EQ(EventCallback(nullptr, NRXEVT_ONLINE, &info, &core), -1);
    EXPECT_EQ(EventCallback(nullptr, NRXEVT_UPLOAD_START, nullptr, &core), -1);
    EXPECT_EQ(EventCallback(nullptr, NRXEVT_UPLOAD_START, &info, nullptr), -1);
}

// A retried file is waiting again; the dispatcher's loop may already have handed it over.
bool Retried(int fileState) {
    return fileState == Waiting || fileState == Submitted;
}

TEST_F(SessionTest, FileEventsMoveFileStatesAndCountRetries) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    core.SetUploadPlan(1, "00:00:00");  // nothing starts by itself
    ASSERT_EQ(activate(core), 0);
    // The second argument chooses upload (0) or download (1), the third is the number of files,
    // which are named T1-f0, T1-f1 and so on.
    ASSERT_EQ(session.Parts().upload->AppendDispatchTask(NewTestTask("T1", 0, 2)), 0);
    ASSERT_EQ(session.Parts().download->AppendDispatchTask(NewTestTask("D1", 1, 1)), 0);
    NorixDispatch* upload = session.Parts().upload;

    raise(NRXEVT_UPLOAD_START, "T1-f0", 0);
    EXPECT_EQ(fileOf(upload, "T1-f0").fileState, Transferring);
    // Code 5 is a counted retry, so the file's count goes to 1. Code 16 below is retried without
    // counting and leaves it there, and the finished transfer sets it back to 0.
    raise(NRXEVT_UPLOAD_STOP, "T1-f0", 5);
    EXPECT_TRUE(Retried(fileOf(upload, "T1-f0").fileState));
    EXPECT_EQ(core.GetFileAbnormalNum("T1-f0"), 1);
    raise(NRXEVT_UPLOAD_STOP, "T1-f0", 16);
    EXPECT_EQ(core.GetFileAbnormalNum("T1-f0"), 1);
    raise(NRXEVT_UPLOAD_SENT, "T1-f0", 0);
    EXPECT_EQ(fileOf(upload, "T1-f0").fileState, Transferred);
    EXPECT_EQ(core.GetFileAbnormalNum("T1-f0"), 0);

    // During an outage every stop is the kit's code 2, retried and counted.
    NorixCore::SetOutNetwork(true);
    // Outside an outage 1028 would stop an upload for good. Taken as code 2 it is retried and
    // counted, so the file goes back to waiting with a count of 1.
    raise(NRXEVT_UPLOAD_STOP, "T1-f1", 1028);
    EXPECT_TRUE(Retried(fileOf(upload, "T1-f1").fileState));
    EXPECT_EQ(core.GetFileAbnormalNum("T1-f1"), 1);
    NorixCore::SetOutNetwork(false);
    // The outage left a count of 1, and 49 more stops bring it to 50. The last of them still finds
    // 49 failures behind it, so it is retried.
    for (int i = 1; i < 50; ++i) raise(NRXEVT_UPLOAD_STOP, "T1-f1", 1006);
    EXPECT_EQ(core.GetFileAbnormalNum("T1-f1"), 50);
    EXPECT_TRUE(Retried(fileOf(upload, "T1-f1").fileState));
    // This stop finds 50 failures behind it and is final. The count is dropped with it, so a later
    // start of the file begins from 0.
    raise(NRXEVT_UPLOAD_STOP, "T1-f1", 1006);
    EXPECT_EQ(fileOf(upload, "T1-f1").fileState, Stopped);
    EXPECT_EQ(core.GetFileAbnormalNum("T1-f1"), 0);

    // A download stopped by 21 is tried again, whatever its count; -483 then ends it, though an
    // upload would retry that code.
    raise(NRXEVT_DOWNLOAD_STOP, "D1-f0", 21);
    EXPECT_TRUE(Retried(fileOf(session.Parts().download, "D1-f0").fileState));
    raise(NRXEVT_DOWNLOAD_STOP, "D1-f0", -483);
    EXPECT_EQ(fileOf(session.Parts().download, "D1-f0").fileState, Stopped);
}

TEST_F(SessionTest, AVerifiedMergedUploadTakesItsMembersAlong) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    core.SetUploadPlan(1, "00:00:00");
    ASSERT_EQ(activate(core), 0);
    DispatchTask* task = NewTestTask("T1", 0, 2);
    // Makes the first file a merged one, whose path is the name its members point to. The second
    // file stays plain for comparison.
    task->files[0]->fileComposition = 4;
    task->files[0]->filePath_Abs = "/tmp/merged.0";
    ASSERT_EQ(session.Parts().upload->AppendDispatchTask(task), 0);
    // The fifth field names the merged file a member was packed into: /a and /c are in merged.0,
    // /b is in merged.1.
    QList<SFile*> members = {new SFile{"/a", "/a", 1, 0100644, "/tmp/merged.0", {}},
                             new SFile{"/b", "/b", 1, 0100644, "/tmp/merged.1", {}},
                             new SFile{"/c", "/c", 1, 0100644, "/tmp/merged.0", {}}};
    // The members are kept twice, as rows in the store and as objects in the context, and a
    // verified upload has to clear both. The context is given the pointers themselves, so the test
    // does not free them.
    ASSERT_TRUE(session.Parts().dao->InsertSmallFile(&members));
    session.Parts().io->AppendMembers(members);

    raise(NRXEVT_UPLOAD_VERIFIED, "T1-f1", 0);  // a plain file touches no member
    EXPECT_EQ(session.Parts().io->MemberCount(), 3);
    raise(NRXEVT_UPLOAD_VERIFIED, "T1-f0", 0);
    // Of three members the two in merged.0 are gone; /b remains because its merged file has not
    // been verified.
    EXPECT_EQ(session.Parts().io->MemberCount(), 1);
    QList<SFile*> stored;
    session.Parts().dao->SearchSmallFile(&stored);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]->combination_fname, "/tmp/merged.1");
    // The search fills the list with objects of its own, which the test has to delete.
    qDeleteAll(stored);
}

TEST_F(SessionTest, ConnectivityAndPackageEventsBecomeSignals) {
    NorixCore core("KEY", 1);
    ASSERT_EQ(activate(core), 0);
    int disconnects = 0;
    QStringList packages;
    QObject::connect(&core, &NorixCore::sig_networkDisconnect, [&] { ++disconnects; });
    QObject::connect(&core, &NorixCore::event_package,
                     [&](QString pkg, QString project, int event, int error) {
                         packages << QString("%1 %2 %3 %4").arg(pkg, project).arg(event).arg(error);
                     });
    // Two offline events in a row give one signal: the change from online to offline is announced,
    // not each report.
    raise(NRXEVT_OFFLINE, "", 1006);
    raise(NRXEVT_OFFLINE, "", 1007);
    EXPECT_TRUE(NorixCore::IsOutNetwork());
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(core.CheckSession(), 13);
    // Ends the outage, so the next offline event is a change again and brings the second signal.
    raise(NRXEVT_ONLINE, "", 0);
    EXPECT_FALSE(NorixCore::IsOutNetwork());
    raise(NRXEVT_OFFLINE, "", 1005);
    EXPECT_EQ(disconnects, 2);
    raise(NRXEVT_ONLINE, "", 0);

    raise(NRXEVT_PKG_NEW, "ignored-file", 0);
    // The signal carries package, project, event number and error; the file id given to raise does
    // not appear in it.
    EXPECT_EQ(packages, QStringList{"K1 P1 512 0"});
    EventInfo_t unknown = FakeKit::eventInfo("", "", "", 0);
    // With a session open this event is answered 0, though its info names nothing; the same
    // callback gives -1 when there is no session.
    EXPECT_EQ(EventCallback(nullptr, 36, &unknown, &core), 0);
}

// The older poll takes the whole event history of the session, once, apart from the
// page's own queue, and never counts as a poll for the watchdog.
TEST_F(SessionTest, GetAliveInfoHandsTheEventHistoryOverOnceWithoutStampingThePoll) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    QList<TaskEvent> history;
    QList<RealTimeTask> tasks;
    // Without a session the poll is refused with 1.
    EXPECT_EQ(core.GetAliveInfo(history, tasks), 1);
    ASSERT_EQ(activate(core), 0);
    stopDispatchThreads(session);
    const auto taskEvent = [&](const QString& taskId, int event) {
        // The direct connection has the event recorded before the lambda returns, so the order of
        // the history is the order of the calls below.
        QMetaObject::invokeMethod(&core, "onTaskEvent", Qt::DirectConnection,
                                  Q_ARG(QString, taskId), Q_ARG(int, 0), Q_ARG(int, event),
                                  Q_ARG(int, 0));
    };
    // T1 has two events and T2 one: enough to tell a full history of three from a queue that keeps
    // the latest for each task.
    taskEvent("T1", UploadTaskWaiting);
    taskEvent("T2", UploadTaskWaiting);
    taskEvent("T1", UploadTaskStopped);

    const qint64 stamped = clock.epochSeconds();
    clock.advanceMs(60 * 1000);
    // An entry already in the caller's list must stay in front: the history is added to the list
    // and does not replace it.
    history.append(TaskEvent{"earlier", 0, 0, 0});
    ASSERT_EQ(core.GetAliveInfo(history, tasks), 0);
    QStringList seen;
    for (const TaskEvent& event : history)
        seen << event.taskId + ":" + QString::number(event.event);
    // UploadTaskWaiting reads as 5. Both events of T1 are there, with that of T2 between them.
    EXPECT_EQ(seen, (QStringList{"earlier:0", "T1:5", "T2:5",
                                 "T1:" + QString::number(UploadTaskStopped)}));
    history.clear();
    EXPECT_EQ(core.GetAliveInfo(history, tasks), 0);
    EXPECT_TRUE(history.isEmpty());

    QList<PackageEvent> packages;
    QList<TaskEvent> queued;
    ASSERT_EQ(core.KeepAlive(packages, queued, tasks), 0);
    EXPECT_EQ(queued.size(), 2) << "the page's queue keeps the latest event of each task";

    // The stamp is set at second 61 after stamped. The poll comes 100 seconds later and the
    // heartbeat 21 after that, so 121 seconds have passed since the stamp and the session closes.
    // Had GetAliveInfo stamped the poll, just 21 would have passed and it would stay open.
    clock.setEpochMs((stamped + 61) * 1000);
    session.StampAlive();
    clock.advanceMs(100 * 1000);
    ASSERT_EQ(core.GetAliveInfo(history, tasks), 0);
    clock.advanceMs(21 * 1000);
    session.onHeartTimeout();
    EXPECT_FALSE(core.IsActive());

    ASSERT_EQ(activate(core), 0);
    NorixCore::SetOutNetwork(true);
    // During an outage the poll answers 13 even with a session open, as CheckSession does.
    EXPECT_EQ(core.GetAliveInfo(history, tasks), 13);
}

TEST_F(SessionTest, TheWatchdogClosesASessionSilentForMoreThan120Seconds) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    ASSERT_EQ(activate(core), 0);
    stopDispatchThreads(session);
    // The dispatchers may have moved the clock before they ended, so time and stamp are set
    // together and the silence counts from exactly here.
    clock.setEpochMs(kStartMs);
    session.StampAlive();
    // Exactly 120 seconds of silence are still allowed; the further second below makes it 121 and
    // passes the limit.
    clock.advanceMs(120 * 1000);
    session.onHeartTimeout();
    EXPECT_TRUE(core.IsActive());
    clock.advanceMs(1000);
    NorixCore::SetOutNetwork(true);
    session.onHeartTimeout();
    EXPECT_TRUE(core.IsActive()) << "no watchdog while the server is out of reach";
    NorixCore::SetOutNetwork(false);
    // The same silence of 121 seconds now closes the session, so the outage held the watchdog back
    // without resetting the poll time.
    session.onHeartTimeout();
    EXPECT_FALSE(core.IsActive());
    EXPECT_EQ(core.CheckSession(), 1);
}

TEST_F(SessionTest, PlanModeTwoStartsUploadsOnceThePlanTimeHasPassed) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    ASSERT_EQ(activate(core), 0);
    stopDispatchThreads(session);
    // The plan is a time of day on the local clock, one minute ahead, so the first heartbeat comes
    // before it.
    const QString later = clock.localNow().time().addSecs(60).toString("hh:mm:ss");
    ASSERT_EQ(core.SetUploadPlan(2, later), 0);
    session.onHeartTimeout();
    EXPECT_TRUE(core.Settings().UploadPlanWaits());
    // One second past the planned time. The plan is looked at in the heartbeat, so it stops
    // waiting at the next one and not when the clock passes it.
    clock.advanceMs(61 * 1000);
    session.onHeartTimeout();
    EXPECT_FALSE(core.Settings().UploadPlanWaits());
}

TEST_F(SessionTest, TheServerKickEndsTheSessionUntilTheNextActivationAttempt) {
    NorixCore core("KEY", 1);
    emit core.Session().sig_offline(1225);
    EXPECT_FALSE(core.ActiveIsKicked()) << "no session, no kick";
    ASSERT_EQ(activate(core), 0);
    // The session deals with the report during the emit, so the results can be read in the next
    // line.
    emit core.Session().sig_offline(1225);
    EXPECT_FALSE(core.IsActive());
    EXPECT_TRUE(core.ActiveIsKicked());
    // 15 and not the 1 of an ordinary closed session, so the page can tell that the server ended
    // it.
    EXPECT_EQ(core.CheckSession(), 15);
    EXPECT_EQ(core.IsActiveNow(), 15);
    // The new attempt is made to fail on purpose: trying to sign in is enough to clear the kick,
    // whether or not it succeeds.
    FakeKit::setResult("NRXC_ActiveApp", 1007);
    EXPECT_EQ(activate(core), 1007);
    EXPECT_FALSE(core.ActiveIsKicked());
}

TEST_F(SessionTest, ThirtyFailedReRegistrationsCloseTheSessionAtTheNextRequest) {
    // Listening gives a port that was free a moment ago. Once it is closed, a connection to it is
    // refused at once and no attempt has to wait for a timeout.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const int port = closed.serverPort();
    closed.close();  // every registration request is refused

    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    ASSERT_EQ(activate(core, "TOKEN", 0, port), 0);
    stopDispatchThreads(session);
    clock.setEpochMs(kStartMs);
    // With the threads ended the clock stands still from here, so the silence stays at 0 and the
    // watchdog cannot be what closes the session.
    session.StampAlive();
    // Two reports a round for 15 rounds make the 30 failures, and the session is still open after
    // the last of them.
    for (int i = 1; i <= 15; ++i) {
        emit core.Session().sig_offline(1163);
        emit core.Session().sig_offline(1163);  // sent once the first request has its answer
        // Both attempts of the round have to be answered before the count is read; their replies
        // arrive through this thread's events.
        ASSERT_TRUE(processUntil([&] { return !session.ReRegistering(); }));
        ASSERT_EQ(session.ActiveRetryCount(), 2 * i);
        ASSERT_TRUE(core.IsActive());
    }
    // The 31st report finds 30 failures counted and closes the session during the emit, with no
    // further request to wait for.
    emit core.Session().sig_offline(1163);
    EXPECT_FALSE(core.IsActive());
}

// A port that takes connections but never answers: a request to it waits until the
// listener is closed, which resets it.
class SilentListener {
public:
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 in the zeroed address, which asks the system to choose a free one;
        // getsockname reads back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Nothing ever accepts: the system completes connections to a listening socket by itself,
        // so a client connects, sends its request and waits. If a step fails, port stays 0, which
        // the tests check for.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentListener() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        // Marks the socket as closed, so the destructor after an early Close does not close a
        // number the system may have given to something else.
        fd = -1;
    }
    int fd = -1;
    int port = 0;
};

// Each 1163 report gets its attempt, also one that arrives while another runs; an attempt
// whose answer comes after its session closed is not counted on the next session.
TEST_F(SessionTest, ReRegistrationsAreEachRunAndCountOnlyForTheirSession) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    SilentListener first;
    ASSERT_NE(first.port, 0);
    ASSERT_EQ(activate(core, "TOKEN", 0, first.port), 0);
    stopDispatchThreads(session);
    // The first report starts a request that hangs on the silent port, so the other two arrive
    // while it runs.
    for (int i = 0; i < 3; ++i) emit core.Session().sig_offline(1163);
    EXPECT_TRUE(session.ReRegistering());
    first.Close();  // the waiting request fails, and so do the two after it
    ASSERT_TRUE(processUntil([&] { return !session.ReRegistering(); }));
    // Three reports, three failed attempts: the two that had to wait were neither dropped nor
    // merged into one.
    EXPECT_EQ(session.ActiveRetryCount(), 3);

    SilentListener second;
    ASSERT_NE(second.port, 0);
    ASSERT_EQ(core.CloseActiveApp(0), 0);
    ASSERT_EQ(activate(core, "TOKEN", 0, second.port), 0);
    emit core.Session().sig_offline(1163);
    emit core.Session().sig_offline(1163);  // waits for the first; dropped with its session
    ASSERT_TRUE(session.ReRegistering());
    // Closes the session with one attempt waiting for its answer and another waiting for its turn.
    ASSERT_EQ(core.CloseActiveApp(0), 0);
    ASSERT_EQ(activate(core, "TOKEN", 0, second.port), 0);
    stopDispatchThreads(session);
    // Resets the request left from the closed session, so its failure arrives while the new
    // session is open.
    second.Close();
    ASSERT_TRUE(processUntil([&] { return !session.ReRegistering(); }));
    // The late failure belongs to the old session; counted here, it would bring the new one closer
    // to being closed for failures it did not have.
    EXPECT_EQ(session.ActiveRetryCount(), 0);
    EXPECT_TRUE(core.IsActive());
}

// Kit events keep arriving on other threads while the session closes and opens again: no
// event may reach a dispatcher, store or context that close has freed.
TEST_F(SessionTest, EventsDuringCloseNeverReachFreedSessionParts) {
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    core.SetUploadPlan(1, "00:00:00");
    // Read by the raising threads while this one sets it, hence atomic.
    std::atomic<bool> done{false};
    std::vector<std::thread> raisers;
    const int events[] = {NRXEVT_UPLOAD_START,     NRXEVT_UPLOAD_STOP,   NRXEVT_UPLOAD_SENT,
                          NRXEVT_UPLOAD_VERIFIED,  NRXEVT_DOWNLOAD_STOP, NRXEVT_DOWNLOAD_RECEIVED,
                          NRXEVT_DOWNLOAD_VERIFIED};
    ASSERT_EQ(activate(core), 0);
    for (int t = 0; t < 3; ++t) {
        // The thread's number is captured by value, since the loop variable changes while the
        // threads run; the rest is shared by reference and must outlive them.
        raisers.emplace_back([&, t] {
            // Each thread starts at another event, so they are out of step. The remainders walk
            // through the seven events, the files T1-f0 and T1-f1 and the codes 0 to 29; the
            // unsigned counter may wrap without harm.
            for (unsigned i = t; !done; ++i) {
                raise(events[i % 7], QString("T1-f%1").arg(i % 2), static_cast<int>(i % 30));
            }
        });
    }
    // Twenty closes and sign-ins under constant events, to give an event many chances to arrive
    // just as the session's parts are being freed.
    for (int round = 0; round < 20; ++round) {
        if (session.Parts().upload)
            session.Parts().upload->AppendDispatchTask(NewTestTask("T1", 0, 2));
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        ASSERT_EQ(activate(core), 0);
    }
    // Set before the joins, as the threads would otherwise never leave their loops. They are
    // joined before the last close and before the core is destroyed, because their events lead
    // into it.
    done = true;
    for (std::thread& raiser : raisers) raiser.join();
    EXPECT_EQ(core.CloseActiveApp(0), 0);
}

}  // namespace

/*
 * Checks what NorixCore does on construction, on destruction and in its session guard, with a fake
 * kit in place of the real one. The fake records each kit call and counts open handles, and tests
 * preset its results and option texts before the core asks for them. Session state is put in place
 * through the session's ForTest methods. The network-out flag is static and outlives each core, so
 * tests that turn it on also have to turn it off.
 */
#include "CoreFixture.h"

#include "core/AppIdentity.h"

#include <QSysInfo>
#include <QTimer>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

class NorixCoreTest : public CoreFixture {};

TEST_F(NorixCoreTest, ConstructionReadsVersionsThroughAShortLivedLoopbackHandle) {
    NorixCore core("KEY", 1);
    QString coreVersion, kitVersion, zeltVersion;
    EXPECT_EQ(core.GetAppVersion(coreVersion, kitVersion, zeltVersion), 0);
    EXPECT_EQ(coreVersion, "1.0.13");
    EXPECT_EQ(kitVersion, "2.1.10");
    EXPECT_EQ(zeltVersion, "3.0.6");
    // Each version loses its dots and the three are joined with dots: 1.0.13, 2.1.10 and 3.0.6
    // give 1013, 2110 and 306.
    EXPECT_EQ(core.GetAppVersionCode(), "1013.2110.306");

    // Collected after the getters have run, so the single open and close below also show that they
    // answer from values read at construction.
    std::vector<std::string> functions;
    for (const KitCall& call : FakeKit::calls()) {
        functions.push_back(call.function);
    }
    EXPECT_EQ(functions,
              (std::vector<std::string>{"NRXC_Open", "NRXC_GetOpt", "NRXC_GetOpt", "NRXC_Close"}));
    EXPECT_EQ(FakeKit::callsTo("NRXC_Open")[0].args,
              (std::vector<std::string>{"0", "127.0.0.1", "86"}));
    EXPECT_EQ(FakeKit::openHandles(), 0);
}

TEST_F(NorixCoreTest, VersionsStayEmptyWhenTheKitCannotBeOpened) {
    // Has to be set before the core exists, because the constructor is what opens the kit.
    FakeKit::setResult("NRXC_Open", 1);
    NorixCore core("KEY", 1);
    QString coreVersion, kitVersion, zeltVersion;
    core.GetAppVersion(coreVersion, kitVersion, zeltVersion);
    EXPECT_EQ(coreVersion, "1.0.13");
    EXPECT_EQ(kitVersion, "");
    // The core's own version needs no kit; the two missing ones leave their separators behind,
    // hence the two dots.
    EXPECT_EQ(core.GetAppVersionCode(), "1013..");
}

TEST_F(NorixCoreTest, IdentityIsTheShellsTypeAndTheLinuxSystem) {
    NorixCore core("KEY", 7);
    const ClientIdentity& identity = core.Session().Identity();
    EXPECT_EQ(core.GetAppType(), 7);
    EXPECT_EQ(identity.osName, "Linux" + QSysInfo::kernelVersion());
    EXPECT_EQ(identity.osType, 0);
    EXPECT_EQ(identity.appId, applicationId());
    EXPECT_EQ(identity.appId.size(), 38);
    EXPECT_EQ(identity.clientVersion, "1.0.13");
}

TEST_F(NorixCoreTest, HeartTimerBeatsEveryThreeSecondsFromConstruction) {
    NorixCore core("KEY", 1);
    EXPECT_TRUE(core.Session().HeartTimer().isActive());
    EXPECT_EQ(core.Session().HeartTimer().interval(), 3000);
}

TEST_F(NorixCoreTest, ConstructionWritesTheVersionsToTheTraceLog) {
    { NorixCore core("KEY", 1); }
    // The core is already destroyed here, so the log is read after its whole life.
    const QStringList logs = QDir(appData() + "/msg").entryList({"msg-*.txt"});
    ASSERT_EQ(logs.size(), 1);
    QFile log(appData() + "/msg/" + logs[0]);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(
        text.endsWith("] [Trace] AppVersionCode=1013.2110.306\nNorixcoreVersion=1.0.13\n"
                      "NorixkitVersion=2.1.10\nZeltVersion=3.0.6\n"))
        << text.toStdString();
}

TEST_F(NorixCoreTest, UserNameIsEmptyBeforeActivationAndTheKitsAfter) {
    NorixCore core("KEY", 1);
    EXPECT_EQ(core.GetCurrentUserName(), "");

    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 80);
    core.Session().SetKitHandleForTest(handle);
    EXPECT_EQ(core.GetCurrentUserName(), "") << "no session on the kit";
    // In UTF-8 "Zoë " takes 5 bytes, since ë takes two. A 128-byte buffer keeps 127 beside the
    // terminator, which leaves room for 127 - 5 = 122 of the 200 x's.
    FakeKit::setOptionText(NRXOPT_USER_NAME, "Zoë " + std::string(200, 'x'));
    EXPECT_EQ(core.GetCurrentUserName(), QString::fromUtf8("Zoë ") + QString(122, 'x'))
        << "cut to the kit's 128-byte buffer";
}

TEST_F(NorixCoreTest, DestructorClosesTheSessionHandle) {
    {
        NorixCore core("KEY", 1);
        core.Session().SetKitHandleForTest(NRXC_Open(0, "127.0.0.1", 80));
        // Just the session handle counts, as the one used to read the versions was closed during
        // construction.
        EXPECT_EQ(FakeKit::openHandles(), 1);
    }
    EXPECT_EQ(FakeKit::openHandles(), 0);
}

TEST_F(NorixCoreTest, RetryCountersCountPerExactFileId) {
    NorixCore core("KEY", 1);
    EXPECT_EQ(core.GetFileAbnormalNum("f1"), 0);
    core.NewAbnormalFile("f1");
    core.NewAbnormalFile("f1");
    core.NewAbnormalFile("f2");
    EXPECT_EQ(core.GetFileAbnormalNum("f1"), 2);
    // Ids are compared with case, and asking for an unknown one gives 0.
    EXPECT_EQ(core.GetFileAbnormalNum("F1"), 0);
    EXPECT_EQ(core.GetFileAbnormalNum("f2"), 1);
    core.RemoveAbnormalFile("f1");
    // Removing an id that was never counted must leave the other counters alone.
    core.RemoveAbnormalFile("nothing");
    EXPECT_EQ(core.GetFileAbnormalNum("f1"), 0);
    EXPECT_EQ(core.GetFileAbnormalNum("f2"), 1);
    core.NewAbnormalFile("f1");
    EXPECT_EQ(core.GetFileAbnormalNum("f1"), 1) << "a removed counter starts again at 1";
}

struct GuardCase {
    const char* name;
    bool networkOut;
    bool active;
    bool kicked;
    bool dao, upload, download, cache, watch;
    int expected;
};

// The guard checks the network first, then the session, then its parts. The kick flag only chooses
// between the two answers for an inactive session, so an active one passes with the flag still
// set.
TEST_F(NorixCoreTest, SessionGuardAnswersTheFirstFailingCheck) {
    const GuardCase cases[] = {
        {"network out, no session", true, false, false, 0, 0, 0, 1, 1, CORE_NETWORK_OUT},
        {"network out, kicked", true, false, true, 0, 0, 0, 1, 1, CORE_NETWORK_OUT},
        {"network out, full session", true, true, false, 1, 1, 1, 1, 1, CORE_NETWORK_OUT},
        {"no session", false, false, false, 0, 0, 0, 1, 1, CORE_NOT_ACTIVE},
        {"no session after a kick", false, false, true, 0, 0, 0, 1, 1, CORE_KICKED},
        {"no session, parts left", false, false, false, 1, 1, 1, 1, 1, CORE_NOT_ACTIVE},
        {"no task store", false, true, false, 0, 1, 1, 1, 1, CORE_PART_MISSING},
        {"no upload dispatcher", false, true, false, 1, 0, 1, 1, 1, CORE_PART_MISSING},
        {"no download dispatcher", false, true, false, 1, 1, 0, 1, 1, CORE_PART_MISSING},
        {"no cache", false, true, false, 1, 1, 1, 0, 1, CORE_PART_MISSING},
        {"no watcher", false, true, false, 1, 1, 1, 1, 0, CORE_PART_MISSING},
        {"full session", false, true, false, 1, 1, 1, 1, 1, CORE_OK},
        {"full session, kick flag left", false, true, true, 1, 1, 1, 1, 1, CORE_OK},
    };
    NorixCore core("KEY", 1);
    UserSession& session = core.Session();
    const SessionParts own = session.Parts();
    // Stand-ins that nothing dereferences.
    int marker = 0;
    // Each round sets the flag, the session state and all five parts anew, so no case depends on
    // the one before.
    for (const GuardCase& c : cases) {
        NorixCore::SetOutNetwork(c.networkOut);
        session.SetActiveForTest(c.active, c.kicked);
        SessionParts parts = own;
        // The guard only asks whether a part is there, so the address of a plain int will do.
        parts.dao = c.dao ? reinterpret_cast<NorixDao*>(&marker) : nullptr;
        parts.upload = c.upload ? reinterpret_cast<NorixUploadDispatch*>(&marker) : nullptr;
        parts.download = c.download ? reinterpret_cast<NorixDownloadDispatch*>(&marker) : nullptr;
        parts.cache = c.cache ? own.cache : nullptr;
        parts.watch = c.watch ? own.watch : nullptr;
        session.InstallPartsForTest(parts);
        EXPECT_EQ(core.CheckSession(), c.expected) << c.name;
    }
    session.InstallPartsForTest(own);
    session.SetActiveForTest(false, false);
}

TEST_F(NorixCoreTest, NetworkOutFlagIsProcessWide) {
    EXPECT_FALSE(NorixCore::IsOutNetwork());
    // Set before the core is made, and the core still reports it: construction doesn't reset the
    // flag.
    NorixCore::SetOutNetwork(true);
    NorixCore core("KEY", 1);
    EXPECT_TRUE(core.IsOutNetwork());
    NorixCore::SetOutNetwork(false);
    EXPECT_FALSE(core.IsOutNetwork());
}

}  // namespace

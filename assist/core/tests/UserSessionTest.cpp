// The user session made alone with a fake host: what it takes from the host (settings, the
// upload plan) and what it hands to it (events, the file choice's reset, its dispatchers),
// over the fake kit.
#include "CoreFixture.h"
#include "FakeSessionHost.h"

#include "core/ClientIdentity.h"
#include "core/UserSession.h"
#include "core/WebPageEvents.h"
#include "dispatch/DispatchRecords.h"

#include <QSignalSpy>

#include <map>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

class UserSessionTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        FakeKit::setOptionText(NRXOPT_USER_ID, "u7");
    }
    static int activate(UserSession& session) {
        QString appVersion, activeKey;
        int taskNumber = 0;
        return session.ActiveApp(1, "127.0.0.1", 8443, "TOKEN", 0, 0, appVersion, activeKey,
                                 taskNumber);
    }
    // The value each kit option was last set to.
    static std::map<unsigned, std::string> kitOptions() {
        std::map<unsigned, std::string> options;
        for (const KitCall& call : FakeKit::callsTo("NRXC_SetOpt")) {
            options[static_cast<unsigned>(std::stoul(call.args[0]))] = call.args[1];
        }
        return options;
    }

    FakeSessionHost host;
};

TEST_F(UserSessionTest, ActivationTakesTheHostsSettingsAndAsksTheHostForTheRest) {
    host.settings.MaxUploadBitrate = 5000;
    host.settings.MaxDownloadBitrate = 7000;
    host.settings.EncryptionType = 3;
    host.settings.MtuSize = 900;
    host.settings.DigestMethod = 2;
    host.settings.ZeltBackendType = 1;
    host.settings.LogLevel = 9;
    UserSession session(host, LoadClientIdentity("KEY", 1));
    QSignalSpy opened(&session, &UserSession::sig_usrActiveApp);
    ASSERT_EQ(activate(session), 0);

    const std::map<unsigned, std::string> options = kitOptions();
    EXPECT_EQ(options.at(NRXOPT_UPLOAD_BITRATE), "5000");
    EXPECT_EQ(options.at(NRXOPT_DOWNLOAD_BITRATE), "7000");
    EXPECT_EQ(options.at(NRXOPT_ENCRYPTION_TYPE), "3");
    EXPECT_EQ(options.at(NRXOPT_ENCRYPTION_BLOCK), "900");
    EXPECT_EQ(options.at(NRXOPT_DIGEST_METHOD), "2");
    EXPECT_EQ(options.at(NRXOPT_PROTOCOL_BACKEND), "1");
    EXPECT_EQ(options.at(NRXOPT_LOG_LEVEL), "1") << "a level outside 0..4 becomes 1";
    EXPECT_EQ(host.choiceResets, 1);
    EXPECT_EQ(host.watched, 2) << "both dispatchers";
    EXPECT_EQ(host.notifiers, 1);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0][0].toString(), "u7");
    EXPECT_EQ(session.UserId(), "u7");
    EXPECT_EQ(session.CheckSession(), CORE_OK);
    EXPECT_EQ(host.clears, 0);

    EXPECT_EQ(session.CloseActiveApp(CORE_USER_CLOSED), 0);
    EXPECT_EQ(host.clears, 1) << "the page's events go with the session";
    EXPECT_EQ(session.CloseActiveApp(0), CORE_NOT_ACTIVE);
    EXPECT_EQ(host.clears, 1);
}

TEST_F(UserSessionTest, ThePollHandsOverTheHostsEventsOnlyWithASession) {
    UserSession session(host, LoadClientIdentity("KEY", 1));
    host.events = {TaskEvent{"T1", 0, 3, 0}};
    QList<PackageEvent> packageEvents;
    QList<TaskEvent> taskEvents;
    QList<RealTimeTask> tasks;
    EXPECT_EQ(session.KeepAlive(packageEvents, taskEvents, tasks), CORE_NOT_ACTIVE);
    EXPECT_EQ(host.events.size(), 1) << "kept for the session's page";

    ASSERT_EQ(activate(session), 0);
    EXPECT_EQ(session.KeepAlive(packageEvents, taskEvents, tasks), CORE_OK);
    ASSERT_EQ(taskEvents.size(), 1);
    EXPECT_EQ(taskEvents[0].taskId, "T1");
    EXPECT_TRUE(host.events.isEmpty());

    session.CloseActiveApp(CORE_USER_CLOSED);
    EXPECT_EQ(session.KeepAlive(packageEvents, taskEvents, tasks), CORE_USER_CLOSED);
    EXPECT_EQ(session.KeepAlive(packageEvents, taskEvents, tasks), CORE_NOT_ACTIVE)
        << "the page hears of the close once";
}

}  // namespace

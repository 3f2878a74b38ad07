/*
 * Drives the icon messenger against a scripted companion process and checks what that process
 * received. The transport and the companion program are set through static calls, so each test
 * picks its setup first and the fixture clears it afterwards. Requests end up in a record file
 * that the tests poll, while accepted success requests come back as a signal and decide what
 * DirectoryIsSuccess answers.
 */
#include "GateTestFiles.h"
#include "IconRequests.h"

#include "ManualClock.h"
#include "gates/FileAutoOverlayIcon.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace gatetest;

namespace {

class IconMessenger : public ::testing::Test {
protected:
    IconMessenger() {
        clock_.setTimerMs(300);  // the companion gets time to start before it is tried again
        // The process id separates test programs running at the same time, and the serial
        // separates tests within one program, so a companion left over from one test cannot answer
        // another.
        server_ = "nrx-icons-" + QString::number(QCoreApplication::applicationPid()) + "-" +
                  QString::number(++serial_);
    }
    // Both settings are static and would outlive the fixture, so the next test would start with
    // this one's server name and record path.
    ~IconMessenger() override {
        FileAutoOverlayIcon::SetTransport(nullptr);
        FileAutoOverlayIcon::SetCompanionProgram(QString(), {});
    }
    // Requests reach the scripted companion, which the messenger starts when none answers.
    void UseCompanion(const QString& replies = QString()) {
        FileAutoOverlayIcon::SetTransport(std::make_unique<LocalSocketIconTransport>(server_));
        FileAutoOverlayIcon::SetCompanionProgram(NRX_ICON_COMPANION, {server_, Record(), replies});
    }
    QString Record() const { return dir_.path() + "/requests.txt"; }
    QList<IconRequest> Received() const { return ReadIconRequests(Record()); }
    // Rereads the whole record on every poll. The test is for at least count, so a surplus request
    // does not time out here but shows up in the exact checks that follow.
    bool WaitForRequests(int count) {
        return QTest::qWaitFor([&] { return Received().size() >= count; }, 20000);
    }

    static inline int serial_ = 0;
    QTemporaryDir dir_;
    QString server_;
    nrx::test::ManualClock clock_;
    // Declared after clock_ because it refers to it: members are built in this order and destroyed
    // in reverse.
    nrx::test::ScopedClock scopedClock_{clock_};
};

TEST_F(IconMessenger, RequestsReachTheCompanionInOrderAndTheFirstStartsIt) {
    UseCompanion();
    auto messenger = std::make_unique<FileAutoOverlayIcon>();
    QSignalSpy successes(messenger.get(), &FileAutoOverlayIcon::reqOverlayParentSuccessIcon);
    const QString gate = dir_.path() + "/g";
    messenger->RegisterPath(gate);
    messenger->OverlayFileWaitingIcon(gate + "/a");
    messenger->OverlayFileSendingIcon(gate + "/a");
    messenger->OverlayFileStopIcon(gate + "/b");
    messenger->OverlayFileSuccessIcon(gate + "/a");
    messenger->UnRegisterPath(gate);
    ASSERT_TRUE(WaitForRequests(6));
    // The companion records a request before its answer has become a signal here, so six recorded
    // requests do not yet mean that the success was reported.
    ASSERT_TRUE(QTest::qWaitFor([&] { return successes.count() == 1; }, 5000));

    const QList<IconRequest> got = Received();
    // The types follow the calls above: 1 register, 16 waiting, 48 sending, 112 stop, 80 success,
    // 3 unregister.
    const QList<QPair<int, QString>> expected{{1, gate},         {16, gate + "/a"},
                                              {48, gate + "/a"}, {112, gate + "/b"},
                                              {80, gate + "/a"}, {3, gate}};
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got.at(i).type, expected.at(i).first) << i;
        EXPECT_EQ(got.at(i).path, expected.at(i).second) << i;
        // Only differences are checked, so the counter may start anywhere: a request with id 8
        // carries msgID 7, and the next one has id 9.
        EXPECT_EQ(got.at(i).msgID, got.at(i).id - 1) << "the counter before and after the request";
        if (i > 0) {
            EXPECT_EQ(got.at(i).id, got.at(i - 1).id + 1);
        }
    }
    EXPECT_EQ(successes.at(0).at(0).toString(), gate + "/a");
    EXPECT_TRUE(messenger->DirectoryIsSuccess({QFileInfo(gate + "/a")}));
    // One path without a reported success is enough for false; b only had a stop request. An empty
    // list counts as success.
    EXPECT_FALSE(messenger->DirectoryIsSuccess({QFileInfo(gate + "/a"), QFileInfo(gate + "/b")}));
    EXPECT_TRUE(messenger->DirectoryIsSuccess({}));

    // Ending the messenger asks the companion to quit, with the blank path of no path.
    messenger.reset();
    // Read without waiting, so the destructor must not return before the quit request is on
    // record.
    const QList<IconRequest> last = Received();
    ASSERT_EQ(last.size(), 7);
    EXPECT_EQ(last.at(6).type, 256);
    EXPECT_EQ(last.at(6).path, "  ");
}

TEST_F(IconMessenger, InvalidAnswersAreResentAFewTimesAndOtherAnswersAreFinal) {
    // a: invalid, then accepted; b: refused (5); c: no data (1); d: invalid until given up.
    UseCompanion("-2,0,5,,-2,-2,-2,-2,0");
    auto messenger = std::make_unique<FileAutoOverlayIcon>();
    QSignalSpy successes(messenger.get(), &FileAutoOverlayIcon::reqOverlayParentSuccessIcon);
    for (const char* name : {"a", "b", "c", "d"}) {
        messenger->OverlayFileSuccessIcon(dir_.path() + "/" + name);
    }
    // Sent after d, this shows that giving up on d after its fourth try does not block later
    // requests.
    messenger->OverlayFileSuccessIcon(dir_.path() + "/e");
    ASSERT_TRUE(WaitForRequests(9));
    ASSERT_TRUE(QTest::qWaitFor([&] { return successes.count() == 2; }, 5000));

    QStringList names;
    for (const IconRequest& request : Received()) {
        names.append(request.path.mid(dir_.path().size() + 1));
    }
    EXPECT_EQ(names, (QStringList{"a", "a", "b", "c", "d", "d", "d", "d", "e"}));
    EXPECT_EQ(successes.at(0).at(0).toString(), dir_.path() + "/a");
    EXPECT_EQ(successes.at(1).at(0).toString(), dir_.path() + "/e");
    EXPECT_FALSE(messenger->DirectoryIsSuccess({QFileInfo(dir_.path() + "/b")}));
}

TEST_F(IconMessenger, WithoutACompanionRequestsAreDroppedAndNothingWaits) {
    // Only the program is set and no transport, so requests have nowhere to go. Each round also
    // destroys a messenger straight after 50 requests, which would hang if it waited for answers.
    FileAutoOverlayIcon::SetCompanionProgram(NRX_ICON_COMPANION, {server_, Record()});
    for (int round = 0; round < 3; ++round) {
        FileAutoOverlayIcon messenger;
        for (int i = 0; i < 50; ++i) {
            messenger.OverlayFileSuccessIcon(dir_.path() + "/f" + QString::number(i));
        }
        EXPECT_FALSE(messenger.DirectoryIsSuccess({QFileInfo(dir_.path() + "/f0")}));
    }
    EXPECT_EQ(FileAutoOverlayIcon::SendMessage("/x", 16), -1);
    EXPECT_FALSE(QFile::exists(Record())) << "no companion is started where there is none";
}

}  // namespace

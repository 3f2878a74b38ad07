// The whole gate engine of one user session on real gate folders, with the real desktop core
// and kit against a development server started for the test: icon messenger, gate store,
// sender (reaching the core through CoreGateUploadCalls), synchroniser and watcher, made and
// started as the gate controller makes them. The test plays the controller's part in the
// upload outcomes too: a started upload gets the sending icon, a finished one the success icon
// and asks the sender for the next package.
//
// The engine's and the core's timers run at a few tens of milliseconds on a still clock: no
// page polls the core here, so its 120-second watchdog must never see time pass (on a moving
// clock each of the dispatchers' waits adds its whole span, which adds up to 120 seconds
// within a few seconds of a slow run). A session closed under a test ends its waits at once,
// with a failure.
#pragma once

#include "GateTestFiles.h"

#include "DevServerProcess.h"
#include "ManualClock.h"
#include "core/NorixCore.h"
#include "gates/CoreGateUploadCalls.h"
#include "gates/DataManager.h"
#include "gates/FileAutoOverlayIcon.h"
#include "gates/FileAutoSend.h"
#include "gates/FileAutoSync.h"
#include "gates/FileAutoWatch.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace gatetest {

class GateSessionFixture : public ::testing::Test {
protected:
    GateSessionFixture();
    ~GateSessionFixture() override;
    // Starts the server, activates the demo user and loads the user's (empty) gate store.
    void SetUp() override;

    // Makes the gate folder `name` below the test's folder and appends it to the store.
    QString AddGate(const QString& name, quint64 pkgSize);
    // Makes the messenger, sender, synchroniser and watcher, registers every gate with the
    // companion and hands the gates to the store as watched and changed folders.
    void StartEngine();

    // The paths whose upload finished, in the order the core reported them.
    QStringList Finished() const { return finished_; }
    bool WaitForFinished(int count, int timeoutMs = 120000);
    // True when the gate's queue empties and stays empty over one more full pass of the
    // synchroniser: no further package can come from the gate's present contents.
    bool NothingLeftToSend(const QString& tgPath);

    // The server's records of the files the gate sent, in the server's order, as
    // "path relative to the gate:package id"; and the bytes the server stores for a path.
    QStringList ServerFiles(const QString& tgPath) const;
    QByteArray ServerBytes(const QString& path) const;
    // The gate's tg_file rows as "relative path:type:size:state", by path.
    QStringList GateRows(const QString& tgPath) const;

    // False also when the session closed meanwhile.
    bool WaitFor(const std::function<bool()>& done, int timeoutMs = 60000);

    nrx::test::ManualClock clock_;
    nrx::test::ScopedClock scopedClock_{clock_};
    QTemporaryDir dir_;
    std::unique_ptr<nrx::test::DevServerProcess> server_;
    std::unique_ptr<NorixCore> core_;
    QString userId_;
    std::unique_ptr<DataManager> store_;
    std::unique_ptr<CoreGateUploadCalls> calls_;
    std::unique_ptr<FileAutoOverlayIcon> messenger_;
    std::unique_ptr<FileAutoSend> sender_;
    std::unique_ptr<FileAutoSync> sync_;
    std::unique_ptr<FileAutoWatch> watcher_;

private:
    // The controller's upload outcome steps: the rows of the file get the new state and its
    // path the icon.
    void OnUploadOutcome(const QString& tgPath, const QString& fileId, int state);
    QString ServerDb() const;
    bool QueueIsEmpty(const QString& tgPath);

    QStringList gates_;
    QStringList finished_;
    bool sessionClosed_ = false;
};

}  // namespace gatetest

// A user's gate store with real gate folders for the engine's tests (watcher, synchroniser,
// sender), on a hand-moved clock whose pauses and timers last a few milliseconds.
#pragma once

#include "GateTestFiles.h"

#include "ManualClock.h"
#include "gates/DataManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace gatetest {

class GateEngineFixture : public ::testing::Test {
protected:
    GateEngineFixture();
    void SetUp() override;

    // Makes the gate folder `name` below the test's folder and appends it to the store.
    QString AddGate(const QString& name, quint64 pkgSize = 524288000, int enable = 1);
    // The gate's queue as "relative path:type:size", oldest first.
    QStringList Queue(const QString& tgPath);
    void Enqueue(const QString& tgPath, const QString& relativePath, int type, quint64 size);
    // Runs the event loop until `done` holds; false after the time limit.
    static bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

    QTemporaryDir dir_;
    nrx::test::ManualClock clock_;
    nrx::test::ScopedClock scopedClock_{clock_};
    DataManager store_{nullptr};
};

}  // namespace gatetest

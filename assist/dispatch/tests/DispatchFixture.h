// A dispatcher of one direction over the fake kit, with a task database in a temporary
// folder, the fake core, the event bridge registered as the kit's notifier, a recorder of
// its task events and a hand-moved clock.
// The dispatcher's thread runs until the fixture ends, after the test body has returned: a
// kit script it calls must own what it touches (or reach it through the fixture), never a
// local of the test body.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

#include "DispatchTestKit.h"
#include "FakeKit.h"
#include "ManualClock.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDispatch.h"

class DispatchFixture : public ::testing::Test {
protected:
    DispatchFixture();
    ~DispatchFixture() override;

    // Makes the dispatcher (its thread starts at once).
    void Make(int direction, int limit = 1, const QString& downloadDir = "/dl");
    // Appends a task and starts it.
    void AddStarted(DispatchTask* task);
    // The calls the fake kit recorded to one function, as their first argument.
    static QStringList CalledWith(const std::string& function);
    // The dispatcher's view of a task's file states, in file order.
    QList<int> FileStates(const QString& taskId);
    int TaskState(const QString& taskId);

    nrx::test::ManualClock clock;
    nrx::test::ScopedClock scopedClock{clock};
    QTemporaryDir dir;
    FakeHost host;
    NRXHandle_t* handle = nullptr;
    std::unique_ptr<NorixDao> dao;
    std::unique_ptr<NorixDispatch> dispatch;
    std::unique_ptr<EventBridge> bridge;
    std::unique_ptr<EventRecorder> recorder;
};

// A user session's host for tests that make the session alone: settings the test sets, an
// upload plan that comes due once when `planDue`, and counts of what the session asked (the kit
// notifier is only counted: kit events are the core's tests).
#pragma once

#include "core/SessionHost.h"
#include "core/WebPageEvents.h"

struct FakeSessionHost : SessionHost {
    SettingOptions SessionSettings() override { return settings; }
    bool TakeDueUploadPlan(const QTime&) override { return std::exchange(planDue, false); }
    void TakeWebEvents(QList<PackageEvent>&, QList<TaskEvent>& taskEvents) override {
        taskEvents.append(events);
        events.clear();
    }
    void TakeTaskEventHistory(QList<TaskEvent>&) override {}
    void ClearWebEvents() override { ++clears; }
    void ResetFileChoice() override { ++choiceResets; }
    void WatchDispatcher(NorixDispatch&) override { ++watched; }
    int RegisterNotifier(NRXHandle_t*) override {
        ++notifiers;
        return 0;
    }

    SettingOptions settings;
    bool planDue = false;
    QList<TaskEvent> events;
    int clears = 0;
    int choiceResets = 0;
    int watched = 0;
    int notifiers = 0;
};

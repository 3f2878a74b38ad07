// Turns the protocol's input-output overload reports into two events for the caller:
// 4096 at every report, and 4097 once no report has come for at least 6 seconds.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/KitHandle.h"
#include "compat/KitClock.h"
#include "verify/BackgroundThread.h"

namespace Norix {

class CIOMonitor : public BackgroundThread {
public:
    // Starts the monitor thread. The handle owns the monitor and outlives it, and so does
    // the clock.
    CIOMonitor(NRXHandle_t* handle, KitClock& clock);
    // Stops the thread (no 4097 then) and joins it, unless it was left behind; one left
    // behind raises no event any more.
    ~CIOMonitor() override;
    // Seconds between checks while overloaded (3 by default).
    void SetFrequency(int seconds);

    // One overload report; called on protocol threads, several at once.
    void IOOverload();
    // Ends the overload; called on the monitor thread.
    void IOOverloadLifted();
    // Hands event with an all-zero record to the notifier.
    void EventIO(int event);

private:
    // Waits for an overload, then checks for its end every few seconds until stopped.
    void Run() override;
    // Ends the overload wait and the pause at once.
    void Stopped() override;

    // Whole seconds of the clock.
    time_t NowSeconds() const;

    NRXHandle_t* handle_;
    KitClock& clock_;
    time_t lastOverload_ = 0;
    bool overloaded_ = false;
    std::mutex overloadLock_;
    std::condition_variable overloadSignal_;
    int frequency_ = 3;  // guarded by lock_
};

}  // namespace Norix

// Turns the protocol's input-output overload reports into two events for the caller:
// 4096 at every report, and 4097 once no report has come for at least 6 seconds.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/KitHandle.h"
#include "compat/KitClock.h"

namespace Norix {

class CIOMonitor {
public:
    // Starts the monitor thread. The handle owns the monitor and outlives it, and so does
    // the clock.
    CIOMonitor(NRXHandle_t* handle, KitClock& clock);
    // Stops the thread (no 4097 then) and joins it.
    virtual ~CIOMonitor();
    CIOMonitor(const CIOMonitor&) = delete;
    CIOMonitor& operator=(const CIOMonitor&) = delete;

    int StartThread();
    int StopThread();
    int Wait();
    bool IsRunning();
    // Seconds between checks while overloaded (3 by default).
    void SetFrequency(int seconds);

    // One overload report; called on protocol threads, several at once.
    void IOOverload();
    // Ends the overload; called on the monitor thread.
    void IOOverloadLifted();
    // Hands event with an all-zero record to the notifier.
    void EventIO(int event);

private:
    friend void IOMonitor(void* monitor);

    // Whole seconds of the clock.
    time_t NowSeconds() const;

    NRXHandle_t* handle_;
    KitClock& clock_;
    std::thread thread_;
    bool running_ = false;
    std::mutex lock_;
    time_t lastOverload_ = 0;
    bool overloaded_ = false;
    std::mutex overloadLock_;
    std::condition_variable overloadSignal_;
    int frequency_ = 3;
};

// The monitor thread's body.
void IOMonitor(void* monitor);

}  // namespace Norix

#include "verify/CIOMonitor.h"

#include <chrono>

#include "base/KitEvents.h"
#include "base/KitLog.h"

namespace Norix {
namespace {

constexpr time_t kQuietSeconds = 6;

}  // namespace

CIOMonitor::CIOMonitor(NRXHandle_t* handle, KitClock& clock) : handle_(handle), clock_(clock) {
    StartThread();
}

CIOMonitor::~CIOMonitor() {
    StopThread();
    Wait();
    handle_ = nullptr;
}

void CIOMonitor::Stopped() {
    std::lock_guard<std::mutex> lock(overloadLock_);
    overloaded_ = false;
    overloadSignal_.notify_all();
}

void CIOMonitor::SetFrequency(int seconds) {
    std::lock_guard<std::mutex> lock(lock_);
    frequency_ = seconds;
}

time_t CIOMonitor::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
}

void CIOMonitor::IOOverload() {
    {
        std::lock_guard<std::mutex> lock(overloadLock_);
        if (!overloaded_) {
            overloaded_ = true;
            overloadSignal_.notify_all();
        }
        lastOverload_ = NowSeconds();
    }
    EventIO(NRXEVT_IO_OVERLOAD);
    NRXLOG_DEBUG("IO overload");
}

void CIOMonitor::IOOverloadLifted() {
    {
        std::lock_guard<std::mutex> lock(overloadLock_);
        overloaded_ = false;
        lastOverload_ = 0;
    }
    EventIO(NRXEVT_IO_RECOVERED);
    NRXLOG_DEBUG("IO overload is lifted");
}

void CIOMonitor::EventIO(int event) {
    thread_.WithSessionParts(
        [&] { RaiseHandleEvent(handle_, event, MakeEventInfo(nullptr, nullptr, nullptr, 0)); });
}

void CIOMonitor::Run() {
    while (IsRunning()) {
        time_t last;
        {
            std::unique_lock<std::mutex> lock(overloadLock_);
            clock_.WaitUntil(overloadSignal_, lock, KitClock::TimePoint::max(),
                             [&] { return overloaded_ || !IsRunning(); });
            last = lastOverload_;
        }
        if (!IsRunning()) break;
        if (last != 0 && NowSeconds() - last >= kQuietSeconds) IOOverloadLifted();
        // A thread left behind in the event touches nothing more.
        if (!IsRunning()) break;
        int frequency;
        {
            std::lock_guard<std::mutex> lock(lock_);
            frequency = frequency_;
        }
        // A stop ends the pause at once.
        std::unique_lock<std::mutex> lock(overloadLock_);
        clock_.WaitUntil(overloadSignal_, lock, clock_.Now() + std::chrono::seconds(frequency),
                         [&] { return !IsRunning(); });
    }
}

}  // namespace Norix

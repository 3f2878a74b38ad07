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

int CIOMonitor::StartThread() {
    std::lock_guard<std::mutex> lock(lock_);
    if (running_) return -1;
    running_ = true;
    if (!thread_.Start([this] { IOMonitor(this); })) {
        running_ = false;
        return -1;
    }
    return 0;
}

int CIOMonitor::StopThread() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!running_) return 0;
        running_ = false;
    }
    std::lock_guard<std::mutex> lock(overloadLock_);
    overloaded_ = false;
    overloadSignal_.notify_all();
    return 0;
}

int CIOMonitor::Wait() {
    if (IsRunning()) return -1;
    thread_.JoinBy(LeavableThread::Deadline::max());
    return 0;
}

bool CIOMonitor::EndBy(LeavableThread::Deadline deadline) {
    StopThread();
    return thread_.JoinBy(deadline);
}

bool CIOMonitor::LeaveBehind(LeavableThread::Deadline deadline) {
    return thread_.LeaveBehind(deadline);
}

bool CIOMonitor::IsRunning() {
    std::lock_guard<std::mutex> lock(lock_);
    return running_;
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

void IOMonitor(void* arg) {
    auto* self = static_cast<CIOMonitor*>(arg);
    while (self->IsRunning()) {
        time_t last;
        {
            std::unique_lock<std::mutex> lock(self->overloadLock_);
            self->clock_.WaitUntil(self->overloadSignal_, lock, KitClock::TimePoint::max(),
                                   [&] { return self->overloaded_ || !self->IsRunning(); });
            last = self->lastOverload_;
        }
        if (!self->IsRunning()) break;
        if (last != 0 && self->NowSeconds() - last >= kQuietSeconds) self->IOOverloadLifted();
        // A thread left behind in the event touches nothing more.
        if (!self->IsRunning()) break;
        int frequency;
        {
            std::lock_guard<std::mutex> lock(self->lock_);
            frequency = self->frequency_;
        }
        // A stop ends the pause at once.
        std::unique_lock<std::mutex> lock(self->overloadLock_);
        self->clock_.WaitUntil(self->overloadSignal_, lock,
                               self->clock_.Now() + std::chrono::seconds(frequency),
                               [&] { return !self->IsRunning(); });
    }
}

}  // namespace Norix

/*
 * Sends a keep-alive request to the server, reports the session online or offline, and pauses
 * before the next round. Package events that come back with a successful request are raised before
 * the online event. The session's parts are reached only inside WithSessionParts, and a stop ends
 * the pause early.
 */
#include "verify/CHeartBeatThread.h"

#include <chrono>
#include <memory>

#include "base/KitEvents.h"
#include "base/KitLog.h"
#include "rest/CHttpSession.h"

namespace Norix {

CHeartBeatThread::CHeartBeatThread(NRXHandle_t* handle, KitClock& clock)
    : handle_(handle), clock_(clock) {
    if (StartThread() != 0) NRXLOG_ERROR("the heartbeat thread cannot be started");
}

CHeartBeatThread::~CHeartBeatThread() {
    StopThread();
    Wait();
    handle_ = nullptr;
}

void CHeartBeatThread::SetFrequency(int seconds) {
    std::lock_guard<std::mutex> lock(lock_);
    frequency_ = seconds;
}

bool CHeartBeatThread::ApplyRealTimeChange(int* code) {
    *code = 0;
    NRXPackageEventList events;
    int rc = kRestLocalFailure;
    // If the body does not run, or there is no REST session, rc keeps its local failure and the
    // round counts as offline.
    thread_.WithSessionParts([&] {
        if (handle_->restSession) rc = handle_->restSession->KeepAlive(&events);
    });
    // The list may hold records even when the request failed half-way.
    for (NRXPackageEvent_t* raw : events) {
        // Takes ownership first, so a record is freed even when the request failed and its event
        // is not raised.
        std::unique_ptr<NRXPackageEvent_t> event(raw);
        if (rc == 0)
            EventHeart(event->eventCode, 0, nullptr, event->packageId.c_str(),
                       event->projectId.c_str());
    }
    if (rc != 0) {
        *code = ServerFailure(rc);
        return false;
    }
    return true;
}

void CHeartBeatThread::EventHeart(int event, int code, const char* fileId, const char* packageId,
                                  const char* projectId) {
    thread_.WithSessionParts([&] {
        RaiseHandleEvent(handle_, event, MakeEventInfo(projectId, packageId, fileId, code));
    });
}

bool CHeartBeatThread::Pause() {
    std::unique_lock<std::mutex> lock(lock_);
    if (!running_) return false;
    // The frequency is read once per pause, so a change made by SetFrequency counts from the next
    // pause on.
    const KitClock::TimePoint until = clock_.Now() + std::chrono::seconds(frequency_);
    return !clock_.WaitUntil(wake_, lock, until, [this] { return !running_; });
}

void CHeartBeatThread::Run() {
    while (IsRunning()) {
        int code = 0;
        if (ApplyRealTimeChange(&code)) {
            EventHeart(NRXEVT_ONLINE, 0, nullptr, nullptr, nullptr);
            NRXLOG_DEBUG("Online");
        } else {
            EventHeart(NRXEVT_OFFLINE, code, nullptr, nullptr, nullptr);
            NRXLOG_DEBUG("Offline: %d", code);
        }
        // The pause comes after the beat, so the first request goes out as soon as the thread
        // starts.
        if (!Pause()) break;
    }
}

}  // namespace Norix

// Keeps the user session alive on the server: one keep-alive every few seconds on a
// thread of its own, reported to the notifier as online (0) or offline (0x7fffffff with
// 1000 + the request's result), each package event of the answer before the online event.
#pragma once

#include "CDataStruct.h"
#include "compat/KitClock.h"
#include "verify/BackgroundThread.h"

namespace Norix {

class CHeartBeatThread : public BackgroundThread {
public:
    // Starts the thread. The handle owns the heartbeat, outlives it and keeps its REST
    // session until the heartbeat is gone; the clock outlives it too.
    CHeartBeatThread(NRXHandle_t* handle, KitClock& clock);
    // Stops and joins the thread, unless it was left behind; a keep-alive in flight is
    // finished first.
    // A heartbeat left behind (LeaveBehind) reaches nothing of the handle any more; one
    // whose keep-alive is still under way by the deadline needs the REST session kept.
    ~CHeartBeatThread() override;
    // Seconds between cycles (5); read at the next pause.
    void SetFrequency(int seconds);

    // One keep-alive: reports the answer's package events; false with
    // *code = ServerFailure(n) when the request fails with n.
    bool ApplyRealTimeChange(int* code);
    // One event to the notifier (not to the per-direction callbacks).
    void EventHeart(int event, int code, const char* fileId, const char* packageId,
                    const char* projectId);

private:
    // One keep-alive and its event per cycle until stopped.
    void Run() override;
    // Waits out the pause after a cycle; false when a stop came meanwhile.
    bool Pause();

    NRXHandle_t* handle_;
    KitClock& clock_;
    int frequency_ = 5;  // guarded by lock_
};

}  // namespace Norix

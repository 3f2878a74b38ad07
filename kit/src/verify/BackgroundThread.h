// What the kit's background threads of a session (heartbeat, IO monitor, verification)
// share: a start, a stop that wakes the body's pause at once, a join, and a join with a
// limit after which the thread is left behind to end on its own (LeavableThread).
//
// Threading: every method may be called from any thread; running_ is guarded by lock_,
// which the derived class also uses for what its body waits on (wake_). Ownership: the
// derived class stops and joins the thread in its destructor (StopThread, then Wait),
// before its own members go; a thread left behind keeps the object alive until Ended().
#pragma once

#include <condition_variable>
#include <mutex>

#include "verify/LeavableThread.h"

namespace Norix {

class BackgroundThread {
public:
    virtual ~BackgroundThread() = default;
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    // 0, or -1 when already running or the thread cannot be made. A stopped thread is
    // joined (Wait) before another is started.
    int StartThread();
    // Asks the thread to end (0); its pause notices it at once.
    int StopThread();
    // Joins the thread once it has been asked to stop; -1 while it is still meant to run.
    int Wait();
    bool IsRunning();
    // Stops the thread, with whatever it is inside that can be cut short.
    virtual void Stop() { StopThread(); }
    // Stops the thread and joins it by deadline at most: true when it has ended.
    bool EndBy(LeavableThread::Deadline deadline);
    // A thread that did not end by EndBy's deadline is left to end on its own: it reaches
    // nothing of the session any more. False when a use of the session's parts is still
    // under way by deadline: those parts must then be kept too.
    bool LeaveBehind(LeavableThread::Deadline deadline);
    // Its thread has returned (after LeaveBehind: it touches the object no more).
    bool Ended() { return thread_.Ended(); }

protected:
    BackgroundThread() = default;
    // The thread's body: runs until IsRunning() turns false.
    virtual void Run() = 0;
    // Called once a stop has cleared running_ (outside lock_): wakes waits that are not
    // on wake_.
    virtual void Stopped() {}

    LeavableThread thread_;
    std::mutex lock_;  // guards running_ and what the derived class names
    std::condition_variable wake_;
    bool running_ = false;
};

}  // namespace Norix

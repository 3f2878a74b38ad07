/*
 * Keeps one thread in step with the running_ flag: a start sets it, a stop clears it and wakes the
 * body, and Wait refuses to join while it is set.
 */
#include "verify/BackgroundThread.h"

namespace Norix {

int BackgroundThread::StartThread() {
    std::lock_guard<std::mutex> lock(lock_);
    if (running_) return -1;
    // Set before the thread runs, so a stop that comes first still ends it.
    running_ = true;
    if (!thread_.Start([this] { Run(); })) {
        running_ = false;
        return -1;
    }
    return 0;
}

int BackgroundThread::StopThread() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!running_) return 0;
        // Cleared under the lock, so a body about to sleep on wake_ cannot check the flag before
        // the change and then miss the notification.
        running_ = false;
        wake_.notify_all();
    }
    Stopped();
    return 0;
}

int BackgroundThread::Wait() {
    if (IsRunning()) return -1;
    thread_.JoinBy(LeavableThread::Deadline::max());
    return 0;
}

bool BackgroundThread::IsRunning() {
    std::lock_guard<std::mutex> lock(lock_);
    return running_;
}

bool BackgroundThread::EndBy(LeavableThread::Deadline deadline) {
    Stop();
    return thread_.JoinBy(deadline);
}

bool BackgroundThread::LeaveBehind(LeavableThread::Deadline deadline) {
    return thread_.LeaveBehind(deadline);
}

}  // namespace Norix

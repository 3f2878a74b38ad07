// A session thread whose join has a limit. One that has not ended by then (stuck in a
// digest of a large file, a disk that does not answer) is left behind to end on its own:
// from then on it reaches none of the session's parts, which the session may free or
// replace. Its owner keeps the object alive for as long as the thread may run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace Norix {

class LeavableThread {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    LeavableThread() = default;
    // Joins a thread that is not left behind.
    ~LeavableThread();
    LeavableThread(const LeavableThread&) = delete;
    LeavableThread& operator=(const LeavableThread&) = delete;

    // Runs body on a new thread; false when it cannot be made or one runs already.
    bool Start(std::function<void()> body);
    // Joins the thread once its body has returned, waiting until deadline at most. True
    // when no thread is left to join.
    bool JoinBy(Deadline deadline);
    // Lets the thread end on its own: from now on WithSessionParts refuses. A use already
    // under way is waited for until deadline; false when it is still under way then (it
    // may go on using the parts it holds, which must then be kept too).
    bool LeaveBehind(Deadline deadline);
    bool LeftBehind() const { return leftBehind_.load(); }

    // Runs use, which may reach the session's parts, unless the thread is left behind.
    template <typename Use>
    bool WithSessionParts(Use use) {
        std::shared_lock<std::shared_timed_mutex> lock(partsLock_);
        if (leftBehind_.load()) return false;
        use();
        return true;
    }

private:
    std::thread thread_;
    std::mutex lock_;  // guards ended_
    std::condition_variable endedSignal_;
    bool ended_ = true;
    std::shared_timed_mutex partsLock_;  // shared by each use, exclusive to leave
    std::atomic<bool> leftBehind_{false};
};

}  // namespace Norix

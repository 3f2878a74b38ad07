#include "verify/LeavableThread.h"

#include <system_error>
#include <utility>

namespace Norix {

LeavableThread::~LeavableThread() {
    if (!leftBehind_.load()) JoinBy(Deadline::max());
}

bool LeavableThread::Start(std::function<void()> body) {
    if (thread_.joinable() || leftBehind_.load()) return false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ended_ = false;
    }
    try {
        thread_ = std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> lock(lock_);
            ended_ = true;
            endedSignal_.notify_all();
        });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(lock_);
        ended_ = true;
        return false;
    }
    return true;
}

bool LeavableThread::JoinBy(Deadline deadline) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(lock_);
        const auto ended = [this] { return ended_; };
        if (deadline == Deadline::max())
            endedSignal_.wait(lock, ended);
        else if (!endedSignal_.wait_until(lock, deadline, ended))
            return false;
    }
    thread_.join();
    return true;
}

bool LeavableThread::LeaveBehind(Deadline deadline) {
    leftBehind_.store(true);
    if (thread_.joinable()) thread_.detach();
    std::unique_lock<std::shared_timed_mutex> lock(partsLock_, std::defer_lock);
    return lock.try_lock_until(deadline);
}

}  // namespace Norix

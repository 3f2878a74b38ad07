#include "engine/RunningWorkers.h"

namespace Norix {

bool RunningWorkers::StartThread() {
    std::lock_guard<std::mutex> lock(runLock_);
    if (closing_.load()) return false;
    ++runningCount_;
    return true;
}

void RunningWorkers::StopThread() {
    std::lock_guard<std::mutex> lock(runLock_);
    if (runningCount_ > 0) --runningCount_;
    if (runningCount_ == 0) runIdle_.notify_all();
}

bool RunningWorkers::Idle() {
    std::lock_guard<std::mutex> lock(runLock_);
    return runningCount_ == 0;
}

void RunningWorkers::Wait() {
    std::unique_lock<std::mutex> lock(runLock_);
    runIdle_.wait(lock, [this] { return runningCount_ == 0; });
}

void RunningWorkers::Close() {
    std::lock_guard<std::mutex> lock(runLock_);
    closing_.store(true);
}

void RunningWorkers::SetOverdueAtClose(int overdue) {
    std::lock_guard<std::mutex> lock(runLock_);
    overdueAtClose_ = overdue;
}

bool RunningWorkers::WaitClosed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(runLock_);
    runIdle_.wait_until(lock, deadline, [&] { return runningCount_ <= overdueAtClose_; });
    return runningCount_ == 0;
}

}  // namespace Norix

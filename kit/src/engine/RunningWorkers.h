// The workers inside an engine's runs, and the wait for them at its close: a worker
// enters before it runs a task and leaves after its last touch of the engine; once the
// engine is closing none enters.
//
// Threading: any thread; runLock_ guards the counts, and closing_ is written under it.
// Ownership: a member of the engine (CUtilTransfer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Norix {

class RunningWorkers {
public:
    // A worker enters: refused once the engine is closing.
    bool StartThread();
    // A worker leaves.
    void StopThread();
    // Returns once no worker is inside.
    void Wait();
    // No worker is inside: none will touch the engine again once it is closing.
    bool Idle();

    bool Closing() const { return closing_.load(); }
    // No worker enters from now on.
    void Close();
    // The runs whose stop was overdue when the close stopped every task.
    void SetOverdueAtClose(int overdue);
    // After the close: waits for the workers until `deadline` (not at all for runs whose
    // stop is overdue). True when none is inside.
    bool WaitClosed(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex runLock_;
    std::condition_variable runIdle_;
    int overdueAtClose_ = 0;  // runs whose stop was overdue at the close; under runLock_
    int runningCount_ = 0;
    std::atomic<bool> closing_{false};  // written under runLock_
};

}  // namespace Norix

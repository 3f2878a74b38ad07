// Where the kit's timers (I/O monitor, heartbeat, verification retries) take their time
// from: a steady clock in production, one that a test moves by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace Norix {

class KitClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~KitClock() = default;
    virtual TimePoint Now() const = 0;
    // Waits on cv, with lock held by the caller, until done() holds or Now() reaches
    // deadline (TimePoint::max(): no deadline); answers done().
    virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline, const std::function<bool()>& done) = 0;
};

// The process-wide steady clock.
KitClock& SteadyKitClock();

}  // namespace Norix

// Counting semaphore that lets one protocol thread wait for another's work. Private to
// the process (two processes can never meet on one by name). It is a C++ object: make it
// with new or as a member of one, never with malloc. The owner inits and destroys it;
// wait and post may be called from any thread in between.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct os_sem {
    std::mutex lock;
    std::condition_variable posted;
    uint32_t count = 0;
};

// Sets the count to value; shared is accepted for compatibility and ignored. 0.
int32_t os_sem_init(os_sem* sem, int32_t shared, uint32_t value);
// 0; the semaphore must have no waiters.
int32_t os_sem_destroy(os_sem* sem);
// Blocks until the count can be taken, then takes it. 0.
int32_t os_sem_wait(os_sem* sem);
// Adds one to the count and wakes one waiter. 0.
int32_t os_sem_post(os_sem* sem);
// Waits at most timeoutUs microseconds (monotonic clock). When the count was taken,
// returns the microseconds that were left of the time-out (at least 1); 0 on time-out.
int64_t os_sem_wait_timeout(os_sem* sem, int64_t timeoutUs);

// How many requests are inside the handlers, and whether an activation is running. The lock
// guards these two values only and is never held across a call.
#pragma once

#include <mutex>

class Admission {
public:
    static constexpr int kLimit = 10;

    // Admits one more request unless kLimit are already in; false when busy.
    bool TryAdmit();
    void Release();
    bool IsActivating() const;
    // Sets the flag unless it is already set; false when another activation runs.
    bool StartActivating();
    void FinishActivating();
    int InFlight() const;

private:
    mutable std::mutex mutex_;
    int clientNum_ = 0;
    bool activating_ = false;
};

// Runs a step at the start of every sender pass, on the sender's thread, from the line each
// pass writes to the debug output: a test changes files exactly between two of the sender's
// looks at them. One hook at a time in a process.
#pragma once

#include <functional>

namespace gatetest {

class SenderPassHook {
public:
    explicit SenderPassHook(std::function<void()> atPass);
    // Waits for a step that is running; later passes run nothing and count nothing.
    ~SenderPassHook();
    SenderPassHook(const SenderPassHook&) = delete;
    SenderPassHook& operator=(const SenderPassHook&) = delete;

    // The passes begun since the hook was made.
    int Passes() const;
};

}  // namespace gatetest

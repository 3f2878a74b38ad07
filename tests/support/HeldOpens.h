// Opens held by the nrx_stall_open library (StallOpenPreload.cpp): each waits in an open of
// the FIFO the test named until a writer opens it.
#pragma once

#include <string>

namespace nrx::test {

// Lets the open held at fifo go on once one waits there; the next one is held again. False
// when none comes within PollUntil's limit.
bool ReleaseHeldOpen(const std::string& fifo);

// Lets an open held at fifo go on and removes fifo: later opens are not held.
void StopHoldingOpens(const std::string& fifo);

}  // namespace nrx::test

// How long a call or an exit may take in a test where it might wait on something stuck (a
// silent server or resolver, an open held on a FIFO, a dialog's loop). These limits say only
// that nothing waits out what it is stuck on, never how fast the machine is: a busy CI machine
// (two cores shared with other work) stretches a 1 s exit to several seconds, so each limit is
// many times the program's own bound and still well below the stuck wait. How fast the exits
// are is measured in bench/exit-times.sh.
#pragma once

#include <chrono>

namespace nrx::test {

// What is stuck stays stuck for the whole test (a stopped server's connection, a FIFO nobody
// writes, a resolver that never answers): any limit below the test's own give-ups would do.
// 15 s stays below the 20 s after which the tests' calls, stops and watchdogs give up, so
// that a failure reads as a slow answer rather than as a lost one.
constexpr std::chrono::seconds kStuckLimit{15};

// What is stuck is a request the program itself gives up after 12 s (the kit's and the core's
// REST clients): 8 s is well below that, and several times their 1 s bounds at a sign-out and
// an exit.
constexpr std::chrono::seconds kBeforeRequestGivesUp{8};

}  // namespace nrx::test

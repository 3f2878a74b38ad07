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
// REST clients), asked half a second or more before the test's call or signal: one waited out
// ends 11.5 s or more after it. 10 s is ten times the program's 1 s bounds at a sign-out and an
// exit (8.2 s seen beside 16 busy loops on the program's two cores at a load of 50).
constexpr std::chrono::seconds kBeforeRequestGivesUp{10};

}  // namespace nrx::test

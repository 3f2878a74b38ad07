// What a test's child processes leave behind. Each child started through ChildProcess carries
// a tag in its environment that all its descendants inherit, also those that leave their
// parent (a browser's crash handler, a daemon), so they are found after the child has ended.
// This process adopts such orphans (a child subreaper), so a time-out that kills the test's
// process tree reaches them too.
//
// Linked into a test, a check after its cases fails the test when a process tagged by it is
// still running without a live ChildProcess holding the tag, and kills it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace nrx::test {

// A new tag, "NRX_TEST_CHILD_<this process>_<its start>_<serial>=1": the environment entry of a new
// child, held as live until EndTagged. Makes this process the subreaper of its descendants.
std::string NewProcessTag();

// Processes by id, each with its start time, so that one that ended and whose id went to
// another process is never taken for it.
using ProcessSet = std::map<pid_t, unsigned long long>;

// The running processes below process `pid` (not itself).
ProcessSet ProcessesBelow(pid_t pid);

// Kills every running process carrying `tag` and those below them, and those of `also` that
// still run, waits until none is left and reaps those that became this process's children;
// the tag is then no longer live.
void EndTagged(const std::string& tag, const ProcessSet& also = {});

// True while process `pid` runs; a zombie has ended.
bool ProcessRunning(pid_t pid);

// The running processes carrying a tag of this process that is no longer live.
std::vector<pid_t> LeftoverProcesses();

}  // namespace nrx::test

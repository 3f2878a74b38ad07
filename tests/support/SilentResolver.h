// The test process in network and mount namespaces of its own, where the system's name
// resolver asks a UDP port that takes every query and answers none, and the hosts file is
// the test's: a name resolves (to 127.0.0.1) only while the test lists it there; any other
// lookup waits for the resolver's own time-outs (a minute and more). Children (a development
// server) share the namespaces and its loopback. Needs root and a kernel with namespaces; where the
// system refuses, nothing changes and the tests skip.
//
// nrx_silent_resolver_main is a main() that enters them before GoogleTest runs.
#pragma once

#include <chrono>
#include <string>

namespace nrx::test {

// Enters the namespaces; true once in them. Only before any thread exists: a process with
// threads cannot take a mount namespace of its own.
bool EnterSilentResolver();
// Whether the process runs in them.
bool InSilentResolver();
// Lists name in the hosts file, or takes it out again; false outside the namespaces.
bool ListHostName(const std::string& name, bool listed);
// Waits until some process in the namespaces asks the resolver for name (the question of a
// lookup under way, which stays unanswered); false when none did within limit. Takes the
// questions asked before it from the resolver's queue.
bool AwaitQuestionFor(const std::string& name, std::chrono::milliseconds limit);

}  // namespace nrx::test

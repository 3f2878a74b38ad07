// kit_transfer_child processes as a test drives them: started over a store, their report
// lines read one at a time ("resume", "progress", "done", "stopped", ...).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace kittest {

// One line of a client: its word and the number after it, if any.
struct Said {
    std::string word;
    long long value = 0;
};

Said Parse(const std::string& line);

// A client of the server at restPort over protocol backend (0 UDP, 1 WebSocket) with its
// store in the file `store`; options: the child's own options beyond those.
std::unique_ptr<nrx::test::ChildProcess> StartClient(int restPort, const std::string& store,
                                                     int backend,
                                                     const std::vector<std::string>& command,
                                                     const std::vector<std::string>& options = {});

// A package of the file at source made by a client over store; its file's id. options:
// the child's own options beyond those.
std::string MakePackage(int restPort, const std::string& store, int backend,
                        const std::string& source, const std::vector<std::string>& options = {});

// The next line of the child; a child that ends early fails the test. A client started
// again right after a kill may find the server still holding the killed client's sessions
// of the same file; the server refuses the handshake until it lets them go, and the
// client is told to try again, as the program's retry rules do.
Said Next(nrx::test::ChildProcess& child);

// Runs a client without interruption until its file is verified.
void RunToEnd(std::unique_ptr<nrx::test::ChildProcess> child);

// Kills the client with SIGKILL and reads what it still said. The reports lag behind the
// child: it may have finished the file and ended by itself before the kill reached it,
// its last word then "done".
void KillClient(nrx::test::ChildProcess& child);

}  // namespace kittest

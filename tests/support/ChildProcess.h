// A program run as a child process for a test, talked to by lines: its standard output
// comes back through a pipe, and (when asked) its standard input is a pipe the test
// writes. Its standard error is the test's. Once it has ended, whatever it started and left
// running is killed too (OwnProcesses.h).
//
//   nrx::test::ChildProcess child({"/path/to/program", "--flag"}, /*withInput=*/true);
//   std::string line;
//   while (child.ReadLine(&line) && line != "ready") {}
//   child.WriteLine("go");
//   child.Stop(SIGKILL);
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "OwnProcesses.h"

namespace nrx::test {

class ChildProcess {
public:
    // Starts argv[0] with the arguments. Throws std::runtime_error when it cannot.
    explicit ChildProcess(std::vector<std::string> argv, bool withInput = false);
    // Kills the child (SIGKILL) if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's output without its end. False once the output has
    // ended (the child exited or closed it). Throws std::runtime_error when the child
    // writes nothing for a minute: a safety net for a hung child, not a measure of speed.
    bool ReadLine(std::string* line);
    // Writes a line to the child's input; false when the child no longer reads it.
    bool WriteLine(const std::string& line);

    // Sends signal and returns; the output stays readable.
    void Signal(int signal);
    // Sends signal and waits for the end; a child still running after `limit` is killed
    // (SIGKILL): a safety net for a child that ignores the signal, not a measure of speed.
    // The exit status, or 128 + the signal that ended it. Later calls answer the same.
    int Stop(int signal, std::chrono::milliseconds limit = std::chrono::minutes(1));
    // Waits for the child to end by itself; its status as Stop gives it.
    int Wait();

private:
    void Close();

    std::string program_;
    std::string tag_;
    ProcessSet below_;
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    int exitStatus_ = -1;
    std::string buffered_;
};

}  // namespace nrx::test

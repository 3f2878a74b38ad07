// A child's leftovers end with it: what it started, also what left for a session of its own or
// (when it is stopped) dropped its environment, is gone once the child is stopped or has ended
// by itself; a child that ignores SIGTERM is
// killed; a process tagged by this test that no child holds is reported.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ChildProcess.h"
#include "OwnProcesses.h"

namespace nrx::test {
namespace {

std::vector<pid_t> ReadIds(ChildProcess& child, int count) {
    std::vector<pid_t> ids;
    std::string line;
    while (static_cast<int>(ids.size()) < count && child.ReadLine(&line))
        ids.push_back(std::stoi(line));
    return ids;
}

// Sleeping children the test's child starts: one as is, one in a session of its own; while the
// child runs, also one with an empty environment (found below the child only while it is there).
constexpr char kTagged[] = "sleep 300 & echo $!; setsid sleep 300 & echo $!; ";
constexpr char kBare[] = "env -i /bin/sleep 300 & echo $!; ";

TEST(OwnProcessesTest, WhatAChildStartedEndsWithIt) {
    struct Case {
        const char* name;
        std::string script;
        int started;  // the ids the script prints
        bool stop;    // stopped with SIGTERM, or left to end by itself
        int status;
    };
    const Case cases[] = {
        {"stopped", std::string(kTagged) + kBare + "echo ready; wait", 3, true, 128 + SIGTERM},
        {"killed", std::string(kTagged) + kBare + "echo ready; wait", 3, true, 128 + SIGKILL},
        {"ended by itself", std::string(kTagged) + "read line; exit 3", 2, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child({"/bin/sh", "-c", c.script}, /*withInput=*/true);
        const std::vector<pid_t> started = ReadIds(child, c.started);
        ASSERT_EQ(static_cast<int>(started.size()), c.started);
        for (pid_t pid : started) ASSERT_TRUE(ProcessRunning(pid)) << pid;
        if (c.stop) {
            std::string line;
            ASSERT_TRUE(child.ReadLine(&line));
            EXPECT_EQ(child.Stop(c.status - 128), c.status);
        } else {
            ASSERT_TRUE(child.WriteLine("go"));
            EXPECT_EQ(child.Wait(), c.status);
        }
        for (pid_t pid : started) EXPECT_FALSE(ProcessRunning(pid)) << pid;
        EXPECT_TRUE(LeftoverProcesses().empty());
    }
}

TEST(OwnProcessesTest, AChildIgnoringTheSignalIsKilledAfterTheLimit) {
    ChildProcess child({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(child.Stop(SIGTERM, std::chrono::milliseconds(100)), 128 + SIGKILL);
    EXPECT_TRUE(LeftoverProcesses().empty());
}

TEST(OwnProcessesTest, AProcessOfThisTestThatNoChildHoldsIsALeftover) {
    // A tag of this process that no ChildProcess holds, as one whose holder was lost has.
    const std::string live = NewProcessTag();
    const std::string name = live.substr(0, live.rfind('_') + 1) + "lost";
    ASSERT_EQ(setenv(name.c_str(), "1", 1), 0);
    // No exec after the echo: a process's environment may read as empty while it execs.
    ChildProcess child({"/bin/sh", "-c", "echo $$; sleep 300"});
    unsetenv(name.c_str());
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    const pid_t pid = std::stoi(line);

    const std::vector<pid_t> left = LeftoverProcesses();
    EXPECT_NE(std::find(left.begin(), left.end(), pid), left.end());
    child.Stop(SIGKILL);
    EXPECT_TRUE(LeftoverProcesses().empty());
}

}  // namespace
}  // namespace nrx::test

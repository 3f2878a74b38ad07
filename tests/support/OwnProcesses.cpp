#include "OwnProcesses.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace nrx::test {
namespace {

// How long processes killed with SIGKILL may take to go: a safety net for one stuck in the
// kernel, not a measure of speed.
constexpr auto kGoneLimit = std::chrono::minutes(1);

std::mutex g_liveMutex;
std::set<std::string> g_live;

// Empty when the file cannot be read: a process that goes while its /proc file is read
// fails the read (ESRCH), which the stream buffer throws.
std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    unsigned flags = 0;
    unsigned long long start = 0;  // clock ticks after boot
};

// False when process `pid` is gone (a zombie is still there).
bool StatOf(pid_t pid, ProcessStat* stat) {
    const std::string text = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = text.rfind(") ");
    if (nameEnd == std::string::npos) return false;
    int parent = 0;
    const int read = sscanf(text.c_str() + nameEnd + 2,
                            "%c %d %*d %*d %*d %*d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                            "%*d %llu",
                            &stat->state, &parent, &stat->flags, &stat->start);
    stat->parent = parent;
    return read == 4;
}

// The tags of this process name its start time too: ids are handed out again soon (32768 of
// them on many machines), and a test process must never take a live process of an earlier
// one, whose id it now has, for its own leftover.
std::string OwnPrefix() {
    ProcessStat stat;
    StatOf(getpid(), &stat);
    return "NRX_TEST_CHILD_" + std::to_string(getpid()) + "_" + std::to_string(stat.start) + "_";
}

// A process in the middle of an exec: its new memory has neither its environment nor its
// command line yet, so both read as empty; a kernel thread, which has neither, is not one.
bool MidExec(pid_t pid) {
    constexpr unsigned kKernelThread = 0x00200000;  // PF_KTHREAD
    ProcessStat stat;
    return StatOf(pid, &stat) && stat.state != 'Z' && (stat.flags & kKernelThread) == 0 &&
           ReadWhole("/proc/" + std::to_string(pid) + "/cmdline").empty();
}

// The environment entries of process `pid`; none for a zombie or one that is gone. One caught
// in an exec is read again once the exec has set its environment up: a tagged process would
// otherwise be missed (and outlive its child) when it execs just as its child ends.
std::vector<std::string> EnvironmentOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string whole = ReadWhole(path);
    while (whole.empty() && MidExec(pid) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        whole = ReadWhole(path);
    }
    std::vector<std::string> entries;
    std::istringstream all(whole);
    for (std::string entry; std::getline(all, entry, '\0');) entries.push_back(entry);
    return entries;
}

// Every running process but this one, with the entries of its environment that start with
// `prefix`.
template <typename Visit>
void ForEachTagged(const std::string& prefix, Visit visit) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        for (const std::string& variable : EnvironmentOf(static_cast<pid_t>(pid))) {
            if (variable.rfind(prefix, 0) == 0) visit(static_cast<pid_t>(pid), variable);
        }
    }
    closedir(proc);
}

// True while `pid` is still the process that started at `start`, zombie or not.
bool Same(pid_t pid, unsigned long long start) {
    ProcessStat stat;
    return StatOf(pid, &stat) && stat.start == start;
}

// `roots` and every running process below them, with their start times. A browser's zygote
// drops the environment its descendants would inherit the tag with; they are found through
// their parents.
ProcessSet WithDescendants(std::vector<pid_t> roots) {
    std::multimap<pid_t, pid_t> childrenOf;
    std::map<pid_t, unsigned long long> starts;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            ProcessStat stat;
            if (pid <= 0 || !StatOf(pid, &stat) || stat.state == 'Z') continue;
            childrenOf.emplace(stat.parent, pid);
            starts[pid] = stat.start;
        }
        closedir(proc);
    }
    ProcessSet found;
    for (size_t i = 0; i < roots.size(); ++i) {
        const auto start = starts.find(roots[i]);
        if (start != starts.end()) found.emplace(roots[i], start->second);
        const auto [first, last] = childrenOf.equal_range(roots[i]);
        for (auto child = first; child != last; ++child) roots.push_back(child->second);
    }
    return found;
}

std::vector<pid_t> Carrying(const std::string& tag) {
    std::vector<pid_t> found;
    ForEachTagged(tag, [&](pid_t pid, const std::string& variable) {
        if (variable == tag) found.push_back(pid);
    });
    return found;
}

std::string CommandLineOf(pid_t pid) {
    std::string line = ReadWhole("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

class LeftoverCheck : public ::testing::Environment {
public:
    void TearDown() override {
        for (pid_t pid : LeftoverProcesses()) {
            ADD_FAILURE() << "process " << pid
                          << " started by this test is still running: " << CommandLineOf(pid);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

::testing::Environment* const g_leftoverCheck =
    ::testing::AddGlobalTestEnvironment(new LeftoverCheck);

}  // namespace

bool ProcessRunning(pid_t pid) {
    ProcessStat stat;
    return StatOf(pid, &stat) && stat.state != 'Z';
}

ProcessSet ProcessesBelow(pid_t pid) {
    ProcessSet below = WithDescendants({pid});
    below.erase(pid);
    return below;
}

std::string NewProcessTag() {
    static std::atomic<int> serial{0};
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string tag = OwnPrefix() + std::to_string(++serial) + "=1";
    std::lock_guard<std::mutex> lock(g_liveMutex);
    g_live.insert(tag);
    return tag;
}

void EndTagged(const std::string& tag, const ProcessSet& also) {
    ProcessSet killed;
    // True when it kills one not killed before.
    const auto end = [&](pid_t pid, unsigned long long start) {
        if (!Same(pid, start) || !killed.emplace(pid, start).second) return false;
        kill(pid, SIGKILL);
        return true;
    };
    for (const auto& [pid, start] : also) end(pid, start);
    const auto limit = std::chrono::steady_clock::now() + kGoneLimit;
    for (;;) {
        // One more look once a pass killed some: what they forked just before they went
        // carries the tag too.
        bool killedMore = false;
        for (const auto& [pid, start] : WithDescendants(Carrying(tag)))
            killedMore = end(pid, start) || killedMore;
        // Those that became this process's children (orphans it adopted) are reaped here;
        // the others by their parents.
        bool left = false;
        for (const auto& [pid, start] : killed) {
            if (!Same(pid, start)) continue;
            waitpid(pid, nullptr, WNOHANG);
            left = left || (Same(pid, start) && ProcessRunning(pid));
        }
        if (!left && !killedMore) break;
        if (std::chrono::steady_clock::now() > limit) {
            std::fprintf(stderr, "processes tagged %s did not go after SIGKILL\n", tag.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(g_liveMutex);
    g_live.erase(tag);
}

std::vector<pid_t> LeftoverProcesses() {
    std::vector<pid_t> left;
    std::lock_guard<std::mutex> lock(g_liveMutex);
    ForEachTagged(OwnPrefix(), [&](pid_t pid, const std::string& variable) {
        if (g_live.count(variable) == 0) left.push_back(pid);
    });
    return left;
}

}  // namespace nrx::test

#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace nrx::test {

namespace {

constexpr int kSilenceLimitMs = 60000;

int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

void ClosePair(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
}

// True when child `pid` ended within `limit` (it is not reaped).
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    pollfd end{fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&end, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    close(fd);
    return ready != 0;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, bool withInput) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    program_ = argv[0];
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    tag_ = NewProcessTag();
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back(tag_.data());
    environment.push_back(nullptr);

    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (withInput && pipe2(in, O_CLOEXEC) != 0)) {
        ClosePair(out);
        EndTagged(tag_);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
    if (withInput) {
        close(in[0]);
        input_ = in[1];
    }
    if (rc != 0) {
        pid_ = -1;
        Close();
        EndTagged(tag_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    Stop(SIGKILL);
}

bool ChildProcess::ReadLine(std::string* line) {
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            *line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        if (output_ < 0) return false;
        pollfd wait{output_, POLLIN, 0};
        const int ready = poll(&wait, 1, kSilenceLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw std::runtime_error("the child wrote nothing for a minute");
        char chunk[4096];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(output_);
            output_ = -1;
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    if (input_ < 0) return false;
    const std::string text = line + "\n";
    // A child that died leaves a closed pipe: the write then fails with EPIPE, and the
    // SIGPIPE it raises is taken back here instead of ending the test.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (!ok) {
        timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ > 0) {
        // Taken while they are still below the child: those that drop the environment with
        // the tag are found by it after the child has gone.
        below_ = ProcessesBelow(pid_);
        kill(pid_, signal);
        if (!EndsWithin(pid_, limit)) {
            std::fprintf(stderr, "%s did not end on signal %d within %lld ms; killing it\n",
                         program_.c_str(), signal, static_cast<long long>(limit.count()));
            kill(pid_, SIGKILL);
        }
    }
    return Wait();
}

int ChildProcess::Wait() {
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = StatusOf(status);
        pid_ = -1;
        // What the child started and left behind goes with it.
        EndTagged(tag_, below_);
    }
    Close();
    return exitStatus_;
}

void ChildProcess::Close() {
    if (output_ >= 0) close(output_);
    if (input_ >= 0) close(input_);
    output_ = input_ = -1;
}

}  // namespace nrx::test

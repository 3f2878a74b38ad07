#include "DevServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "TestTls.h"

extern char** environ;

namespace nrx::test {

namespace {

// Only a server that hangs before it is ready meets this; it is a safety net, not a
// measure of speed.
constexpr int kReadyLimitMs = 60000;

int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

}  // namespace

std::string DevServerBinary() {
    return NRX_DEVSERVER_BINARY;
}

DevServerProcess::DevServerProcess(DevServerConfig config) : config_(std::move(config)) {
    if (config_.dataDir.empty()) {
        ownDataDir_ = std::make_unique<TempDir>();
        dataDir_ = ownDataDir_->path();
    } else {
        dataDir_ = config_.dataDir;
    }

    std::vector<std::string> args = {
        DevServerBinary(), "--data", dataDir_,    "--host", "127.0.0.1", "--port", "0",
        "--udp-port",      "0",      "--ws-port", "0"};
    if (config_.tls) {
        args.insert(args.end(),
                    {"--tls-cert", TestServerCertFile(), "--tls-key", TestServerKeyFile()});
    }
    if (config_.testHooks) args.push_back("--test-hooks");
    for (const std::string& user : config_.users) args.insert(args.end(), {"--user", user});
    args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    output_ = pipeFds[0];
    if (rc != 0) {
        close(output_);
        output_ = -1;
        pid_ = -1;
        throw std::runtime_error("cannot start " + args[0]);
    }
    try {
        ReadReadyLine();
    } catch (...) {
        Stop();
        throw;
    }
}

DevServerProcess::~DevServerProcess() {
    Stop();
}

void DevServerProcess::ReadReadyLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        pollfd wait{output_, POLLIN, 0};
        int ready = poll(&wait, 1, kReadyLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("nrx-devserver did not get ready");
        char c;
        ssize_t got = read(output_, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("nrx-devserver ended before it was ready");
        line.push_back(c);
    }
    if (sscanf(line.c_str(), "listening rest=%d udp=%d ws=%d", &restPort_, &udpPort_, &wsPort_) !=
        3) {
        throw std::runtime_error("unexpected first line from nrx-devserver: " + line);
    }
}

int DevServerProcess::Stop(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = StatusOf(status);
        pid_ = -1;
    }
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
    return exitStatus_;
}

std::string DevServerProcess::BaseUrl() const {
    return std::string(config_.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(restPort_);
}

}  // namespace nrx::test

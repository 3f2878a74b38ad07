#include "DevServerProcess.h"

#include <cstdio>
#include <stdexcept>

#include "TestTls.h"

namespace nrx::test {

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

    std::vector<std::string> args = {DevServerBinary(),
                                     "--data",
                                     dataDir_,
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(config_.restPort),
                                     "--udp-port",
                                     "0",
                                     "--ws-port",
                                     "0"};
    if (config_.tls) {
        args.insert(args.end(),
                    {"--tls-cert", TestServerCertFile(), "--tls-key", TestServerKeyFile()});
    }
    if (config_.testHooks) args.push_back("--test-hooks");
    for (const std::string& user : config_.users) args.insert(args.end(), {"--user", user});
    args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());
    process_ = std::make_unique<ChildProcess>(args);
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
    if (!process_->ReadLine(&line))
        throw std::runtime_error("nrx-devserver ended before it was ready");
    if (sscanf(line.c_str(), "listening rest=%d udp=%d ws=%d", &restPort_, &udpPort_, &wsPort_) !=
        3) {
        throw std::runtime_error("unexpected first line from nrx-devserver: " + line);
    }
}

void DevServerProcess::Signal(int signal) {
    if (process_) process_->Signal(signal);
}

int DevServerProcess::Stop(int signal) {
    return process_ ? process_->Stop(signal) : -1;
}

std::string DevServerProcess::BaseUrl() const {
    return std::string(config_.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(restPort_);
}

}  // namespace nrx::test

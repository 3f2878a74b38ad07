// Runs nrx-devserver as a child process for a test: free ports, its own data folder,
// started when made (after its ready line), stopped with SIGTERM.
//
//   nrx::test::DevServerProcess server;                 // HTTP, test hooks on
//   curl ... server.BaseUrl() + "/norix/api/v1/user"
//
// Restart against the same state: give both runs one data folder (and, for clients that
// keep their server address, the first run's API port).
//
//   nrx::test::TempDir data;
//   nrx::test::DevServerConfig config;
//   config.dataDir = data.path();
//   { nrx::test::DevServerProcess first(config); config.restPort = first.RestPort(); ... }
//   nrx::test::DevServerProcess second(config);
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace nrx::test {

struct DevServerConfig {
    std::string dataDir;             // empty: a fresh temporary folder owned by the process
    bool tls = false;                // HTTPS with the test server certificate (TestTls.h)
    bool testHooks = true;           // the /_devserver/ routes
    std::vector<std::string> users;  // "NAME:PASSWORD:TOKEN"; empty: demo:demo:demo-token
    std::vector<std::string> extraArgs;
    int restPort = 0;  // the API's port; 0: a free one
};

class DevServerProcess {
public:
    // Starts the server and waits for its ready line. Throws std::runtime_error with the
    // reason (the server's own diagnostics go to the test's standard error).
    explicit DevServerProcess(DevServerConfig config = {});
    // Stops the server if it still runs.
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    // Sends `signal` (SIGTERM or SIGINT stop it cleanly) and waits. The exit status (0
    // after a clean stop), or 128 + the signal that ended it. Later calls answer the same.
    int Stop(int signal = SIGTERM);
    // Sends `signal` and returns: SIGSTOP makes a silent server (its connections stay open
    // and nothing answers), SIGCONT lets it go on.
    void Signal(int signal);

    int RestPort() const { return restPort_; }
    // The zelt peers (backend 0 and 1); transfer sessions name the same ports.
    int UdpPort() const { return udpPort_; }
    int WsPort() const { return wsPort_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string BaseUrl() const;
    const std::string& DataDir() const { return dataDir_; }

private:
    void ReadReadyLine();

    DevServerConfig config_;
    std::unique_ptr<TempDir> ownDataDir_;
    std::string dataDir_;
    std::unique_ptr<ChildProcess> process_;
    int restPort_ = 0;
    int udpPort_ = 0;
    int wsPort_ = 0;
};

// The nrx-devserver program of this build.
std::string DevServerBinary();

}  // namespace nrx::test

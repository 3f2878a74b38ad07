// The whole program for end-to-end tests: the development server on free ports, whose pages
// reach the local API on a port chosen here, and NorixAssist started as a child on the test's
// display with that server as its default. The user's NSS database exists first, so the
// program makes browsers trust its local authority as on a desktop.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DevServerProcess.h"

namespace nrx::test {

// How the program is started.
struct ProgramStart {
    // Runs once the server list is written, before the first start: the test puts in the
    // data folder what the program is to find there.
    std::function<void()> prepare;
    // Whether a start waits for the login page, or only until the local API answers.
    bool waitForPage = true;
    // Opens the window's web view to a driver on 127.0.0.1.
    int remoteDebuggingPort = 0;
    // The name of the server in the program's server list and in the sign-in.
    std::string serverHost = "127.0.0.1";
    // More options of the development server (its transfer rate, say).
    std::vector<std::string> serverArgs;
};

class ProgramRun {
public:
    // Starts both and waits until the program's window has loaded the server's login page;
    // a `remoteDebuggingPort` opens the window's web view to a driver on 127.0.0.1. Throws
    // std::runtime_error when something does not start.
    explicit ProgramRun(int remoteDebuggingPort = 0);
    explicit ProgramRun(const ProgramStart& start);
    ~ProgramRun();

    const DevServerProcess& server() const { return *server_; }
    // The server's address by the name the program knows it by (ProgramStart::serverHost).
    std::string ServerUrl() const;
    const std::string& serverHost() const { return start_.serverHost; }
    DevServerProcess& server() { return *server_; }
    // Signals the program and waits for its end, killing it after `limit`; its exit status
    // as ChildProcess::Stop gives it. Signal 0 only waits.
    int Stop(int signal, std::chrono::milliseconds limit) { return program_->Stop(signal, limit); }
    void Signal(int signal) { program_->Signal(signal); }
    // Reads the program's output up to a line that starts with `start`; false when the
    // output ended first.
    bool ReadUpTo(const std::string& start);
    // Starts the program once more, as the user would after its end, and waits as the first
    // start did. Throws std::runtime_error otherwise (an instance still holding the user's
    // lock answers "already runs" and ends).
    void StartAgain();
    int localApiPort() const { return localApiPort_; }
    // The local API's base, as the server's pages call it.
    std::string LocalApiBase() const;
    // The program's data folder (ServerConfig.xml, preferences, each user's records).
    static QString DataFolder();
    // The folder `name` under the user's download folder, wherever the download options put
    // it; empty when there is none.
    static QString DownloadedFolder(const QString& name);
    // The user's task_record.db, once a session has made it; empty before.
    static QString TaskRecordDb();
    // The signed-in user's id: the name of its folder in the data folder.
    static QString SignedInUserId();

private:
    void StartProgram();

    ProgramStart start_;
    int localApiPort_ = 0;
    std::unique_ptr<DevServerProcess> server_;
    std::unique_ptr<ChildProcess> program_;
};

}  // namespace nrx::test

// The real kit against a development server started for the test: an active session of
// the demo user with its transfer store in a folder of the test, packages made of local
// files, and every event the kit raised.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DevServerProcess.h"
#include "NorixKit.h"
#include "TempDir.h"

class KitServerSession {
public:
    // Starts the server, opens a handle on it, activates the demo user, registers the store
    // file_record.db in folder and the notifier. ok() tells whether all of it worked.
    explicit KitServerSession(const std::string& folder, nrx::test::DevServerConfig config = {});
    ~KitServerSession();

    bool ok() const { return ok_; }
    NRXHandle_t* handle() const { return handle_; }
    std::string StorePath() const { return folder_ + "/file_record.db"; }
    // The server's data folder: what it stored of uploaded files is under "files".
    const std::string& ServerDataDir() const { return server_.DataDir(); }

    // Also called with every event, on the kit's thread, before it is recorded.
    void SetForward(std::function<void(int event, const EventInfo_t& info)> forward);
    // A package of the local files; their server ids in the files' order.
    std::vector<std::string> Package(const std::vector<std::string>& paths);
    // Blocks until the file raised the event (at most a minute); false on time-out.
    bool WaitFileEvent(const std::string& fileId, int event);

private:
    static int Notify(void* handle, int event, void* info, void* user);

    std::string folder_;
    nrx::test::DevServerProcess server_;
    NRXHandle_t* handle_ = nullptr;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<int, std::string>> events_;  // event, file id
    std::function<void(int, const EventInfo_t&)> forward_;
};

// A file of size bytes drawn from seed; false when it cannot be written.
bool WriteSeededFile(const std::string& path, size_t size, unsigned seed);

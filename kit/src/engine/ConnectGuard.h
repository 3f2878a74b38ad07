// One build per file id at a time: a build enters its file id before it asks the server
// and leaves it once its task is listed or refused. A stop of the file, or the engine's
// close, takes the id away, so that a build under way lists no task (CUtilTransfer::AddTask
// finds its id gone).
//
// Threading: any thread; lock_ guards the list. Ownership: a member of the engine.
#pragma once

#include <list>
#include <mutex>
#include <string>

namespace Norix {

class ConnectGuard {
public:
    // False while a build of the file is under way.
    bool Connect(const std::string& fileId);
    void CloseConnect(const std::string& fileId);
    void CloseAllConnect();
    // A build of the file is under way and was not stopped.
    bool Holds(const std::string& fileId);

private:
    std::mutex lock_;
    std::list<std::string> connectList_;
};

}  // namespace Norix

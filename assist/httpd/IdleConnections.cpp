#include "httpd/IdleConnections.h"

#include <sys/socket.h>

void IdleConnections::Opened(const void* id, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[id] = Entry{fd, ++uses_, false};
    if (entries_.size() > keep_) ShutDownLongestIdle();
}

void IdleConnections::Closed(const void* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
}

void IdleConnections::Busy(const void* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found != entries_.end()) found->second.busy = true;
}

void IdleConnections::Used(const void* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    found->second.busy = false;
    found->second.lastUse = ++uses_;
}

// The connection's own thread sees its socket end and closes it; the daemon reports that
// through Closed, before the socket is released, so the descriptor here is still its own.
// The new connection is the last choice: it goes only when every other one is busy.
void IdleConnections::ShutDownLongestIdle() {
    auto chosen = entries_.end();
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
        if (at->second.busy) continue;
        if (chosen == entries_.end() || at->second.lastUse < chosen->second.lastUse) chosen = at;
    }
    if (chosen == entries_.end()) return;
    ::shutdown(chosen->second.fd, SHUT_RDWR);
    entries_.erase(chosen);
}

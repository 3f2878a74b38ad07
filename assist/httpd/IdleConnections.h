// The daemon's open connections in the order they were last used, so that a local process
// holding many idle connections cannot take every place: past the number kept open, the
// connection idle the longest is shut down. A connection whose request is in its handler is
// never chosen.
#pragma once

#include <QtGlobal>
#include <mutex>
#include <unordered_map>

class IdleConnections {
public:
    explicit IdleConnections(unsigned keep) : keep_(keep) {}

    // A connection was accepted on socket `fd`; shuts down the one idle the longest when
    // more than `keep` would otherwise be open (the new one itself when all others are
    // busy). `id` names the connection until Closed.
    void Opened(const void* id, int fd);
    void Closed(const void* id);
    // Its request went into the handler / it was used just now and waits again.
    void Busy(const void* id);
    void Used(const void* id);

private:
    struct Entry {
        int fd;
        quint64 lastUse;
        bool busy;
    };
    void ShutDownLongestIdle();

    std::mutex mutex_;
    std::unordered_map<const void*, Entry> entries_;
    quint64 uses_ = 0;  // a count, not a time: only the order of use matters
    const unsigned keep_;
};

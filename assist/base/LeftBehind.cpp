#include "base/LeftBehind.h"

#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::atomic<bool> g_leftBehind{false};

}  // namespace

void KeepForLeftBehindThreads(std::shared_ptr<void> kept, const char* what) {
    // Made once and never destroyed: the exit must not free what those threads use.
    static std::mutex* const lock = new std::mutex;
    static auto* const keep = new std::vector<std::shared_ptr<void>>;
    {
        std::lock_guard<std::mutex> locker(*lock);
        keep->push_back(std::move(kept));
    }
    NoteThreadLeftBehind(what);
}

void NoteThreadLeftBehind(const char* what) {
    g_leftBehind.store(true);
    qWarning("%s did not end in time: it is left to end with the process", what);
}

bool ThreadsWereLeftBehind() {
    return g_leftBehind.load();
}

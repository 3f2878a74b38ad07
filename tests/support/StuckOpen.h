// A file access for the kit (IOHandler_t) whose every open is stuck in a system call, a
// read of a pipe that only the test writes, until the test releases it; the open then
// refuses. It stands for a transfer thread that waits in the system for ever.
#pragma once

#include <unistd.h>

#include <atomic>

#include "CDataStruct.h"

namespace nrx::test {

class StuckOpen {
public:
    StuckOpen() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StuckOpen() {
        Release();
        // A released open still reading the pipe (a thread its caller left behind) is let out
        // before the pipe goes: its read end closed under it could be another file by then.
        for (int i = 0; inside > 0 && i < 30000; ++i) usleep(1000);
        if (fds_[0] >= 0) close(fds_[0]);
    }
    StuckOpen(const StuckOpen&) = delete;
    StuckOpen& operator=(const StuckOpen&) = delete;

    IOHandler_t Table() {
        IOHandler_t t{};
        t.open = [](const char*, int, int64_t, void* user) -> void* {
            auto* self = static_cast<StuckOpen*>(user);
            ++self->inside;
            self->entered = true;
            char byte;
            while (read(self->fds_[0], &byte, 1) < 0) {
            }
            --self->inside;
            return nullptr;
        };
        t.close = [](void*, void*) { return 0; };
        t.read = [](void*, void*, int, void*) { return -1; };
        t.write = [](void*, const void*, int, void*) { return -1; };
        t.seek = [](void*, int64_t, int, void*) { return -1; };
        t.readAt = [](void*, int64_t, void*, int, void*) { return -1; };
        t.writeAt = [](void*, int64_t, const void*, int, void*) { return -1; };
        t.user = this;
        return t;
    }

    // Lets every open, waiting or to come, go on: the pipe's write end closes.
    void Release() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }

    // An open has begun its wait.
    std::atomic<bool> entered{false};
    // Opens between the start of their wait and their return.
    std::atomic<int> inside{0};

private:
    int fds_[2] = {-1, -1};
};

}  // namespace nrx::test

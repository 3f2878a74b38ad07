#include "HeldOpens.h"

#include <fcntl.h>
#include <unistd.h>

#include "Poll.h"

namespace nrx::test {

bool ReleaseHeldOpen(const std::string& fifo) {
    int writer = -1;
    // A writer's open succeeds only once a reader waits.
    const bool released = PollUntil([&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    });
    if (writer >= 0) close(writer);
    return released;
}

void StopHoldingOpens(const std::string& fifo) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    unlink(fifo.c_str());
    if (writer >= 0) close(writer);
}

}  // namespace nrx::test

#include "StallOpenRun.h"

#include <QByteArray>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

namespace nrx::test {

std::unique_ptr<ProgramRun> StartWithStallingOpens(const std::string& mark,
                                                   const std::string& fifo) {
    qputenv("LD_PRELOAD", NRX_STALL_OPEN_LIBRARY);
    qputenv("NRX_STALL_OPEN_MARK", QByteArray::fromStdString(mark));
    qputenv("NRX_STALL_OPEN_FIFO", QByteArray::fromStdString(fifo));
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's run-time would otherwise refuse a library loaded before it.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":verify_asan_link_order=0");
#endif
    auto run = std::make_unique<ProgramRun>();
    qunsetenv("LD_PRELOAD");
    return run;
}

void ReleaseStalledOpen(const std::string& fifo) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
}

}  // namespace nrx::test

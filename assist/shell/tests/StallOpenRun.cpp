/*
 * Starts the program under test with a stalling library put into its environment, and later frees
 * what that library holds. The environment is changed in the test's own process, since a child
 * inherits it at its start, and the library's variable is taken out again once the child exists.
 * Release works through the FIFO alone, so it needs no handle on the program.
 */
#include "StallOpenRun.h"

#include "ExitLimit.h"
#include "ProgramLocalApi.h"

#include <QByteArray>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace nrx::test {

namespace {

// The library in the environment of the children started meanwhile.
class StallingOpens {
public:
    StallingOpens(const std::string& mark, const std::string& fifo) {
        qputenv("LD_PRELOAD", NRX_STALL_OPEN_LIBRARY);
        qputenv("NRX_STALL_OPEN_MARK", QByteArray::fromStdString(mark));
        qputenv("NRX_STALL_OPEN_FIFO", QByteArray::fromStdString(fifo));
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's run-time would otherwise refuse a library loaded before it.
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":verify_asan_link_order=0");
#endif
    }
    // The mark and FIFO variables stay set; the next object of this class overwrites them.
    ~StallingOpens() {
        qunsetenv("LD_PRELOAD");
    }
};

}  // namespace

std::unique_ptr<ProgramRun> StartWithStallingOpens(const std::string& mark, const std::string& fifo,
                                                   const ProgramStart& start) {
    // Lives until the returned object is built: a temporary would drop LD_PRELOAD before the child
    // starts.
    StallingOpens stalling(mark, fifo);
    return std::make_unique<ProgramRun>(start);
}

std::unique_ptr<ChildProcess> StartProgramWithStallingOpens(const std::string& mark,
                                                            const std::string& fifo) {
    StallingOpens stalling(mark, fifo);
    return std::make_unique<ChildProcess>(std::vector<std::string>{NRX_ASSIST_PROGRAM});
}

std::unique_ptr<ChildProcess> StartProgramWithStallingLoads(const std::string& mark,
                                                            const std::string& fifo) {
    qputenv("LD_AUDIT", NRX_STALL_LOAD_LIBRARY);
    qputenv("NRX_STALL_LOAD_MARK", QByteArray::fromStdString(mark));
    qputenv("NRX_STALL_LOAD_FIFO", QByteArray::fromStdString(fifo));
    auto program = std::make_unique<ChildProcess>(std::vector<std::string>{NRX_ASSIST_PROGRAM});
    // Only after the child is made, so that it inherits the variable and later children do not.
    qunsetenv("LD_AUDIT");
    return program;
}

void ReleaseStalledOpen(const std::string& fifo) {
    // Opening the write end is enough to wake a blocked reader; no byte is needed. Without a
    // reader, O_NONBLOCK makes the open fail at once with ENXIO instead of hanging the test.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
}

void ExpectEndsAndStartsAgain(ProgramRun& run, LocalApi& api, const std::string& fifo) {
    // Taken before the signal, so the measured time covers the whole stop.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(20)), 0);
    ExpectEndedInTime(start, kStuckLimit);
    EXPECT_TRUE(TaskDatabaseIsWhole());
    ReleaseStalledOpen(fifo);
    run.StartAgain();
    EXPECT_EQ(api.SignIn().error(), 0);
    EXPECT_EQ(run.Stop(SIGTERM, std::chrono::seconds(20)), 0);
}

}  // namespace nrx::test

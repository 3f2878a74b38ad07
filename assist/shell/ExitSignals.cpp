#include "shell/ExitSignals.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The handler's end of the pair; the handler may only write to it.
int g_pair[2] = {-1, -1};
// Set by IgnoreFromNow: the handlers stay ignored, also once this object goes.
bool g_ignoring = false;
// Set until the object's event loop runs: a signal ends the process.
volatile std::sig_atomic_t g_endAtOnce = 0;

void OnSignal(int signalNumber) {
    if (g_endAtOnce) _exit(0);
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(g_pair[0], &number, 1);
    errno = saved;
}

void SetHandler(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals) sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void ExitSignals::EndProcessUntilLoopRuns() {
    g_endAtOnce = 1;
    SetHandler(OnSignal);
}

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pair) != 0) {
        qWarning("ExitSignals: no socket pair, errno %d", errno);
        return;
    }
    m_reader = std::thread(&ExitSignals::readSignals, this);
    SetHandler(OnSignal);
    // At the loop's first turn: from then on the notifier reads what the handler writes.
    QMetaObject::invokeMethod(
        this, [] { g_endAtOnce = 0; }, Qt::QueuedConnection);
}

ExitSignals::~ExitSignals() {
    if (!m_reader.joinable()) return;
    SetHandler(g_ignoring ? SIG_IGN : SIG_DFL);
    // The reader then reads the end of the stream.
    shutdown(g_pair[0], SHUT_WR);
    m_reader.join();
    close(g_pair[0]);
    close(g_pair[1]);
    g_pair[0] = g_pair[1] = -1;
}

void ExitSignals::IgnoreFromNow() {
    g_ignoring = true;
    SetHandler(SIG_IGN);
}

void ExitSignals::readSignals() {
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = read(g_pair[1], &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        emit received(number);
    }
}

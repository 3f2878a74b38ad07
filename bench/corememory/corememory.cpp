// The program's memory around transfers, through the core as the local API calls it: one user
// signs in and uploads --transfers packages of one file of --size bytes to a second user, who
// signs in next and receives them (the core downloads a new package by itself); then the
// process idles and the second user signs out. Runs against a development server listening on
// 127.0.0.1 with the users alice:alice-pw:alice-token and bob:bob-pw:bob-token
// (bench/core-memory.sh starts it).
//
//   nrx-corememory --port REST_PORT --folder DIR [--transfers 10] [--size 67108864] [--idle 30]
//
// Prints one line, "corememory" and KEY=KiB for each moment, resident (the whole resident
// size, as top shows it) and anonymous (what the process holds apart from mapped files):
// signed in; 5 s after the last transfer; after --idle seconds more; 5 s after the sign-out.
#include "CoreBench.h"
#include "base/HeapSettings.h"
#include "core/NorixCore.h"
#include "core/WebPageEvents.h"
#include "dispatch/DispatchRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

struct Options {
    int port = 0;
    QString folder;
    int transfers = 10;
    qint64 size = 64ll << 20;
    int idleSeconds = 30;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    const bool named = ParseNamedOptions(
        argc, argv,
        {{"--port", [&](const char* value) { options.port = std::atoi(value); }},
         {"--folder", [&](const char* value) { options.folder = QString::fromLocal8Bit(value); }},
         {"--transfers", [&](const char* value) { options.transfers = std::atoi(value); }},
         {"--size", [&](const char* value) { options.size = std::atoll(value); }},
         {"--idle", [&](const char* value) { options.idleSeconds = std::atoi(value); }}});
    return named && options.port > 0 && !options.folder.isEmpty() && options.transfers > 0 &&
           options.size > 0 && options.idleSeconds >= 0;
}

// VmRSS and RssAnon of this process, in KiB.
struct Resident {
    long whole = -1;
    long anonymous = -1;
};

Resident ReadResident() {
    Resident resident;
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return resident;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2) continue;
        if (fields[0] == "VmRSS:") resident.whole = fields[1].toLong();
        if (fields[0] == "RssAnon:") resident.anonymous = fields[1].toLong();
    }
    return resident;
}

// Runs the event loop for `ms`, polling as the page does.
void Idle(NorixCore& core, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QList<PackageEvent> packageEvents;
        QList<TaskEvent> taskEvents;
        QList<RealTimeTask> transferring;
        core.KeepAlive(packageEvents, taskEvents, transferring);
        QThread::msleep(100);
    }
}

// Polls until no task of the direction is unfinished and `count` are finished; false after
// limitMs.
bool WaitFinished(NorixCore& core, int type, int count, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        int unfinished = -1, finishedTotal = 0;
        QList<RealTimeTask> open, finished;
        if (type == 0)
            core.GetUnfinishedUploadTaskList(0, 0, &unfinished, open);
        else
            core.GetUnfinishedDownloadTaskList(0, 0, &unfinished, open);
        core.GetFinishedTaskList(0, 0, &finishedTotal, finished);
        int done = 0;
        for (const RealTimeTask& task : finished) done += task.taskType == type;
        if (unfinished == 0 && done >= count) return true;
        Idle(core, 100);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program sets its heap.
    SetHeapToGiveMemoryBack();
    QCoreApplication app(argc, argv);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: nrx-corememory --port REST_PORT --folder DIR [--transfers N] "
                     "[--size BYTES] [--idle SECONDS]\n");
        return 2;
    }
    const QString sources = options.folder + "/sources";
    const QString downloads = options.folder + "/downloads";
    if (!QDir().mkpath(sources) || !QDir().mkpath(downloads)) return 1;
    std::mt19937 random(options.transfers);
    QByteArray chunk(1 << 20, '\0');
    for (int i = 0; i < options.transfers; ++i) {
        QFile file(QString("%1/f%2.bin").arg(sources).arg(i));
        if (!file.open(QIODevice::WriteOnly)) return 1;
        for (qint64 written = 0; written < options.size; written += chunk.size()) {
            for (char& c : chunk) c = static_cast<char>(random());
            file.write(chunk.constData(), std::min<qint64>(chunk.size(), options.size - written));
        }
    }
    const int limitMs = 600 * 1000;

    NorixCore core("KEY", 1);
    if (core.SetDownloadDir(downloads) != 0 || SignIn(core, options.port, "alice-token") != 0) {
        std::fprintf(stderr, "nrx-corememory: the sender could not start its session\n");
        return 1;
    }
    Idle(core, 2000);
    const Resident signedIn = ReadResident();
    for (int i = 0; i < options.transfers; ++i) {
        QString pkgId;
        RealTimeTask upload;
        const QString file = QString("%1/f%2.bin").arg(sources).arg(i);
        if (core.CreatePackageV3("project-1", QString("memory %1").arg(i), "", {"bob"}, {file}, {},
                                 1, pkgId) != 0 ||
            core.CreateUploadTask(pkgId, 1, upload) != 0) {
            std::fprintf(stderr, "nrx-corememory: upload %d not made\n", i);
            return 1;
        }
    }
    if (!WaitFinished(core, 0, options.transfers, limitMs)) {
        std::fprintf(stderr, "nrx-corememory: the uploads did not finish\n");
        return 1;
    }
    core.CloseActiveApp(0);
    if (SignIn(core, options.port, "bob-token") != 0 ||
        !WaitFinished(core, 1, options.transfers, limitMs)) {
        std::fprintf(stderr, "nrx-corememory: the downloads did not finish\n");
        return 1;
    }
    Idle(core, 5000);
    const Resident afterTransfers = ReadResident();
    Idle(core, options.idleSeconds * 1000);
    const Resident idle = ReadResident();
    core.CloseActiveApp(0);
    Idle(core, 5000);
    const Resident signedOut = ReadResident();
    std::printf(
        "corememory signed_in_kib=%ld after_transfers_kib=%ld idle_kib=%ld after_sign_out_kib=%ld "
        "signed_in_anon_kib=%ld after_transfers_anon_kib=%ld idle_anon_kib=%ld "
        "after_sign_out_anon_kib=%ld\n",
        signedIn.whole, afterTransfers.whole, idle.whole, signedOut.whole, signedIn.anonymous,
        afterTransfers.anonymous, idle.anonymous, signedOut.anonymous);
    std::fflush(stdout);
    return 0;
}

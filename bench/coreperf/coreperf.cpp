// Small files through the program's core: a folder of small files (a tree that
// `nrx-kitfiles tree` wrote) becomes one package that one user uploads and another downloads,
// through the core's public operations as the local API calls them, with keep-alive polls
// every 5 ms noting when each task event first shows. Runs against a development server
// already listening on 127.0.0.1 with the users alice:alice-pw:alice-token and
// bob:bob-pw:bob-token (bench/many-files.sh starts it). Default settings, so files below the
// small-file size travel merged; downloads land in DIR/downloads.
//
//   nrx-coreperf --port REST_PORT --tree TREE --folder DIR
//
// Prints one line per direction: the first time each task state showed, in ms from the
// task's creation (upload) or the receiver's activation (download), the process's CPU
// seconds and its peak resident size over the direction, and the files whose name and bytes
// match the tree's.
#include "CoreBench.h"
#include "core/NorixCore.h"
#include "core/WebPageEvents.h"
#include "dispatch/DispatchRecords.h"

#include "ProcessFigures.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

struct Options {
    int port = 0;
    QString tree;
    QString folder;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    const bool named = ParseNamedOptions(
        argc, argv,
        {{"--port", [&](const char* value) { options.port = std::atoi(value); }},
         {"--tree", [&](const char* value) { options.tree = QString::fromLocal8Bit(value); }},
         {"--folder", [&](const char* value) { options.folder = QString::fromLocal8Bit(value); }}});
    return named && options.port > 0 && !options.tree.isEmpty() && !options.folder.isEmpty();
}

// The digest of every file below root, by its name (the tree's names are unique).
std::map<QString, QByteArray> Digests(const QString& root) {
    std::map<QString, QByteArray> digests;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            digests[QFileInfo(file).fileName()] =
                QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }
    return digests;
}

// The files below root whose name and bytes match the tree's.
int MatchingFiles(const QString& root, const std::map<QString, QByteArray>& digests) {
    int matching = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        const auto found = digests.find(QFileInfo(file).fileName());
        if (found == digests.end() || !file.open(QIODevice::ReadOnly)) continue;
        matching +=
            QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) == found->second;
    }
    return matching;
}

// When each event code first showed in a poll, in ms from the clock's start.
struct FirstSeen {
    QElapsedTimer clock;
    std::map<QString, std::map<int, qint64>> byTask;

    bool poll(NorixCore& core) {
        QList<PackageEvent> packageEvents;
        QList<TaskEvent> taskEvents;
        QList<RealTimeTask> transferring;
        if (core.KeepAlive(packageEvents, taskEvents, transferring) != 0) return false;
        const qint64 now = clock.elapsed();
        for (const TaskEvent& event : taskEvents) byTask[event.taskId].emplace(event.event, now);
        return true;
    }
};

// Polls every 5 ms until the direction's queue is empty and the finished list holds a task
// of the package; its id, or empty after limitMs.
QString WaitFinished(NorixCore& core, FirstSeen& seen, int type, const QString& pkgId,
                     int limitMs) {
    while (seen.clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!seen.poll(core)) return QString();
        int unfinished = -1, finishedTotal = 0;
        QList<RealTimeTask> open, finished;
        if (type == 0)
            core.GetUnfinishedUploadTaskList(0, 0, &unfinished, open);
        else
            core.GetUnfinishedDownloadTaskList(0, 0, &unfinished, open);
        core.GetFinishedTaskList(0, 0, &finishedTotal, finished);
        for (const RealTimeTask& task : finished) {
            if (unfinished == 0 && task.taskType == type && task.packageId == pkgId) {
                seen.poll(core);
                return task.taskId;
            }
        }
        QThread::msleep(5);
    }
    return QString();
}

QString Ms(const std::map<int, qint64>& events, int event) {
    const auto found = events.find(event);
    return found == events.end() ? QString("-") : QString::number(found->second);
}

void PrintDirection(const char* dir, const FirstSeen& seen, const QString& taskId, int offset,
                    qint64 doneMs, double cpu, const QString& extra) {
    const auto found = seen.byTask.find(taskId);
    const std::map<int, qint64> none;
    const std::map<int, qint64>& events = found == seen.byTask.end() ? none : found->second;
    std::printf(
        "%s created_ms=%s waiting_ms=%s transferring_ms=%s transferred_ms=%s "
        "finished_ms=%s done_ms=%lld cpu_s=%.2f peak_kib=%ld %s\n",
        dir, qPrintable(Ms(events, UploadTaskCreated + offset)),
        qPrintable(Ms(events, UploadTaskWaiting + offset)),
        qPrintable(Ms(events, UploadTaskTransferring + offset)),
        qPrintable(Ms(events, UploadTaskTransferred + offset)),
        qPrintable(Ms(events, UploadTaskFinished + offset)), static_cast<long long>(doneMs), cpu,
        bench::StatusKib("VmHWM:"), qPrintable(extra));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: nrx-coreperf --port REST_PORT --tree TREE --folder DIR\n");
        return 2;
    }
    const QString tree = QFileInfo(options.tree).absoluteFilePath();
    const QString downloads = options.folder + "/downloads";
    const std::map<QString, QByteArray> digests = Digests(tree);
    if (digests.empty() || !QDir().mkpath(downloads)) {
        std::fprintf(stderr, "nrx-coreperf: no files below %s, or no room below %s\n",
                     qPrintable(options.tree), qPrintable(options.folder));
        return 1;
    }
    const int files = static_cast<int>(digests.size());
    const int limitMs = 900 * 1000;

    NorixCore core("KEY", 1);
    if (core.SetDownloadDir(downloads) != 0 || SignIn(core, options.port, "alice-token") != 0) {
        std::fprintf(stderr, "nrx-coreperf: the sender could not start its session\n");
        return 1;
    }
    // The upload's CPU and peak include the package's building.
    bench::ResetPeak();
    double cpu = bench::CpuSeconds();
    QElapsedTimer building;
    building.start();
    QString pkgId;
    int result =
        core.CreatePackageV3("project-1", "small files", "", {"bob"}, {}, {tree}, 1, pkgId);
    if (result != 0) {
        std::fprintf(stderr, "nrx-coreperf: package not made (%d)\n", result);
        return 1;
    }
    const qint64 packageMs = building.elapsed();
    FirstSeen sent;
    sent.clock.start();
    RealTimeTask upload;
    result = core.CreateUploadTask(pkgId, 1, upload);
    if (result != 0) {
        std::fprintf(stderr, "nrx-coreperf: upload task not made (%d)\n", result);
        return 1;
    }
    const QString uploadTask = WaitFinished(core, sent, 0, pkgId, limitMs);
    PrintDirection("up", sent, upload.taskId, 0, sent.clock.elapsed(), bench::CpuSeconds() - cpu,
                   QString("result=%1 package_ms=%2")
                       .arg(uploadTask.isEmpty() ? "timeout" : "finished")
                       .arg(packageMs));
    core.CloseActiveApp(0);
    if (uploadTask.isEmpty()) return 1;

    // The receiver: the new package downloads by itself.
    FirstSeen received;
    bench::ResetPeak();
    cpu = bench::CpuSeconds();
    QElapsedTimer activation;
    activation.start();
    if (SignIn(core, options.port, "bob-token") != 0) {
        std::fprintf(stderr, "nrx-coreperf: the receiver could not start its session\n");
        return 1;
    }
    const qint64 activationMs = activation.elapsed();
    received.clock.start();
    const QString downloadTask = WaitFinished(core, received, 1, pkgId, limitMs);
    const qint64 doneMs = received.clock.elapsed();
    const double downCpu = bench::CpuSeconds() - cpu;
    const int matching = MatchingFiles(downloads, digests);
    PrintDirection("down", received, downloadTask, kDownloadEventOffset, doneMs, downCpu,
                   QString("result=%1 activation_ms=%2 files=%3 matching=%4")
                       .arg(downloadTask.isEmpty() ? "timeout" : "finished")
                       .arg(activationMs)
                       .arg(files)
                       .arg(matching));
    core.CloseActiveApp(0);
    return downloadTask.isEmpty() || matching != files ? 1 : 0;
}

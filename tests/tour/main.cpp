// nrx-assist-tour: what a user does with the running program, done by a headless browser. It
// opens the development server's pages, signs in (the page activates the program through its
// local API), uploads a folder, downloads the package again and prints both with their rates;
// screenshots of the program's window (this display) and of the page go to a folder. With
// --program, the CPU seconds and peak resident size of that process before and after each
// step (for bench/many-files.sh).
//
//   nrx-assist-tour --server http://127.0.0.1:8090 --folder ~/sample --shots /tmp/shots
//                   [--program PID]
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStringList>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include "ServerPages.h"
#include "WebDriver.h"

namespace {

struct Step {
    QJsonObject task;
    double seconds = 0;
};

void SaveWindowShot(const QString& folder, const QString& name) {
    QGuiApplication::primaryScreen()->grabWindow(0).save(folder + "/window-" + name + ".png");
}

void SavePageShot(nrx::test::WebDriver& browser, const QString& folder, const QString& name) {
    QFile file(folder + "/page-" + name + ".png");
    if (file.open(QIODevice::WriteOnly)) file.write(browser.Screenshot());
}

// Runs `task` (one of the page's upload or download steps) and times it.
template <typename Task>
Step Timed(const char* what, Task task) {
    QElapsedTimer timer;
    timer.start();
    Step step;
    step.task = task();
    if (step.task.isEmpty()) throw std::runtime_error(std::string(what) + " did not finish");
    step.seconds = timer.elapsed() / 1000.0;
    return step;
}

void Print(const char* what, const Step& step) {
    const double bytes = step.task["taskSize"].toDouble();
    std::printf("%s: package %s, %d files, %.1f MiB in %.2f s (%.1f MiB/s)\n", what,
                qPrintable(step.task["packageId"].toString()), step.task["fileNumFile"].toInt(),
                bytes / 1048576.0, step.seconds, bytes / 1048576.0 / std::max(step.seconds, 0.001));
    std::fflush(stdout);
}

// "program at=STEP cpu_s=... peak_kib=... rss_kib=..." of the process pid (user and system
// time of all its threads, its VmHWM and VmRSS); nothing without a pid.
void PrintProgramFigures(const QString& pid, const char* step) {
    if (pid.isEmpty()) return;
    QFile stat("/proc/" + pid + "/stat");
    QFile status("/proc/" + pid + "/status");
    if (!stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
        throw std::runtime_error("the program's figures cannot be read");
    // Fields after the command's closing parenthesis, the state first: utime and stime are
    // the 12th and 13th there.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpu = (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
    long peak = -1, resident = -1;
    QTextStream lines(&status);
    for (QString line; lines.readLineInto(&line);) {
        const long kib = line.split(' ', Qt::SkipEmptyParts).value(1).toLong();
        if (line.startsWith("VmHWM:")) peak = kib;
        if (line.startsWith("VmRSS:")) resident = kib;
    }
    std::printf("program at=%s cpu_s=%.2f peak_kib=%ld rss_kib=%ld\n", step, cpu, peak, resident);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QCommandLineParser options;
    options.addOption({"server", "The development server's address.", "url"});
    options.addOption({"folder", "The folder to upload.", "path"});
    options.addOption({"shots", "Where screenshots go.", "path"});
    options.addOption({"program", "The process whose CPU time and memory to report.", "pid"});
    options.process(app);
    const QString shots = options.value("shots");
    const QString program = options.value("program");
    QDir().mkpath(shots);
    try {
        nrx::test::WebDriver browser;
        SaveWindowShot(shots, "1-start");
        const std::string failure =
            nrx::test::SignInThroughPage(browser, options.value("server").toStdString());
        if (!failure.empty()) throw std::runtime_error(failure);
        std::printf("signed in as demo; the page activated the program (browser mode)\n");
        SaveWindowShot(shots, "2-browser-mode");

        PrintProgramFigures(program, "start");
        const Step upload = Timed("the upload", [&] {
            return nrx::test::UploadFolderThroughPage(browser, options.value("folder"), "sample");
        });
        Print("uploaded", upload);
        PrintProgramFigures(program, "uploaded");
        SavePageShot(browser, shots, "1-uploaded");

        Print("downloaded", Timed("the download", [&] {
                  return nrx::test::DownloadPackageThroughPage(browser,
                                                               upload.task["packageId"].toString());
              }));
        PrintProgramFigures(program, "downloaded");
        browser.Run("return norixRefreshTasks();");
        SavePageShot(browser, shots, "2-downloaded");
        SaveWindowShot(shots, "3-end");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nrx-assist-tour: %s\n", error.what());
        return 1;
    }
    return 0;
}

// The program NorixAssist as a child process on the test's display: started with a default
// server, it loads that server's login page and accepts it; with none, it loads nothing. A
// signal from outside ends it through its exit path. Its windows are paired with its menu entry.
#include <QDir>
#include <QDirIterator>
#include <QStandardPaths>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "ChildProcess.h"
#include "DesktopService.h"
#include "DevServerProcess.h"
#include "Poll.h"
#include "ProgramWindows.h"
#include "WebWait.h"
#include "XDisplay.h"

namespace nrx::test {
namespace {

// The cases of this file run side by side, each program started here on a free port for its
// local API: on the fixed one, a program beside another found it held and showed the notice
// that says so, in the way of the tray's menu.
[[maybe_unused]] const bool g_freeLocalApiPort = qputenv("NORIX_LOCAL_API_PORT", "0");

// The program's data folder under the test's private HOME (the program runs without Qt's
// test locations).
void WriteProgramServerList(const std::string& xml) {
    const QString folder = QDir::homePath() + "/.local/share/NorixAssist";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/ServerConfig.xml");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(xml.c_str());
}

// The first line of the program's output that starts with `start`; empty when its output
// ended first.
std::string LineStarting(ChildProcess& program, const std::string& start) {
    std::string line;
    while (program.ReadLine(&line)) {
        if (line.rfind(start, 0) == 0) return line;
    }
    return std::string();
}

TEST(ProgramTest, StartUpWithADefaultServerLoadsItsPageAndSignalsEndItThroughTheExitPath) {
    DevServerProcess server;
    WriteProgramServerList("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" +
                           server.BaseUrl() + "</URL></Server></ServerList>");
    // The desktop session's end, a kill, Ctrl+C: the program closes its session and stops its
    // local API as the tray's Exit does, and ends normally. One run after the other, as the
    // user's only instance.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ChildProcess program({NRX_ASSIST_PROGRAM, "--ignored-argument"});
        EXPECT_EQ(LineStarting(program, "Slot_LoadUrlFinish"), "Slot_LoadUrlFinish 1");
        program.Signal(signal);
        EXPECT_EQ(LineStarting(program, "handle_exit_application"), "handle_exit_application");
        EXPECT_EQ(program.Wait(), 0);
    }
}

// A default server that takes the connection and never answers: once the load's own limit
// (30 s) is over, the program tells its output the load failed, as it tells a refused page,
// rather than leaving a watcher waiting; SIGTERM still ends it through its exit path.
TEST(ProgramTest, ALoadThatNeverAnswersIsReportedAsFailedOnTheOutput) {
    DevServerProcess server;
    WriteProgramServerList("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" +
                           server.BaseUrl() + "</URL></Server></ServerList>");
    server.Signal(SIGSTOP);
    struct GoOn {
        DevServerProcess& server;
        ~GoOn() { server.Signal(SIGCONT); }
    } goOn{server};
    ChildProcess program({NRX_ASSIST_PROGRAM});
    EXPECT_EQ(LineStarting(program, "Slot_LoadUrlFinish"), "Slot_LoadUrlFinish 0");
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

TEST(ProgramTest, AnInstanceThatDiedDoesNotStopTheNextStart) {
    DevServerProcess server;
    WriteProgramServerList("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" +
                           server.BaseUrl() + "</URL></Server></ServerList>");
    // Killed, the first leaves its lock and socket files behind; the next start takes them
    // over and runs.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ChildProcess program({NRX_ASSIST_PROGRAM});
        EXPECT_EQ(LineStarting(program, "Slot_LoadUrlFinish"), "Slot_LoadUrlFinish 1");
        EXPECT_EQ(program.Stop(SIGKILL), 128 + SIGKILL);
    }
}

// A data folder an earlier version left open to other users is the user's alone once the
// program has started, with everything the program wrote there during its start.
TEST(ProgramTest, ItsDataFolderAndFilesAreTheUsersAlone) {
    DevServerProcess server;
    WriteProgramServerList("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" +
                           server.BaseUrl() + "</URL></Server></ServerList>");
    const QString folder = QDir::homePath() + "/.local/share/NorixAssist";
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(folder + "/ServerConfig.xml").constData(), 0644), 0);
    ChildProcess program({NRX_ASSIST_PROGRAM});
    ASSERT_EQ(LineStarting(program, "Slot_LoadUrlFinish"), "Slot_LoadUrlFinish 1");
    program.Stop(SIGTERM);

    QStringList open;
    QStringList seen;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    for (QString path = folder; !path.isEmpty(); path = it.hasNext() ? it.next() : QString()) {
        struct stat info {};
        ASSERT_EQ(lstat(QFile::encodeName(path).constData(), &info), 0);
        if (S_ISLNK(info.st_mode)) continue;
        seen.append(QFileInfo(path).fileName());
        const bool privateMode =
            S_ISDIR(info.st_mode) ? (info.st_mode & 0777) == 0700 : (info.st_mode & 077) == 0;
        if (!privateMode) open.append(path + " " + QString::number(info.st_mode & 0777, 8));
    }
    EXPECT_TRUE(open.isEmpty()) << open.join("\n").toStdString();
    for (const char* written : {"ServerConfig.xml", "localapi.key", "localapi.crt"}) {
        EXPECT_TRUE(seen.contains(written)) << written;
    }
}

// A panel or dock pairs the program's windows with its menu entry by their class, and shows
// the program's icon for them.
TEST(ProgramTest, ItsWindowsCarryTheMenuEntrysClassAndTheProgramsIcon) {
    const std::string entryClass = DesktopEntryValue(NRX_DESKTOP_ENTRY, "StartupWMClass");
    ASSERT_FALSE(entryClass.empty());
    ChildProcess program({NRX_ASSIST_PROGRAM});
    std::vector<ForeignWindow> windows;
    ASSERT_TRUE(PollUntil(
        [&] {
            windows = OtherProcessesWindows();
            for (const ForeignWindow& window : windows) {
                if (window.title == "QUIB Enterprise 3.0") return true;
            }
            return false;
        },
        std::chrono::minutes(1)));
    for (const ForeignWindow& window : windows) {
        SCOPED_TRACE(window.title);
        EXPECT_EQ(window.windowClass, entryClass);
        EXPECT_TRUE(window.hasIcon);
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// On a desktop with a window manager and a tray: a right click on the program's icon opens
// its menu, and Quit picked there ends the program normally, run after run.
TEST(ProgramTrayTest, QuitFromTheIconsMenuEndsTheProgramWithZero) {
    const auto windowManager = DesktopService::WindowManager();
    const auto tray = DesktopService::Tray();
    DevServerProcess server;
    WriteProgramServerList("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" +
                           server.BaseUrl() + "</URL></Server></ServerList>");
    XDisplay display;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ChildProcess program({NRX_ASSIST_PROGRAM});
        ASSERT_EQ(LineStarting(program, "Slot_LoadUrlFinish"), "Slot_LoadUrlFinish 1");
        ASSERT_TRUE(QuitFromTrayMenu(display, "NorixAssist"));
        EXPECT_EQ(LineStarting(program, "handle_exit_application"), "handle_exit_application");
        EXPECT_EQ(program.Wait(), 0);
    }
}

}  // namespace
}  // namespace nrx::test

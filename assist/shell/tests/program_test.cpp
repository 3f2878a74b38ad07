// The program NorixAssist as a child process on the test's display: started with a default
// server, it loads that server's login page and accepts it; with none, it loads nothing. A
// signal from outside ends it through its exit path.
#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "DevServerProcess.h"

namespace nrx::test {
namespace {

// The program's data folder under the test's private HOME (the program runs without Qt's
// test locations).
void WriteProgramServerList(const std::string& xml) {
    const QString folder = QDir::homePath() + "/.local/share/NorixAssist";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/ServerConfig.xml");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(xml.c_str());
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
        std::string line;
        while (program.ReadLine(&line) && line.rfind("Slot_LoadUrlFinish", 0) != 0) {
        }
        EXPECT_EQ(line, "Slot_LoadUrlFinish 1");
        program.Signal(signal);
        while (program.ReadLine(&line) && line != "handle_exit_application") {
        }
        EXPECT_EQ(line, "handle_exit_application");
        EXPECT_EQ(program.Wait(), 0);
    }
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
        std::string line;
        while (program.ReadLine(&line) && line.rfind("Slot_LoadUrlFinish", 0) != 0) {
        }
        EXPECT_EQ(line, "Slot_LoadUrlFinish 1");
        EXPECT_EQ(program.Stop(SIGKILL), 128 + SIGKILL);
    }
}

}  // namespace
}  // namespace nrx::test

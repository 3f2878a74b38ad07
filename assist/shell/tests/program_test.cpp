// The program NorixAssist as a child process on the test's display: started with a default
// server, it loads that server's login page and accepts it; with none, it loads nothing.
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

TEST(ProgramTest, StartUpWithADefaultServerLoadsAndAcceptsItsLoginPage) {
    DevServerProcess server;
    WriteProgramServerList("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" +
                           server.BaseUrl() + "</URL></Server></ServerList>");
    ChildProcess program({NRX_ASSIST_PROGRAM, "--ignored-argument"});
    std::string line;
    while (program.ReadLine(&line) && line.rfind("Slot_LoadUrlFinish", 0) != 0) {
    }
    EXPECT_EQ(line, "Slot_LoadUrlFinish 1");
    EXPECT_EQ(program.Stop(SIGTERM), 128 + SIGTERM);
}

}  // namespace
}  // namespace nrx::test

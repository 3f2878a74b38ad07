// NorixAssist with something other than a file in the place of its settings files (a FIFO, a
// folder, a link to nowhere, a link to a FIFO), before its start and while it runs: it starts,
// each thing is set aside, a setting answered 0 is there at the next start, and SIGTERM ends
// it with 0 within the exit's limit. SIGTERM also ends a start held in a system call before the
// event loop, and each signal that ends a program a start held while the loader binds its
// libraries; a download folder that does not answer (its opens held in the system, as on a disk
// that stalls) holds neither the start nor a change; with no language chosen, the program speaks
// the desktop's.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "ExitLimit.h"
#include "PathOccupant.h"
#include "Poll.h"
#include "ProgramLocalApi.h"
#include "StallOpenRun.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

using std::chrono::steady_clock;

const char* const kSettingsFiles[] = {"preferences.ini", "NorixAssist.ini", "ServerConfig.xml"};

QString DataFile(const QString& name) {
    return ProgramRun::DataFolder() + "/" + name;
}

// What was set aside beside the file.
QStringList SetAside(const QString& name) {
    return QDir(ProgramRun::DataFolder())
        .entryList({name + ".damaged-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

void WriteServerList(const std::string& url) {
    QFile file(DataFile("ServerConfig.xml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(("<ServerList><Server><Default>true</Default><Name>dev</Name><URL>" + url +
                "</URL></Server></ServerList>")
                   .c_str());
}

// SIGTERM ends the program with 0 within the exit limit.
void ExpectEndsOnSigterm(const std::function<int()>& stop) {
    const auto before = steady_clock::now();
    EXPECT_EQ(stop(), 0);
    ExpectEndedInTime(before, kStuckLimit);
}

class SettingsFilesTest : public ::testing::TestWithParam<OccupantCase> {};

TEST_P(SettingsFilesTest, StartsSetsThemAsideKeepsWhatItAnsweredAndEnds) {
    const Occupant what = GetParam().what;
    std::vector<std::string> fifos;
    for (const char* name : kSettingsFiles) {
        fifos.push_back(DataFile(name).toStdString());
        fifos.push_back(DataFile(name).toStdString() + ".fifo");
    }
    // Frees a start that waits on one of them, so that the test fails instead of hanging.
    FifoRescue rescue(fifos, std::chrono::seconds(30));
    ProgramStart start;
    start.waitForPage = false;
    start.prepare = [&] {
        for (const char* name : kSettingsFiles) {
            QFile::remove(DataFile(name));
            ASSERT_TRUE(PlaceOccupant(DataFile(name).toStdString(), what)) << name;
        }
    };
    ProgramRun run(start);
    EXPECT_FALSE(rescue.rescued()) << "the start waited";
    for (const char* name : kSettingsFiles) {
        const QStringList aside = SetAside(name);
        ASSERT_EQ(aside.size(), 1) << name;
        EXPECT_TRUE(IsOccupant((ProgramRun::DataFolder() + "/" + aside[0]).toStdString(), what))
            << name;
    }
    ExpectEndsOnSigterm([&] { return run.Stop(SIGTERM, std::chrono::minutes(1)); });

    // The server list was set aside with the rest: the user connects to the server again,
    // which then may activate the program.
    WriteServerList(run.server().BaseUrl());
    run.StartAgain();
    LocalApi api(run);
    ASSERT_EQ(api.SignIn().error(), 0);
    EXPECT_EQ(api.Call("POST", "options", {{"logLevel", 4}, {"language", 1}}).error(), 0);
    // The same in preferences.ini's place while the program runs.
    ASSERT_TRUE(QFile::remove(DataFile("preferences.ini")));
    ASSERT_TRUE(PlaceOccupant(DataFile("preferences.ini").toStdString(), what));
    const Answer changed =
        api.Call("POST", "options", {{"mtuSize", 1400}}, "", std::chrono::seconds(10));
    EXPECT_EQ(changed.error(), 0) << changed.Describe();

    ExpectEndsOnSigterm([&] { return run.Stop(SIGTERM, std::chrono::minutes(1)); });
    run.StartAgain();
    LocalApi again(run);
    ASSERT_EQ(again.SignIn().error(), 0);
    const QJsonObject options = again.Call("GET", "options").body;
    EXPECT_EQ(options.value("logLevel").toInt(), 4);
    EXPECT_EQ(options.value("language").toInt(), 1);
    EXPECT_EQ(options.value("mtuSize").toInt(), 1400);
    ExpectEndsOnSigterm([&] { return run.Stop(SIGTERM, std::chrono::minutes(1)); });
}

INSTANTIATE_TEST_SUITE_P(Occupants, SettingsFilesTest, ::testing::ValuesIn(AllOccupants()),
                         [](const ::testing::TestParamInfo<OccupantCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// The main thread held in an open before the event loop runs, as on a disk that stalls.
TEST(EarlySignalTest, SigtermEndsAStartHeldBeforeTheEventLoop) {
    TempDir temp;
    const std::string fifo = temp.path() + "/stall";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto program = StartProgramWithStallingOpens("preferences.ini", fifo);
    ASSERT_TRUE(
        PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo) + ".waiting"); },
                  std::chrono::seconds(60)));
    ExpectEndsOnSigterm([&] { return program->Stop(SIGTERM, std::chrono::minutes(1)); });
    ReleaseStalledOpen(fifo);
}

// Everything in the program's data folder, one path a line.
std::string ProgramFiles() {
    QStringList paths;
    QDirIterator it(ProgramRun::DataFolder(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) paths.append(it.next());
    paths.sort();
    return paths.join("\n").toStdString();
}

// The loader held while it binds the program's libraries (Qt's web engine among them), long
// before the program's own code can run, as a busy machine holds a start: each signal that
// ends a program ends it there with 0, and it leaves nothing running and nothing written.
TEST(EarlySignalTest, EachEndingSignalEndsAStartHeldWhileItsLibrariesLoad) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir temp;
        const std::string fifo = temp.path() + "/stall";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string before = ProgramFiles();
        auto program = StartProgramWithStallingLoads("libQt5WebEngineCore", fifo);
        ASSERT_TRUE(
            PollUntil([&] { return QFileInfo::exists(QString::fromStdString(fifo) + ".waiting"); },
                      std::chrono::seconds(60)));
        EXPECT_EQ(program->Stop(signal, std::chrono::minutes(1)), 0);
        EXPECT_EQ(ProgramFiles(), before);
    }
}

// The stored download folder's opens are held in the system: the start and the page's change
// go on without it, and the folder is not used.
TEST(DownloadFolderTest, AFolderThatDoesNotAnswerHoldsNoStartAndNoChange) {
    TempDir temp;
    const QString stalled = QString::fromStdString(temp.path()) + "/stalled-disk";
    ASSERT_TRUE(QDir().mkpath(stalled));
    const std::string fifo = temp.path() + "/stall";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ProgramStart start;
    start.prepare = [&] {
        QSettings(DataFile("preferences.ini"), QSettings::IniFormat)
            .setValue("DownloadDir", stalled);
    };
    auto run = StartWithStallingOpens("stalled-disk", fifo, start);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(fifo) + ".waiting")) << "never probed";
    LocalApi api(*run);
    ASSERT_EQ(api.SignIn().error(), 0);
    EXPECT_EQ(api.Call("GET", "options").body.value("downloadDir").toString(),
              QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    const Answer refused =
        api.Call("POST", "options", {{"downloadDir", stalled}}, "", std::chrono::seconds(10));
    EXPECT_EQ(refused.error(), 2) << refused.Describe();
    ExpectEndsOnSigterm([&] { return run->Stop(SIGTERM, std::chrono::minutes(1)); });
    ReleaseStalledOpen(fifo);
}

TEST(DesktopLanguageTest, TheDesktopsLanguageHoldsUntilTheUserPicksOne) {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) qunsetenv(variable);
    qputenv("LANG", "zh_CN.UTF-8");
    ProgramRun run;
    LocalApi api(run);
    ASSERT_EQ(api.SignIn().error(), 0);
    EXPECT_EQ(api.Call("GET", "options").body.value("language").toInt(), 1);
    EXPECT_FALSE(QSettings(DataFile("preferences.ini"), QSettings::IniFormat).contains("Language"));
    EXPECT_EQ(api.Call("POST", "options", {{"language", 0}}).error(), 0);
    run.StartAgain();
    LocalApi again(run);
    ASSERT_EQ(again.SignIn().error(), 0);
    EXPECT_EQ(again.Call("GET", "options").body.value("language").toInt(), 0);
}

}  // namespace
}  // namespace nrx::test

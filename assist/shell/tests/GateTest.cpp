// A transfer gate made through the server's page: files dropped into the gate folder travel
// to the server as a finished upload, and with the move option each ends under "Sent" with
// its bytes.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "FileBytes.h"
#include "ProgramRun.h"
#include "SampleFolder.h"
#include "ServerPages.h"
#include "TempDir.h"
#include "WebDriver.h"

namespace nrx::test {
namespace {

const int kMoveToSent = 2;

TEST(GateTest, FilesDroppedIntoAGateArriveAndMoveUnderSent) {
    if (!WebDriver::Available()) GTEST_SKIP() << "chromium and chromedriver are needed";
    ProgramRun run;
    WebDriver browser;
    ASSERT_EQ(SignInThroughPage(browser, run.server().BaseUrl()), "");

    TempDir place;
    const QString gate = QString::fromStdString(place.path()) + "/outbox";
    ASSERT_TRUE(QDir().mkpath(gate));
    const QJsonValue created = PageLocalCall(browser, "POST", "tg",
                                             {{"tgPath", gate},
                                              {"tgName", "outbox"},
                                              {"ownerID", ProgramRun::SignedInUserId()},
                                              {"projectID", "project-1"},
                                              {"uploadedOption", kMoveToSent},
                                              {"start", 1}});
    ASSERT_EQ(created["error"].toInt(-1), 0)
        << QJsonDocument(created.toObject()).toJson().toStdString();

    // The files are made apart and then dropped in, as a user moves them into the folder.
    TempDir staging;
    const QString dropped =
        MakeSampleFolder(QString::fromStdString(staging.path()), "dropped", 1 << 20);
    ASSERT_TRUE(QDir().rename(dropped, gate + "/dropped"));

    const QJsonObject upload = WaitForFinishedTask(browser, "tgPath", gate);
    ASSERT_FALSE(upload.isEmpty()) << "the gate's upload did not finish";
    EXPECT_EQ(upload["fileNumFile"].toInt(), RelativeFilePaths(gate + "/Sent/dropped").size());

    // Moved, not copied: under "Sent" with every byte, nothing left where they were dropped.
    MakeSampleFolder(QString::fromStdString(staging.path()), "original", 1 << 20);
    EXPECT_TRUE(SameFolderFiles(QString::fromStdString(staging.path()) + "/original",
                                gate + "/Sent/dropped"));
    EXPECT_TRUE(RelativeFilePaths(gate + "/dropped").isEmpty());
}

}  // namespace
}  // namespace nrx::test

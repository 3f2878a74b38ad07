// The whole program in browser mode: a user's own browser (headless Debian Chromium, trusting
// the program's local authority through the user's NSS database) opens the development
// server's pages, signs in, activates the running NorixAssist through its local API, uploads
// a folder and downloads it again; the copy holds every byte and both tasks are finished in
// the user's task_record.db.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "SampleFolder.h"
#include "ServerPages.h"
#include "TempDir.h"
#include "WebDriver.h"

namespace nrx::test {
namespace {

// The finish times of the user's tasks as task_record.db holds them.
QList<qint64> RecordedFinishTimes() {
    QList<qint64> times;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "records");
        db.setDatabaseName(ProgramRun::TaskRecordDb());
        if (db.open()) {
            QSqlQuery query("select task_finishTime from dispatch_task", db);
            while (query.next()) times.append(query.value(0).toLongLong());
        }
    }
    QSqlDatabase::removeDatabase("records");
    return times;
}

TEST(BrowserModeTest, TheServersPageUploadsAFolderAndDownloadsItByteForByte) {
    if (!WebDriver::Available()) GTEST_SKIP() << "chromium and chromedriver are needed";
    ProgramRun run;
    TempDir files;
    const QString sample =
        MakeSampleFolder(QString::fromStdString(files.path()), "sample", 3 << 20);
    WebDriver browser;

    ASSERT_EQ(SignInThroughPage(browser, run.server().BaseUrl()), "");

    // The folder reaches the page as the program's drop hands it over; the page's own
    // buttons make the package and then the download.
    const QString packageId =
        UploadFolderThroughPage(browser, sample, "sample")["packageId"].toString();
    ASSERT_FALSE(packageId.isEmpty()) << "the upload did not finish";
    ASSERT_FALSE(DownloadPackageThroughPage(browser, packageId).isEmpty())
        << "the download did not finish";

    const QString copy = ProgramRun::DownloadedFolder("sample");
    ASSERT_FALSE(copy.isEmpty()) << "no downloaded folder";
    EXPECT_TRUE(SameFolderFiles(sample, copy));
    const QList<qint64> finished = RecordedFinishTimes();
    ASSERT_EQ(finished.size(), 2);
    for (qint64 time : finished) EXPECT_GT(time, 0);
}

}  // namespace
}  // namespace nrx::test

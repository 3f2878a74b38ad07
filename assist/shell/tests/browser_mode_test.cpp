// The whole program in browser mode: a user's own browser (headless Debian Chromium, trusting
// the program's local authority through the user's NSS database) opens the development
// server's pages, signs in, activates the running NorixAssist through its local API, uploads
// a folder and downloads it again; the copy holds every byte and both tasks are finished in
// the user's task_record.db.
#include <QDir>
#include <QDirIterator>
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

// The folder `name` under the download folder, wherever the user's subfolders put it.
QString DownloadedFolder(const QString& name) {
    QDirIterator found(QDir::homePath() + "/Downloads", {name}, QDir::Dirs,
                       QDirIterator::Subdirectories);
    return found.hasNext() ? found.next() : QString();
}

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
    const QString sample = MakeSampleFolder(QString::fromStdString(files.path()), "sample", 3 << 20);
    WebDriver browser;

    ASSERT_EQ(SignInThroughPage(browser, run.server().BaseUrl()), "");

    // The folder reaches the page as the program's drop hands it over; the page's own
    // buttons make the package and then the download.
    browser.Run("NorixDrage('folder', arguments[0]);"
                "document.getElementById('title').value = 'sample';",
                {sample});
    const QString upload = CreateTaskByButton(browser, "create-package");
    ASSERT_FALSE(upload.isEmpty());
    const QString packageId = WaitForFinishedTask(browser, "taskId", upload)["packageId"].toString();
    ASSERT_FALSE(packageId.isEmpty()) << "the upload did not finish";

    browser.Run("document.getElementById('download-package').value = arguments[0];", {packageId});
    const QString download = CreateTaskByButton(browser, "create-download");
    ASSERT_FALSE(download.isEmpty());
    ASSERT_FALSE(WaitForFinishedTask(browser, "taskId", download).isEmpty()) << "the download did not finish";

    const QString copy = DownloadedFolder("sample");
    ASSERT_FALSE(copy.isEmpty()) << "no downloaded folder";
    EXPECT_TRUE(SameFolderFiles(sample, copy));
    const QList<qint64> finished = RecordedFinishTimes();
    ASSERT_EQ(finished.size(), 2);
    for (qint64 time : finished) EXPECT_GT(time, 0);
}

}  // namespace
}  // namespace nrx::test

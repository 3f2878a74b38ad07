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
#include "TempDir.h"
#include "WebDriver.h"

namespace nrx::test {
namespace {

// Signs in on the login page and waits for the main page with an active key.
const char kSignIn[] = R"(
document.getElementById('account').value = arguments[0];
document.getElementById('password').value = arguments[1];
document.getElementById('sign-in').click();)";
const char kOnMainPage[] =
    "return location.pathname === '/app/main' && !!sessionStorage.getItem('norixActiveKey');";

// The page's own call of the local API, its reply handed back.
const char kLocalCall[] = R"(
const done = arguments[arguments.length - 1];
norixLocal(arguments[0], arguments[1], arguments[2] || undefined, arguments[3] || undefined)
  .then(done, (e) => done({error: -1, message: String(e)}));)";

// Waits until the page's finished-task list holds `count` tasks of the package.
bool WaitForFinishedTasks(WebDriver& browser, const QString& packageId, int count) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
        const QJsonValue reply = browser.RunAsync(
            kLocalCall, {"GET", "task-list", QJsonValue(), QJsonObject{{"taskFinish", 1}}});
        int finished = 0;
        for (const QJsonValue& task : reply["tasks"].toArray()) {
            if (task["packageId"].toString() == packageId) ++finished;
        }
        if (finished >= count) return true;
        browser.RunAsync("setTimeout(arguments[arguments.length - 1], 100);");
    }
    return false;
}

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

    browser.Open(run.server().BaseUrl() + "/app/login");
    browser.Run(kSignIn, {"demo", "demo"});
    ASSERT_TRUE(browser.WaitUntil(kOnMainPage))
        << browser.Run("return document.getElementById('status').textContent;").toString().toStdString();

    // The folder reaches the page as the program's drop would hand it over.
    browser.Run("NorixDrage('folder', arguments[0]);", {sample});
    const QJsonValue package = browser.RunAsync(
        kLocalCall, {"POST", "package",
                     QJsonObject{{"projectId", "project-1"}, {"title", "sample"}, {"notes", ""},
                                 {"receiverIds", QJsonArray()}, {"fileNames", QJsonArray()},
                                 {"folderNames", QJsonArray{sample}}}});
    ASSERT_EQ(package["error"].toInt(-1), 0) << QJsonDocument(package.toObject()).toJson().toStdString();
    const QString packageId = package["packageId"].toString();
    ASSERT_FALSE(packageId.isEmpty());
    ASSERT_TRUE(WaitForFinishedTasks(browser, packageId, 1)) << "the upload did not finish";

    browser.Run("document.getElementById('download-package').value = arguments[0];"
                "document.getElementById('create-download').click();",
                {packageId});
    ASSERT_TRUE(WaitForFinishedTasks(browser, packageId, 2)) << "the download did not finish";

    const QString copy = DownloadedFolder("sample");
    ASSERT_FALSE(copy.isEmpty()) << "no downloaded folder";
    EXPECT_TRUE(SameFolderFiles(sample, copy));
    const QList<qint64> finished = RecordedFinishTimes();
    ASSERT_EQ(finished.size(), 2);
    for (qint64 time : finished) EXPECT_GT(time, 0);
}

}  // namespace
}  // namespace nrx::test

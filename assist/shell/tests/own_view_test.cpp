// The program's own web view under Xvfb: the server's page in the program's window signs in
// (the program stays in its own view), a folder dropped on it is uploaded and downloaded again
// byte for byte; screenshots of the window are saved.
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include "DevToolsPage.h"
#include "ProgramRun.h"
#include "SampleFolder.h"
#include "ServerPages.h"
#include "TempDir.h"

namespace nrx::test {
namespace {

void SaveWindowShot(const QString& name) {
    QDir().mkpath(NRX_SHELL_ARTEFACTS);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString(NRX_SHELL_ARTEFACTS) +
                                                        "/own-view-" + name + ".png");
}

TEST(OwnViewTest, TheProgramsWindowUploadsAFolderAndDownloadsItByteForByte) {
    const int debugging = ProgramRun::FreeLocalPort();
    ProgramRun run(debugging);
    TempDir files;
    const QString sample = MakeSampleFolder(QString::fromStdString(files.path()), "sample", 1 << 20);
    DevToolsPage view(debugging);
    SaveWindowShot("1-login");

    ASSERT_EQ(SignInThroughPage(view, run.server().BaseUrl()), "");
    EXPECT_TRUE(view.Run("return navigator.userAgent.indexOf('QtWebEngine') >= 0;").toBool());
    SaveWindowShot("2-signed-in");

    // The shell hands a drop on its window to the page this way.
    view.Run("NorixDrage('folder', arguments[0]);"
             "document.getElementById('title').value = 'sample';",
             {sample});
    const QString upload = CreateTaskByButton(view, "create-package");
    ASSERT_FALSE(upload.isEmpty());
    const QString packageId = WaitForFinishedTask(view, "taskId", upload)["packageId"].toString();
    ASSERT_FALSE(packageId.isEmpty()) << "the upload did not finish";
    view.Run("document.getElementById('download-package').value = arguments[0];", {packageId});
    const QString download = CreateTaskByButton(view, "create-download");
    ASSERT_FALSE(download.isEmpty());
    ASSERT_FALSE(WaitForFinishedTask(view, "taskId", download).isEmpty()) << "the download did not finish";
    view.RunAsync("norixRefreshTasks().then(arguments[0]);");
    SaveWindowShot("3-downloaded");

    QDirIterator copies(QDir::homePath() + "/Downloads", {"sample"}, QDir::Dirs,
                        QDirIterator::Subdirectories);
    ASSERT_TRUE(copies.hasNext()) << "no downloaded folder";
    EXPECT_TRUE(SameFolderFiles(sample, copies.next()));
}

}  // namespace
}  // namespace nrx::test

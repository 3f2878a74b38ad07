// The program's own web view under Xvfb: the server's page in the program's window signs in
// (the program stays in its own view), a folder dropped on it is uploaded and downloaded again
// byte for byte; screenshots of the window are saved.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include "DevToolsPage.h"
#include "FixedLocalPort.h"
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
    const int debugging = FixedLocalPort();
    ProgramRun run(debugging);
    TempDir files;
    const QString sample =
        MakeSampleFolder(QString::fromStdString(files.path()), "sample", 1 << 20);
    DevToolsPage view(debugging);
    SaveWindowShot("1-login");

    ASSERT_EQ(SignInThroughPage(view, run.server().BaseUrl()), "");
    EXPECT_TRUE(view.Run("return navigator.userAgent.indexOf('QtWebEngine') >= 0;").toBool());
    SaveWindowShot("2-signed-in");

    // The folder reaches the page as the program's drop hands it over; the page's own
    // buttons make the package and then the download.
    const QString packageId =
        UploadFolderThroughPage(view, sample, "sample")["packageId"].toString();
    ASSERT_FALSE(packageId.isEmpty()) << "the upload did not finish";
    ASSERT_FALSE(DownloadPackageThroughPage(view, packageId).isEmpty())
        << "the download did not finish";
    view.RunAsync("norixRefreshTasks().then(arguments[0]);");
    SaveWindowShot("3-downloaded");

    const QString copy = ProgramRun::DownloadedFolder("sample");
    ASSERT_FALSE(copy.isEmpty()) << "no downloaded folder";
    EXPECT_TRUE(SameFolderFiles(sample, copy));
}

}  // namespace
}  // namespace nrx::test

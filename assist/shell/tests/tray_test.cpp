// The tray icon: its exit entry ends the program the way the system's quit request does (the
// event loop ends, the update worker's thread and the local API server stop, the port is free
// again); a click brings the right window to the front; other clicks do nothing.
#include <QAction>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "DevServerProcess.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/CMiniTray.h"
#include "shell/CThread.h"

namespace nrx::test {
namespace {

// The names of this process's threads, but Qt's network bearer thread, which the first
// network request starts and the application object ends.
std::string Threads() {
    QStringList names;
    for (const QString& id : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + id + "/comm");
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll().trimmed());
    }
    names.removeAll("Qt bearer threa");
    names.sort();
    return names.join(',').toStdString();
}

bool PortFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

using TrayTest = ShellWindows;

TEST_F(TrayTest, ExitEntryEndsTheProgramCleanly) {
    // No answer comes from this update server; the request is still in flight at the exit.
    qputenv("NORIX_UPDATE_SERVER", "https://127.0.0.1:1");
    Start({}, 1);
    EXPECT_EQ(main_->tray()->exitAction()->text(), "退出");
    EXPECT_EQ(main_->tray()->toolTip(), "QUIB Enterprise 3.0");
    const std::string threadsBefore = Threads();
    StartCore();
    EXPECT_FALSE(PortFree(apiPort_));
    main_->slot_checkupdate(false);
    QThread* worker = main_->updateWorker()->workerThread();
    ASSERT_TRUE(WaitUntil([&] { return worker->isRunning(); }));

    QEventLoop program;
    bool ended = false;
    QTimer::singleShot(0, [&] { main_->tray()->exitAction()->trigger(); });
    QTimer::singleShot(kWebTimeoutMs, [&] { program.exit(1); });
    ended = program.exec() == 0;
    EXPECT_TRUE(ended);
    EXPECT_EQ(main_->tray(), nullptr);
    EXPECT_TRUE(worker->isFinished());
    EXPECT_TRUE(PortFree(apiPort_));
    EXPECT_EQ(Threads(), threadsBefore);
}

TEST_F(TrayTest, ClickBringsTheShownServerBackOtherClicksDoNothing) {
    DevServerProcess server;
    Start({{"dev", QString::fromStdString(server.BaseUrl()), true}});
    ASSERT_TRUE(WaitConnected());
    main_->close();
    for (auto reason :
         {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        main_->tray()->slot_activatedSysTrayIcon(reason);
        EXPECT_FALSE(main_->isVisible());
    }
    main_->tray()->slot_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(main_->isVisible());
    EXPECT_FALSE(login_->isVisible());
    EXPECT_EQ(main_->tray()->exitAction()->text(), "Quit");
}

}  // namespace
}  // namespace nrx::test

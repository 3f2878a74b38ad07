// The update check from the Help menu against the development server's update document over
// verified HTTPS: a newer release, the same release and a broken document; a quiet check;
// failed requests; a document too large to read; a check asked while one waits. The request runs
// on the update worker's thread; the window shows on the GUI thread.
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "DevServerProcess.h"
#include "DialogWait.h"
#include "ShellWindows.h"
#include "TestTls.h"
#include "WebWait.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/CMiniTray.h"
#include "shell/CThread.h"

namespace nrx::test {
namespace {

DevServerConfig TlsServer() {
    DevServerConfig config;
    config.tls = true;
    return config;
}

// Qt's warnings while a test runs, such as an object used from a thread it does not live on.
QStringList* g_warnings = nullptr;

void KeepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && g_warnings) *g_warnings << message;
}

class UpdateCheckTest : public ShellWindows {
protected:
    UpdateCheckTest() {
        qputenv("NORIX_UPDATE_SERVER", server_.BaseUrl().c_str());
        g_warnings = &warnings_;
        previousHandler_ = qInstallMessageHandler(KeepWarnings);
    }
    ~UpdateCheckTest() override {
        if (main_) main_->handle_exit_application();
        qInstallMessageHandler(previousHandler_);
        g_warnings = nullptr;
        // The process's environment outlives the test: a later one trusts no authority.
        qunsetenv("NORIX_UPDATE_SERVER");
        qunsetenv("NORIX_UPDATE_CA_FILE");
    }

    // For the program's check; the test's own requests (SetAnswer) trust it by themselves.
    static void TrustTestAuthority() {
        qputenv("NORIX_UPDATE_CA_FILE", QByteArray::fromStdString(TestCaFile()));
    }

    void SetAnswer(const char* answer) {
        QNetworkAccessManager network;
        QNetworkRequest request(
            QUrl(QString::fromStdString(server_.BaseUrl()) + "/_devserver/release"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QString::fromStdString(TestCaFile()));
        request.setSslConfiguration(tls);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = network.post(request, QByteArray("{\"answer\":\"") + answer + "\"}");
        ASSERT_TRUE(WaitUntil([&] { return reply->isFinished(); }));
        ASSERT_EQ(reply->readAll(), "{\"errno\":0}");
        delete reply;
    }

    // Starts a check from the Help menu and waits until its answer was evaluated.
    void CheckFromHelp() {
        Check([&] { main_->helpMenu()->actions().at(2)->trigger(); });
    }
    void Check(const std::function<void()>& start) {
        int before = checks_;
        start();
        CCheckUpdateUI* dialog = main_->updateCheckUI();
        ASSERT_NE(dialog, nullptr);
        if (!connected_) {
            QObject::connect(dialog, &CCheckUpdateUI::sig_checked, [&] { ++checks_; });
            connected_ = true;
        }
        ASSERT_TRUE(WaitUntil([&] { return checks_ > before; }));
    }
    QString Message() const { return main_->updateCheckUI()->messageLabel()->text(); }
    QString Version() const { return main_->updateCheckUI()->versionLabel()->text(); }

    DevServerProcess server_{TlsServer()};
    QStringList warnings_;
    QtMessageHandler previousHandler_ = nullptr;
    int checks_ = 0;
    bool connected_ = false;
};

struct Answer {
    int language;
    const char* answer;
    const char* message;
    const char* version;
    bool newer;
    const char* screenshot;
};

TEST_F(UpdateCheckTest, HelpCheckAgainstTheThreeAnswers) {
    const Answer answers[] = {
        {0, "same", "You are using the latest version", "3.0.0", false, "update-same-en"},
        {0, "newer", "Find a new version, download it?", "3.0.1", true, "update-newer-en"},
        // A broken document says nothing: the check failed, whatever the last one found.
        {0, "broken", "Check update failed", "", false, "update-broken-en"},
        {1, "newer", "发现新版本是否下载", "3.0.1", true, "update-newer-cn"},
        {1, "same", "您正在使用最新版本", "3.0.0", false, "update-same-cn"},
        {1, "broken", "检查更新失败", "", false, "update-broken-cn"},
    };
    TrustTestAuthority();
    Start({});
    UrlRecorder desktop({"https", "http"});
    CCheckUpdateUI* first = nullptr;
    CThread* worker = nullptr;
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.screenshot);
        if (main_->language() != a.language) main_->slot_switch_language(a.language);
        SetAnswer(a.answer);
        CheckFromHelp();
        CCheckUpdateUI* dialog = main_->updateCheckUI();
        // One worker and one window for every check.
        if (!first) {
            first = dialog;
            worker = main_->updateWorker();
            EXPECT_NE(worker->workerThread(), QThread::currentThread());
            EXPECT_TRUE(worker->workerThread()->isRunning());
        }
        EXPECT_EQ(dialog, first);
        EXPECT_EQ(main_->updateWorker(), worker);
        EXPECT_EQ(Message(), a.message);
        EXPECT_EQ(Version(), a.version);
        EXPECT_EQ(dialog->foundNewer(), a.newer);
        // Not quiet: every answer shows over the login window, blocking no other window.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->isModal());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // A newer release may be declined.
        EXPECT_EQ(dialog->declineButton()->isVisible(), a.newer);
        EXPECT_EQ(dialog->declineButton()->text(), a.language == 0 ? "Cancel" : "取消");
        EXPECT_EQ(dialog->objectName(), "checkupdate");
        EXPECT_EQ(dialog->size(), QSize(310, 170));
        EXPECT_EQ(dialog->pos(), CentredOver(dialog, login_));
        EXPECT_TRUE(BelongsTo(dialog, login_));
        EXPECT_TRUE(StaysAboveWhenActivated(dialog, login_));
        EXPECT_EQ(dialog->titleLabel()->text(), a.language == 0 ? "Tips" : "提示");
        EXPECT_EQ(dialog->okButton()->text(), a.language == 0 ? "OK" : "确定");
        SaveScreenshot(dialog, a.screenshot);
        dialog->okButton()->click();
        EXPECT_FALSE(dialog->isVisible());
    }
    // Over the main window while it shows.
    main_->show();
    CheckFromHelp();
    EXPECT_TRUE(BelongsTo(main_->updateCheckUI(), main_));
    EXPECT_TRUE(StaysAboveWhenActivated(main_->updateCheckUI(), main_));
    main_->updateCheckUI()->okButton()->click();
    // OK opened the https download address of each newer release, and nothing else.
    const QUrl download("https://127.0.0.1/enterprise/release/3.0/NorixAssist-3.0.1.dmg");
    EXPECT_EQ(desktop.urls, QList<QUrl>({download, download}));
    EXPECT_TRUE(warnings_.filter("thread", Qt::CaseInsensitive).isEmpty())
        << warnings_.join('\n').toStdString();
}

TEST_F(UpdateCheckTest, NewerReleaseIsDeclinedWhileTheTrayStaysUsable) {
    TrustTestAuthority();
    Start({});
    UrlRecorder desktop({"https", "http"});
    SetAnswer("newer");
    CheckFromHelp();
    CCheckUpdateUI* dialog = main_->updateCheckUI();
    ASSERT_TRUE(dialog->isVisible());
    dialog->declineButton()->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(desktop.urls.isEmpty());

    // Shown again, it does not stand in the way of the tray's Exit.
    CheckFromHelp();
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    QEventLoop program;
    QTimer::singleShot(0, &program, [&] { main_->tray()->exitAction()->trigger(); });
    QTimer::singleShot(kWebTimeoutMs, &program, [&] { program.exit(1); });
    EXPECT_EQ(program.exec(), 0);
    EXPECT_EQ(main_->tray(), nullptr);
    EXPECT_TRUE(desktop.urls.isEmpty());
}

TEST_F(UpdateCheckTest, QuietCheckShowsOnlyANewerRelease) {
    TrustTestAuthority();
    Start({});
    Check([&] { main_->slot_checkupdate(true); });
    EXPECT_FALSE(main_->updateCheckUI()->isVisible());
    EXPECT_EQ(Message(), "You are using the latest version");
    SetAnswer("newer");
    // Later checks keep the first call's flag.
    Check([&] { main_->slot_checkupdate(false); });
    EXPECT_TRUE(main_->updateCheckUI()->isVisible());
    main_->updateCheckUI()->closeButton()->click();
    SetAnswer("broken");
    Check([&] { main_->slot_checkupdate(false); });
    EXPECT_FALSE(main_->updateCheckUI()->isVisible());
    EXPECT_FALSE(main_->updateCheckUI()->foundNewer());
}

TEST_F(UpdateCheckTest, FailedRequestsShowCheckUpdateFailed) {
    Start({});
    // The server's certificate is not trusted: TLS is verified.
    CheckFromHelp();
    EXPECT_EQ(Message(), "Check update failed");
    EXPECT_EQ(Version(), "");
    main_->updateCheckUI()->close();
    // A document that is not there (404).
    TrustTestAuthority();
    qputenv("NORIX_UPDATE_SERVER", (server_.BaseUrl() + "/missing").c_str());
    SetAnswer("newer");
    CheckFromHelp();
    EXPECT_EQ(Message(), "Check update failed");
    EXPECT_FALSE(main_->updateCheckUI()->foundNewer());
    EXPECT_TRUE(main_->updateCheckUI()->isVisible());
}

TEST_F(UpdateCheckTest, ANewCheckTakesThePlaceOfOneWaiting) {
    // An update server that takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    qputenv("NORIX_UPDATE_SERVER", "http://127.0.0.1:" + QByteArray::number(silent.serverPort()));
    TrustTestAuthority();
    Start({});
    main_->helpMenu()->actions().at(2)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return silent.hasPendingConnections(); }));
    qputenv("NORIX_UPDATE_SERVER", server_.BaseUrl().c_str());
    SetAnswer("newer");
    // Answered at once: the check that waited, on the same worker, was forgotten.
    CheckFromHelp();
    EXPECT_EQ(Message(), "Find a new version, download it?");
}

TEST_F(UpdateCheckTest, AServerThatNeverAnswersMakesAFailedCheck) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    qputenv("NORIX_UPDATE_SERVER", "http://127.0.0.1:" + QByteArray::number(silent.serverPort()));
    Start({});
    main_->helpMenu()->actions().at(2)->trigger();
    CCheckUpdateUI* dialog = main_->updateCheckUI();
    ASSERT_NE(dialog, nullptr);
    bool checked = false;
    QObject::connect(dialog, &CCheckUpdateUI::sig_checked, [&] { checked = true; });
    EXPECT_TRUE(WaitUntil([&] { return checked; }, (UpdateFetch::kLimitSeconds + 10) * 1000));
    EXPECT_EQ(Message(), "Check update failed");
}

TEST_F(UpdateCheckTest, OversizedDocumentIsDropped) {
    // A document naming a newer release, padded past what the check reads.
    QByteArray document = R"({"mac":{"version":"9.0.0","downloadUrl":"https://dl.test/c"}})";
    document += QByteArray(1024 * 1024, ' ');
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* client = server.nextPendingConnection();
        client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(document.size()) + "\r\n\r\n" + document);
    });
    qputenv("NORIX_UPDATE_SERVER", "http://127.0.0.1:" + QByteArray::number(server.serverPort()));
    Start({});
    CheckFromHelp();
    EXPECT_EQ(Message(), "Check update failed");
    EXPECT_FALSE(main_->updateCheckUI()->foundNewer());
}

}  // namespace
}  // namespace nrx::test

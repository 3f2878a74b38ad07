// The Help menu's dialogs, the settings dialog and the question before leaving browser mode:
// each made on demand, centred over the main window when it shows, else over the login window,
// 30 pixels higher, run modally, with its texts in the shown language; what their buttons do;
// the manual and the debugging view.
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "DialogWait.h"
#include "FixedLocalPort.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "shell/CAboutUI.h"
#include "shell/CLoginUI.h"
#include "shell/CMachineCodeUI.h"
#include "shell/CMainWindow.h"
#include "shell/CSetting.h"
#include "shell/CSwitchModeUI.h"
#include "shell/ShellSettingsFile.h"

namespace nrx::test {
namespace {

struct LanguageTexts {
    int language;
    const char* suffix;
    const char* version;
    const char* log;
    const char* tip;
    const char* prompt;
    const char* copy;
    const char* setting;
    const char* autoStart;
    const char* tray;
    int settingWidth;
    const char* switchMode;
    const char* ok;
    const char* cancel;
};

void PrintTo(const LanguageTexts& texts, std::ostream* out) {
    *out << texts.suffix;
}

const LanguageTexts kLanguages[] = {
    {0, "en", "Version:3.0.0 Build 14", "System Log", "Tips", "Your current device code is", "Copy",
     "Settings", "Start up automatically when system starts",
     "Minimize to system tray when window closed", 370,
     "Click OK will stop active transmission tasks on the browser, and switch to client app "
     "login. Continue?",
     "OK", "Cancel"},
    {1, "cn", "版本:3.0.0 Build 14", "传输日志", "提示", "您当前的设备码为", "复制", "设置",
     "开机自动启动", "窗口关闭时最小化到托盘", 310,
     "退出将停止浏览器上的传输任务并切换到客户端登录，确定退出？", "确定", "取消"},
};

class DialogTest : public ShellWindows {
protected:
    // The shell as main makes it, with the core (for the device code) and the local API.
    void StartWithCore(int language) {
        Start({}, language);
        StartCore();
    }
    ~DialogTest() override {
        if (main_) main_->handle_exit_application();
    }
    QAction* HelpAction(int index) const { return main_->helpMenu()->actions().at(index); }
};

class DialogLanguageTest : public DialogTest,
                           public ::testing::WithParamInterface<LanguageTexts> {};

TEST_P(DialogLanguageTest, HelpDialogsOpenCentredWithTheirTexts) {
    const LanguageTexts& texts = GetParam();
    StartWithCore(texts.language);
    ASSERT_TRUE(login_->isVisible());
    ASSERT_FALSE(main_->isVisible());
    // The user opens Help once the window manager has placed the window the dialogs centre on.
    ASSERT_TRUE(WaitActive(login_));
    const QString suffix = texts.suffix;

    EXPECT_TRUE(InspectModal<CAboutUI>([&] { HelpAction(0)->trigger(); },
                                       [&](CAboutUI* about) {
                                           EXPECT_EQ(about->objectName(), "about");
                                           EXPECT_EQ(about->size(), QSize(330, 414));
                                           EXPECT_EQ(about->windowFlags() & Qt::FramelessWindowHint,
                                                     Qt::FramelessWindowHint);
                                           EXPECT_EQ(about->pos(), CentredOver(about, login_));
                                           EXPECT_TRUE(BelongsTo(about, login_));
                                           EXPECT_EQ(about->versionLabel()->text(), texts.version);
                                           EXPECT_EQ(about->logButton()->text(), texts.log);
                                           // The log button is centred on its text.
                                           const QRect log = about->logButton()->geometry();
                                           EXPECT_NEAR(log.center().x(), 165, 1);
                                           SaveScreenshot(about, "about-" + suffix);
                                       }));

    EXPECT_TRUE(InspectModal<CMachineCodeUI>(
        [&] { HelpAction(1)->trigger(); },
        [&](CMachineCodeUI* code) {
            EXPECT_EQ(code->objectName(), "tipui");
            // As wide as the code needs, at least 310.
            EXPECT_GE(code->width(), 310);
            EXPECT_EQ(code->height(), 170);
            const QLabel* label = code->codeLabel();
            EXPECT_FALSE(label->wordWrap());
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
            EXPECT_EQ(label->x(), 26);
            EXPECT_EQ(label->geometry().right(), code->width() - 27);
            EXPECT_EQ(code->copyButton()->x(), code->width() - 98);
            EXPECT_EQ(code->pos(), CentredOver(code, login_));
            EXPECT_TRUE(BelongsTo(code, login_));
            EXPECT_EQ(code->titleLabel()->text(), texts.tip);
            EXPECT_EQ(code->promptLabel()->text(), texts.prompt);
            EXPECT_EQ(code->copyButton()->text(), texts.copy);
            EXPECT_FALSE(code->codeLabel()->text().isEmpty());
            EXPECT_EQ(code->codeLabel()->text(), main_->deviceCode());
            SaveScreenshot(code, "machine-code-" + suffix);
        }));

    // The settings dialog is in no menu.
    EXPECT_TRUE(
        InspectModal<CSetting>([&] { main_->slot_settingUI(); },
                               [&](CSetting* setting) {
                                   EXPECT_EQ(setting->objectName(), "setting");
                                   EXPECT_EQ(setting->size(), QSize(texts.settingWidth, 170));
                                   EXPECT_EQ(setting->pos(), CentredOver(setting, login_));
                                   EXPECT_TRUE(BelongsTo(setting, login_));
                                   EXPECT_EQ(setting->autoStartBox()->text(), texts.autoStart);
                                   EXPECT_EQ(setting->trayBox()->text(), texts.tray);
                                   EXPECT_EQ(setting->autoStartBox()->width(), texts.settingWidth);
                                   EXPECT_EQ(setting->trayBox()->width(), texts.settingWidth);
                                   EXPECT_EQ(setting->findChild<QLabel*>()->text(), texts.setting);
                                   SaveScreenshot(setting, "settings-" + suffix);
                               }));
    // The question before leaving browser mode, over the login window.
    login_->handle_switch_brower_model(true);
    EXPECT_TRUE(InspectModal<CSwitchModeUI>(
        [&] { login_->browserModeLink()->click(); },
        [&](CSwitchModeUI* question) {
            EXPECT_EQ(question->objectName(), "tipui");
            EXPECT_EQ(question->size(), QSize(310, 170));
            EXPECT_EQ(question->pos(), CentredOver(question, login_));
            EXPECT_TRUE(BelongsTo(question, login_));
            EXPECT_EQ(question->titleLabel()->text(), texts.tip);
            EXPECT_EQ(question->messageLabel()->text(), texts.switchMode);
            EXPECT_EQ(question->okButton()->text(), texts.ok);
            EXPECT_EQ(question->cancelButton()->text(), texts.cancel);
            SaveScreenshot(question, "switch-mode-" + suffix);
            question->cancelButton()->click();
        }));
    EXPECT_TRUE(login_->isBrowserMode());
    // Each dialog ended with its run.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogLanguageTest, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<LanguageTexts>& info) {
                             return std::string(info.param.suffix);
                         });

TEST_F(DialogTest, DialogsCentreOnAndBelongToTheMainWindowWhileItShows) {
    StartWithCore(0);
    main_->setGeometry(100, 120, 900, 640);
    main_->show();
    ASSERT_TRUE(WaitUntil([&] { return main_->isVisible(); }));
    EXPECT_TRUE(InspectModal<CAboutUI>([&] { HelpAction(0)->trigger(); },
                                       [&](CAboutUI* about) {
                                           EXPECT_EQ(about->pos(), CentredOver(about, main_));
                                           EXPECT_EQ(about->pos(),
                                                     QPoint(100 + 450 - 165, 120 + 320 - 207 - 30));
                                           EXPECT_TRUE(BelongsTo(about, main_));
                                       }));
}

TEST_F(DialogTest, DeviceCodeCopyPutsTheShownCodeOnTheClipboard) {
    StartWithCore(0);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText("before", QClipboard::Clipboard);
    // The close button closes without copying.
    EXPECT_TRUE(InspectModal<CMachineCodeUI>([&] { HelpAction(1)->trigger(); },
                                             [&](CMachineCodeUI* code) {
                                                 code->closeButton()->click();
                                                 EXPECT_FALSE(code->isVisible());
                                             }));
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), "before");
    QString shown;
    EXPECT_TRUE(InspectModal<CMachineCodeUI>([&] { HelpAction(1)->trigger(); },
                                             [&](CMachineCodeUI* code) {
                                                 shown = code->codeLabel()->text();
                                                 code->copyButton()->click();
                                                 EXPECT_FALSE(code->isVisible());
                                             }));
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), shown);
}

TEST_F(DialogTest, SettingsOkWritesOnlyAChangedChoice) {
    Start({});
    const QString path = ShellSettingsPath();
    ASSERT_TRUE(QFile::remove(path));
    // No change: nothing is written.
    EXPECT_TRUE(InspectModal<CSetting>([&] { main_->slot_settingUI(); },
                                       [&](CSetting* setting) {
                                           EXPECT_TRUE(setting->autoStartBox()->isChecked());
                                           EXPECT_TRUE(setting->trayBox()->isChecked());
                                           setting->okButton()->click();
                                       }));
    EXPECT_FALSE(QFile::exists(path));
    // The tray choice alone.
    EXPECT_TRUE(InspectModal<CSetting>([&] { main_->slot_settingUI(); },
                                       [&](CSetting* setting) {
                                           setting->trayBox()->setChecked(false);
                                           setting->okButton()->click();
                                           EXPECT_FALSE(setting->isVisible());
                                       }));
    ShellSettings saved = ReadShellSettings(path).settings;
    EXPECT_TRUE(saved.autoStart);
    EXPECT_FALSE(saved.miniTray);
    EXPECT_FALSE(main_->shellSettings().miniTray);
    // A new dialog starts from the saved choices; its close button changes nothing.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_TRUE(InspectModal<CSetting>([&] { main_->slot_settingUI(); },
                                       [&](CSetting* setting) {
                                           EXPECT_FALSE(setting->trayBox()->isChecked());
                                           setting->autoStartBox()->setChecked(false);
                                           setting->closeButton()->click();
                                       }));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(main_->shellSettings().autoStart);
}

TEST_F(DialogTest, AboutLogButtonShowsTheDataFolder) {
    Start({});
    UrlRecorder desktop({"file"});
    EXPECT_TRUE(InspectModal<CAboutUI>([&] { HelpAction(0)->trigger(); },
                                       [&](CAboutUI* about) { about->logButton()->click(); }));
    ASSERT_EQ(desktop.urls.size(), 1);
    EXPECT_EQ(
        desktop.urls[0],
        QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
}

TEST_F(DialogTest, UserManualOpensTheFileShippedWithTheProgram) {
    Start({});
    UrlRecorder desktop({"file"});
    const QString manual = QCoreApplication::applicationDirPath() + "/VUZOvodaz.pdf";
    ASSERT_FALSE(QFile::exists(manual));
    // Missing: nothing to open, and nothing said.
    main_->slot_UserManaual();
    EXPECT_TRUE(desktop.urls.isEmpty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Installed, it lies in the data folder beside bin/; a copy beside the program comes first.
    const QString shared = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                           "/../share/NorixAssist/VUZOvodaz.pdf");
    for (const QString& path : {shared, manual}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        main_->slot_UserManaual();
    }
    QFile::remove(manual);
    QDir(QFileInfo(shared).path()).removeRecursively();
    ASSERT_EQ(desktop.urls.size(), 2);
    EXPECT_EQ(desktop.urls[0], QUrl::fromLocalFile(shared));
    EXPECT_EQ(desktop.urls[1], QUrl::fromLocalFile(manual));
}

TEST_F(DialogTest, F5ShowsAndHidesTheDebuggingView) {
    const QByteArray port = QByteArray::number(FixedLocalPort());
    qputenv("NORIX_REMOTE_DEBUGGING_PORT", port);
    Start({});
    QWebEngineView* debug = main_->debugView();
    ASSERT_NE(debug, nullptr);
    main_->resize(900, 600);
    EXPECT_TRUE(debug->isHidden());
    for (bool visible : {true, false}) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
        QCoreApplication::sendEvent(main_, &press);
        EXPECT_EQ(!debug->isHidden(), visible);
        EXPECT_EQ(debug->page()->requestedUrl(), QUrl("http://127.0.0.1:" + port + "/"));
    }
    EXPECT_EQ(debug->size(), QSize(900, 200));
    qunsetenv("NORIX_REMOTE_DEBUGGING_PORT");
}

}  // namespace
}  // namespace nrx::test

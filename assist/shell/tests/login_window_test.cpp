// The login window: its pages, Continue with typed and saved servers, the default box, the
// saved list edited by sign-ins and deletes (stored in ServerConfig.xml and mirrored in the
// Server menu), the http warning and browser mode.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DevServerProcess.h"
#include "DialogWait.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "core/NorixCore.h"
#include "httpd/NorixHttpd.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/CServerApproval.h"
#include "shell/CSwitchModeUI.h"
#include "shell/CWebEngineView.h"
#include "shell/LoginWidgets.h"
#include "shell/ShellGlobals.h"

namespace nrx::test {
namespace {

// The fixture adds a real development server to the windows of ShellWindows. Tests that need a
// page to be accepted use Base(); the others use hosts under .invalid, a name reserved never to
// resolve, so nothing there can answer.
class LoginWindowTest : public ShellWindows {
protected:
    QString Base() const { return QString::fromStdString(server_.BaseUrl()); }
    // The requested address, unlike the loaded one, can be compared right after a click and for a
    // host that never answers. Without a browser view it is empty.
    QString Requested() const {
        return main_->browserView() ? main_->browserView()->page()->requestedUrl().toString()
                                    : QString();
    }
    // The exit entry sits in the same menu as the servers, so it is left out by pointer, which
    // holds in either language.
    QStringList MenuEntries() const {
        QStringList texts;
        for (QAction* action : main_->serverMenu()->actions()) {
            if (action != main_->exitServerAction()) texts << action->text();
        }
        return texts;
    }
    // The button belongs to the widget set on the row, so the click takes the user's path. Rows
    // move up after a delete: row 0 is then the next server. The ASSERT leaves only this helper,
    // not the calling test.
    void DeleteRow(int row) {
        auto* item = qobject_cast<ItemWidgetFile*>(
            login_->dropDownView()->itemWidget(login_->dropDownView()->item(row)));
        ASSERT_NE(item, nullptr);
        item->deleteButton()->click();
    }

    DevServerProcess server_;
};

TEST_F(LoginWindowTest, WithoutSavedServersTheNewServerPageShows) {
    Start({});
    // isHidden() tells whether the widget itself was hidden, whatever the state of its parents, so
    // it shows which page was chosen.
    EXPECT_TRUE(login_->serverList()->isHidden());
    EXPECT_FALSE(login_->addressField()->isHidden());
    EXPECT_FALSE(login_->nameField()->isHidden());
    EXPECT_FALSE(login_->savedServerLink()->isHidden());
    EXPECT_TRUE(login_->newServerLink()->isHidden());
    EXPECT_EQ(login_->pageTitle()->text(), "Connect to the new server");
    EXPECT_EQ(login_->continueButton()->geometry(), QRect(100, 436, 300, 36));
    EXPECT_EQ(login_->nameField()->placeholderText(), "eg: xxx server");
    // Each link ends at x 399.
    EXPECT_EQ(login_->savedServerLink()->geometry().right(), 399);

    login_->savedServerLink()->click();
    EXPECT_FALSE(login_->serverList()->isHidden());
    EXPECT_EQ(login_->pageTitle()->text(), "Select Server");
    // The button sits 72 pixels higher here than on the new server page (364 against 436).
    EXPECT_EQ(login_->continueButton()->geometry(), QRect(100, 364, 300, 36));
}

TEST_F(LoginWindowTest, TypedAddressGetsHttpsUnlessItNamesItsScheme) {
    Start({});
    login_->addressField()->setText("files.invalid");
    login_->nameField()->setText("n");
    EXPECT_TRUE(login_->httpWarning()->isHidden());
    login_->continueButton()->click();
    EXPECT_EQ(Requested(), "https://files.invalid/app/login?uuid=");

    // Plain http is taken with a visible warning, and recorded after the page is accepted.
    login_->addressField()->setText(Base());
    EXPECT_FALSE(login_->httpWarning()->isHidden());
    login_->nameField()->setText("dev server");
    login_->defaultBox()->setChecked(true);
    SaveScreenshot(login_, "login-window");
    // The first address has to fail before the next try: click() does nothing on a disabled
    // button, so the test waits until Continue is enabled again.
    ASSERT_TRUE(
        WaitUntil([&] { return !main_->isConnected() && login_->continueButton()->isEnabled(); }));
    login_->continueButton()->click();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"dev server", Base(), true}}));
    EXPECT_EQ(MenuEntries(), QStringList{"dev server (" + Base() + ")"});
    EXPECT_TRUE(main_->serverMenu()->actions()[0]->isChecked());
}

TEST_F(LoginWindowTest, ContinueSplitsTheRowTextAtTheLastBrackets) {
    // The name has brackets of its own. Split at the first pair, "A (x) (address)" would give "x"
    // as the address; the last pair gives the name "A (x)" and the right address.
    Start({{"A (x)", Base(), false}});
    EXPECT_EQ(login_->serverList()->currentText(), "A (x) (" + Base() + ")");
    login_->continueButton()->click();
    EXPECT_EQ(Requested(), Base() + "/app/login?uuid=");
    ASSERT_TRUE(WaitConnected());
    // Already saved: the list keeps its entry as it was.
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"A (x)", Base(), false}}));
}

TEST_F(LoginWindowTest, DefaultBoxMarksEveryEntryWhoseAddressIsInTheShownText) {
    // The address of "a" is the beginning of the address of "b", so the text shown for "b"
    // contains both. "c" is the default and is therefore shown first, with the box ticked.
    Start({{"a", "http://h.invalid", false},
           {"b", "http://h.invalid:81", false},
           {"c", "http://other.invalid", true}});
    EXPECT_TRUE(login_->defaultBox()->isChecked());
    // The slot is called with the text directly. "b" is not a default, so the box goes off, while
    // the menu's tick moves to "b": that tick follows the shown server, not the default.
    login_->slot_comboBoxNameChanged("b (http://h.invalid:81)");
    EXPECT_FALSE(login_->defaultBox()->isChecked());
    EXPECT_TRUE(main_->serverMenu()->actions()[1]->isChecked());
    login_->defaultBox()->click();
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"a", "http://h.invalid", true},
                                                    {"b", "http://h.invalid:81", true},
                                                    {"c", "http://other.invalid", false}}));
    login_->defaultBox()->click();
    for (const ServerEntry& entry : SavedServers()) EXPECT_FALSE(entry.isDefault);
}

TEST_F(LoginWindowTest, SignInToASavedAddressKeepsItsNameAndDefault) {
    Start({{"old", "http://h.invalid", true}});
    // setChecked() emits no clicked signal, unlike click(), so the box goes off while the stored
    // entry stays the default.
    login_->defaultBox()->setChecked(false);
    // Entries are matched by address: this one is known, so neither the name "new" nor the
    // unticked box changes it.
    login_->handle_deal_account("new", "http://h.invalid");
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"old", "http://h.invalid", true}}));
    // A new address with the box ticked becomes the only default.
    login_->defaultBox()->setChecked(true);
    login_->handle_deal_account("second", "http://s.invalid");
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"old", "http://h.invalid", false},
                                                    {"second", "http://s.invalid", true}}));
    EXPECT_EQ(MenuEntries(), (QStringList{"old (http://h.invalid)", "second (http://s.invalid)"}));
}

TEST_F(LoginWindowTest, DeletingRowsUpdatesTheListTheFileAndTheMenu) {
    Start({{"a", "http://a.invalid", false},
           {"b", "http://b.invalid", true},
           {"c", "http://c.invalid", false}});
    EXPECT_EQ(login_->serverList()->currentText(), "b (http://b.invalid)");
    // Deleting another server leaves the selection alone.
    DeleteRow(0);
    // The shown server moved from row 1 to row 0, so the selection has to follow the entry and not
    // the row number.
    EXPECT_EQ(login_->serverList()->currentText(), "b (http://b.invalid)");
    // Deleting the shown one selects the last remaining server.
    DeleteRow(0);
    EXPECT_EQ(login_->serverList()->currentText(), "c (http://c.invalid)");
    // The default mark goes with the deleted "b"; "c" is selected but does not inherit it.
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"c", "http://c.invalid", false}}));
    EXPECT_EQ(MenuEntries(), QStringList{"c (http://c.invalid)"});
    // Deleting the only server empties the list text; Continue then does nothing.
    DeleteRow(0);
    EXPECT_TRUE(login_->serverList()->currentText().isEmpty());
    EXPECT_TRUE(SavedServers().isEmpty());
    EXPECT_TRUE(MenuEntries().isEmpty());
    EXPECT_EQ(login_->dropDownView()->count(), 0);
}

TEST_F(LoginWindowTest, BrowserModeAndLeavingItThroughTheQuestion) {
    Start({{"a", "http://a.invalid", false}});
    login_->handle_switch_brower_model(true);
    EXPECT_TRUE(g_isBrowseStartup);
    EXPECT_TRUE(login_->serverList()->isHidden());
    EXPECT_TRUE(login_->continueButton()->isHidden());
    EXPECT_FALSE(login_->browserNotice()->isHidden());
    EXPECT_FALSE(login_->browserModeLink()->isHidden());
    EXPECT_EQ(login_->browserModeLink()->text(), "please click here");

    // Cancel keeps browser mode; OK leaves it for the saved-server page.
    for (bool ok : {false, true}) {
        // Cancel has to be tried first, since OK ends the mode that the link belongs to. The first
        // function opens the question, the second answers it.
        EXPECT_TRUE(InspectModal<CSwitchModeUI>(
            [&] { login_->browserModeLink()->click(); },
            [&](CSwitchModeUI* question) {
                (ok ? question->okButton() : question->cancelButton())->click();
            }));
        EXPECT_EQ(login_->isBrowserMode(), !ok);
    }
    EXPECT_FALSE(g_isBrowseStartup);
    EXPECT_FALSE(login_->serverList()->isHidden());
    EXPECT_TRUE(login_->browserNotice()->isHidden());
    EXPECT_TRUE(login_->isVisible());
}

// A page of an unknown server asks through the local API, on one of its threads.
TEST_F(LoginWindowTest, AllowedUnknownServerJoinsTheSavedList) {
    Start({});
    CServerApproval approval(nullptr);
    for (bool allow : {false, true}) {
        // Starts at -1 so that a refusal (0) differs from no answer yet; atomic because the
        // callback may run on another thread than the one that waits.
        std::atomic<int> answered{-1};
        std::thread api([&] {
            approval.AskAllowServer("https://web.invalid:8443",
                                    [&](bool allowed) { answered = allowed ? 1 : 0; });
        });
        // Joining before anyone answers the box shows that AskAllowServer returns at once. If it
        // waited for the answer, this thread would block here and never show the box.
        api.join();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(WaitUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                box = qobject_cast<QMessageBox*>(widget);
                if (box && box->isVisible()) return true;
            }
            return false;
        }));
        EXPECT_TRUE(box->text().contains("https://web.invalid:8443"));
        for (QAbstractButton* button : box->buttons()) {
            // The button is found by its role, so the test does not depend on its text.
            if (box->buttonRole(button) ==
                (allow ? QMessageBox::AcceptRole : QMessageBox::RejectRole)) {
                button->click();
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return answered >= 0; }));
        EXPECT_EQ(answered, allow ? 1 : 0);
    }
    // The refused round stores nothing. The allowed one adds a single entry named by the host
    // alone, with the port kept in the address, and not as the default.
    EXPECT_EQ(SavedServers(),
              (QVector<ServerEntry>{{"web.invalid", "https://web.invalid:8443", false}}));
    EXPECT_EQ(MenuEntries(), QStringList{"web.invalid (https://web.invalid:8443)"});
}

// Saved servers and settings damaged before start-up: both files are set aside, the window
// tells the user of both in one notice that waits for nothing, and only once.
TEST_F(LoginWindowTest, DamagedStoredFilesAreToldOnceInOneNotice) {
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(appData);
    // One file is XML cut off in the middle of a tag, the other has a word where a number belongs.
    // Both must be on disk before Start() and StartCore(); each QFile closes at the end of its
    // round, which writes out its buffer.
    for (const auto& file : {std::make_pair(ServerConfigPath(), QByteArray("<ServerList><Ser")),
                             std::make_pair(preferencesFilePath(), QByteArray("MtuSize=abc\n"))}) {
        QFile damaged(file.first);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(file.second);
    }
    Start({});
    StartCore();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "setAsideNotice") box = qobject_cast<QMessageBox*>(widget);
        }
        return box && box->isVisible();
    }));
    // The notice gives the old path, an arrow and the new path. Only the fixed start of the added
    // ending is compared.
    EXPECT_TRUE(
        box->text().contains(ServerConfigPath() + " \u2192 " + ServerConfigPath() + ".damaged-"));
    EXPECT_TRUE(box->text().contains(preferencesFilePath() + " \u2192 " + preferencesFilePath() +
                                     ".damaged-"));
    EXPECT_FALSE(box->isModal());
    EXPECT_TRUE(SavedServers().isEmpty());
    // "abc" is not taken as a number, and the core runs with 1024.
    EXPECT_EQ(g_pNorixCore->GetMtuSize(), 1024);
    EXPECT_TRUE(g_pNorixCore->TakeSetAsideFiles().isEmpty()) << "told already";
}

TEST_F(LoginWindowTest, ChineseLayoutAndStatusLineFollowTheLanguage) {
    Start({});
    // Switching the language does not keep this text: the status line then shows the Chinese
    // message for a failed connection.
    login_->handle_set_login_state("loading...");
    main_->slot_switch_language(1);
    EXPECT_EQ(login_->statusLine()->text(),
              QString::fromUtf8("服务器连接失败，请检查网络或更换服务器地址"));
    EXPECT_EQ(login_->pageTitle()->text(), QString::fromUtf8("连接新服务器"));
    EXPECT_EQ(login_->savedServerLink()->text(), QString::fromUtf8("选择已连接过的服务器 >>"));
    // The Chinese text has another width, yet the link must still end level with the Continue
    // button: 100 + 300 - 1 = 399, as right() gives the last pixel inside.
    EXPECT_EQ(login_->savedServerLink()->geometry().right(), 399);
    EXPECT_FALSE(login_->browserNotice()->wordWrap());
    SaveScreenshot(login_, "login-window-chinese");
}

}  // namespace
}  // namespace nrx::test

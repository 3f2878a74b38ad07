// The login window: its pages, Continue with typed and saved servers, the default box, the
// saved list edited by sign-ins and deletes (stored in ServerConfig.xml and mirrored in the
// Server menu), the http warning and browser mode; what Continue and Enter say about wrong
// fields, and long server names in the font the program sets.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DevServerProcess.h"
#include "DialogWait.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "core/NorixCore.h"
#include "httpd/NorixHttpd.h"
#include "httpd/OriginAllowList.h"
#include "qt/ManualClock.h"
#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/CServerApproval.h"
#include "shell/CSwitchModeUI.h"
#include "shell/CWebEngineView.h"
#include "shell/LoginWidgets.h"
#include "shell/ShellGlobals.h"

namespace nrx::test {
namespace {

class LoginWindowTest : public ShellWindows {
protected:
    QString Base() const { return QString::fromStdString(server_.BaseUrl()); }
    QString Requested() const {
        return main_->browserView() ? main_->browserView()->page()->requestedUrl().toString()
                                    : QString();
    }
    QStringList MenuEntries() const {
        QStringList texts;
        for (QAction* action : main_->serverMenu()->actions()) {
            if (action != main_->exitServerAction()) texts << action->text();
        }
        return texts;
    }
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
    ASSERT_TRUE(
        WaitUntil([&] { return !main_->isConnected() && login_->continueButton()->isEnabled(); }));
    login_->continueButton()->click();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"dev server", Base(), true}}));
    EXPECT_EQ(MenuEntries(), QStringList{"dev server (" + Base() + ")"});
    EXPECT_TRUE(main_->serverMenu()->actions()[0]->isChecked());
}

TEST_F(LoginWindowTest, ContinueSplitsTheRowTextAtTheLastBrackets) {
    Start({{"A (x)", Base(), false}});
    EXPECT_EQ(login_->serverList()->currentText(), "A (x) (" + Base() + ")");
    login_->continueButton()->click();
    EXPECT_EQ(Requested(), Base() + "/app/login?uuid=");
    ASSERT_TRUE(WaitConnected());
    // Already saved: the list keeps its entry as it was.
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"A (x)", Base(), false}}));
}

TEST_F(LoginWindowTest, DefaultBoxMarksEveryEntryWhoseAddressIsInTheShownText) {
    Start({{"a", "http://h.invalid", false},
           {"b", "http://h.invalid:81", false},
           {"c", "http://other.invalid", true}});
    EXPECT_TRUE(login_->defaultBox()->isChecked());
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
    login_->defaultBox()->setChecked(false);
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
    EXPECT_EQ(login_->serverList()->currentText(), "b (http://b.invalid)");
    // Deleting the shown one selects the last remaining server.
    DeleteRow(0);
    EXPECT_EQ(login_->serverList()->currentText(), "c (http://c.invalid)");
    EXPECT_EQ(SavedServers(), (QVector<ServerEntry>{{"c", "http://c.invalid", false}}));
    EXPECT_EQ(MenuEntries(), QStringList{"c (http://c.invalid)"});
    // Deleting the only server empties the list text; Continue then asks for a server.
    DeleteRow(0);
    EXPECT_TRUE(login_->serverList()->currentText().isEmpty());
    login_->continueButton()->click();
    EXPECT_EQ(login_->addressProblem()->text(), "Choose a server");
    EXPECT_EQ(main_->browserView(), nullptr);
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

// The visible question whether a server may use this client; null when none shows.
QMessageBox* ShownQuestion() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible()) return box;
    }
    return nullptr;
}

void ClickButtonOf(QMessageBox* box, QMessageBox::ButtonRole role) {
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == role) button->click();
    }
}

// A page of an unknown server asks through the local API, on one of its threads.
TEST_F(LoginWindowTest, AllowedUnknownServerJoinsTheSavedList) {
    Start({});
    CServerApproval approval(nullptr);
    for (bool allow : {false, true}) {
        std::atomic<int> answered{-1};
        std::thread api([&] {
            approval.AskAllowServer(1, "https://web.invalid:8443", [&](bool allowed) {
                answered = allowed ? 1 : 0;
                return true;
            });
        });
        api.join();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (box = ShownQuestion()) != nullptr; }));
        EXPECT_TRUE(box->text().contains("https://web.invalid:8443"));
        EXPECT_TRUE(BelongsTo(box, login_));
        ClickButtonOf(box, allow ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        ASSERT_TRUE(WaitUntil([&] { return answered >= 0; }));
        EXPECT_EQ(answered, allow ? 1 : 0);
    }
    EXPECT_EQ(SavedServers(),
              (QVector<ServerEntry>{{"web.invalid", "https://web.invalid:8443", false}}));
    EXPECT_EQ(MenuEntries(), QStringList{"web.invalid (https://web.invalid:8443)"});
}

// The local API ends a question unanswered (here its client leaves): the question closes,
// and a yes clicked after the API refused, before the window ran the withdrawal, saves
// nothing.
TEST_F(LoginWindowTest, AQuestionTheLocalApiEndedClosesAndALateYesSavesNothing) {
    const QVector<ServerEntry> saved{{"home", "https://home.invalid", false}};
    Start(saved);
    QFile config(ServerConfigPath());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray savedBytes = config.readAll();
    config.close();
    CServerApproval approval(nullptr);
    for (bool lateYes : {false, true}) {
        // Anew each time: the same origin would wait a while before it may ask again.
        OriginAllowList origins;
        origins.SetApproval(&approval);
        std::atomic<bool> gone{false};
        bool allowed = true;
        std::thread api([&] {
            allowed = origins.AskOnce("https://web.invalid:8443", [&] { return gone.load(); });
        });
        QPointer<QMessageBox> box;
        const bool shown = WaitUntil([&] { return (box = ShownQuestion()) != nullptr; });
        gone = true;
        // The GUI thread waits here, so the withdrawal waits in its queue.
        api.join();
        ASSERT_TRUE(shown) << lateYes;
        EXPECT_FALSE(allowed) << lateYes;
        ASSERT_TRUE(box && box->isVisible()) << lateYes;
        if (lateYes) ClickButtonOf(box, QMessageBox::AcceptRole);
        EXPECT_TRUE(WaitUntil([&] { return !box || !box->isVisible(); })) << lateYes;
        EXPECT_FALSE(origins.IsAllowed("https://web.invalid:8443")) << lateYes;
    }
    EXPECT_EQ(SavedServers(), saved);
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_EQ(config.readAll(), savedBytes);
    EXPECT_EQ(MenuEntries(), QStringList{"home (https://home.invalid)"});
}

// Saved servers and settings damaged before start-up: both files are set aside, the window
// tells the user of both in one notice that waits for nothing, and only once.
TEST_F(LoginWindowTest, DamagedStoredFilesAreToldOnceInOneNotice) {
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(appData);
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
    EXPECT_TRUE(
        box->text().contains(ServerConfigPath() + " \u2192 " + ServerConfigPath() + ".damaged-"));
    EXPECT_TRUE(box->text().contains(preferencesFilePath() + " \u2192 " + preferencesFilePath() +
                                     ".damaged-"));
    EXPECT_FALSE(box->isModal());
    // Over the login window, and it stays there.
    EXPECT_TRUE(BelongsTo(box, login_));
    EXPECT_TRUE(StaysAboveWhenActivated(box, login_));
    EXPECT_TRUE(SavedServers().isEmpty());
    EXPECT_EQ(g_pNorixCore->GetMtuSize(), 1024);
    EXPECT_TRUE(g_pNorixCore->TakeSetAsideFiles().isEmpty()) << "told already";
}

TEST_F(LoginWindowTest, ChineseLayoutAndStatusLineFollowTheLanguage) {
    Start({});
    login_->handle_set_login_state("loading...");
    main_->slot_switch_language(1);
    EXPECT_EQ(login_->statusLine()->text(),
              QString::fromUtf8("服务器连接失败，请检查网络或更换服务器地址"));
    EXPECT_EQ(login_->pageTitle()->text(), QString::fromUtf8("连接新服务器"));
    EXPECT_EQ(login_->savedServerLink()->text(), QString::fromUtf8("选择已连接过的服务器 >>"));
    EXPECT_EQ(login_->savedServerLink()->geometry().right(), 399);
    EXPECT_FALSE(login_->browserNotice()->wordWrap());
    SaveScreenshot(login_, "login-window-chinese");
}

// Enter pressed in a field.
void PressEnter(QWidget* field) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &press);
}

struct FieldCase {
    const char* address;
    const char* name;
    const char* addressProblem;
    const char* nameProblem;
};

TEST_F(LoginWindowTest, ATryWithWrongFieldsSaysWhatIsWrongBesideThemAndLoadsNothing) {
    const FieldCase cases[] = {
        {"", "", "Enter the server's address", "Enter a name for the server"},
        {"  ", "n", "Enter the server's address", ""},
        {"not an address", "n", "This is not a server address", ""},
        {"ftp://files.invalid", "n", "This is not a server address", ""},
        {"https://", "n", "This is not a server address", ""},
        {"files.invalid", " ", "", "Enter a name for the server"},
    };
    // Each case is tried by the button and by Enter in either field.
    const std::function<void()> tries[] = {
        [&] { login_->continueButton()->click(); },
        [&] { PressEnter(login_->addressField()); },
        [&] { PressEnter(login_->nameField()); },
    };
    Start({});
    for (const FieldCase& c : cases) {
        for (const auto& attempt : tries) {
            SCOPED_TRACE(std::string(c.address) + "|" + c.name);
            // An earlier failure is not left standing.
            login_->handle_set_login_state(main_->text()->ConnectFailed);
            login_->addressField()->setText(c.address);
            login_->nameField()->setText(c.name);
            attempt();
            EXPECT_EQ(login_->addressProblem()->text(), c.addressProblem);
            EXPECT_EQ(login_->nameProblem()->text(), c.nameProblem);
            EXPECT_TRUE(login_->statusLine()->text().isEmpty());
            EXPECT_EQ(main_->browserView(), nullptr);
            EXPECT_TRUE(login_->continueButton()->isEnabled());
        }
    }
    SaveScreenshot(login_, "login-window-wrong-fields");
    main_->slot_switch_language(1);
    EXPECT_EQ(login_->nameProblem()->text(), QString::fromUtf8("请输入服务器别名"));
    SaveScreenshot(login_, "login-window-wrong-fields-chinese");
    // A good try clears the problems and loads; Enter submits it.
    main_->slot_switch_language(0);
    login_->nameField()->setText("n");
    PressEnter(login_->nameField());
    EXPECT_TRUE(login_->addressProblem()->text().isEmpty());
    EXPECT_TRUE(login_->nameProblem()->text().isEmpty());
    EXPECT_EQ(login_->statusLine()->text(), "loading...");
    EXPECT_EQ(Requested(), "https://files.invalid/app/login?uuid=");
}

TEST_F(LoginWindowTest, LongServerNamesShowWholeInTheBoxAndShortenedInTheList) {
    const QString name = "Finance department archive server, second floor, building B";
    // Shown as the last entry, not as the default: a default server's page would be loaded
    // 100 ms after start, in the middle of the test, and that load closes the open list.
    Start({{"dev", Base(), false}, {name, "https://archive.invalid", false}});
    // The program's font is installed, not a stand-in.
    EXPECT_EQ(QFontInfo(login_->font()).family(), "WenQuanYi Micro Hei");

    // The box grows with its text, centred, as far as the window allows.
    CCombox* box = login_->serverList();
    const QString shown = box->currentText();
    EXPECT_EQ(shown, name + " (https://archive.invalid)");
    const QRect area = box->geometry();
    EXPECT_GT(area.width(), 300);
    EXPECT_GE(area.left(), 20);
    EXPECT_LE(area.right(), 480);
    EXPECT_EQ(area.left() + area.right(), 499);
    EXPECT_EQ(box->toolTip(), shown);

    // A row must stay narrow: shortened in the middle, whole in its tool tip, and picking it
    // picks the whole server.
    auto* longRow = qobject_cast<ItemWidgetFile*>(
        login_->dropDownView()->itemWidget(login_->dropDownView()->item(1)));
    ASSERT_NE(longRow, nullptr);
    EXPECT_EQ(longRow->width(), 300);
    EXPECT_TRUE(longRow->label()->text().contains(QChar(0x2026)));
    EXPECT_LE(longRow->label()->fontMetrics().horizontalAdvance(longRow->label()->text()),
              longRow->label()->width());
    EXPECT_EQ(longRow->toolTip(), shown);
    auto* shortRow = qobject_cast<ItemWidgetFile*>(
        login_->dropDownView()->itemWidget(login_->dropDownView()->item(0)));
    ASSERT_NE(shortRow, nullptr);
    EXPECT_EQ(shortRow->label()->text(), "dev (" + Base() + ")");
    emit shortRow->signal_mouseClick(shortRow->rowText());
    EXPECT_EQ(box->geometry(), QRect(100, 292, 300, 36));
    // A name a little longer than the usual width shows whole in the grown box.
    const QString medium = "Finance archive server B (https://archive.invalid)";
    emit shortRow->signal_mouseClick(medium);
    EXPECT_GT(box->width(), 300);
    EXPECT_LT(box->width(), 460);
    box->lineEdit()->setCursorPosition(0);
    QApplication::processEvents();
    // Inside the field's own margins of 2 pixels a side.
    EXPECT_GE(box->lineEdit()->contentsRect().width() - 4,
              box->lineEdit()->fontMetrics().horizontalAdvance(medium));
    emit longRow->signal_mouseClick(longRow->rowText());
    EXPECT_EQ(box->currentText(), shown);
    SaveScreenshot(login_, "login-window-long-name");
    box->showPopup();
    SaveScreenshot(login_->dropDownView()->window(), "login-window-long-name-list");
    box->hidePopup();
    login_->continueButton()->click();
    EXPECT_EQ(Requested(), "https://archive.invalid/app/login?uuid=");
}

// A server that takes connections and never answers: they wait in its backlog.
class SilentServer {
public:
    SilentServer() { EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0)); }
    QString Url() const { return "http://127.0.0.1:" + QString::number(server_.serverPort()); }
    bool Reached() { return server_.hasPendingConnections(); }

private:
    QTcpServer server_;
};

// A key pressed and let go over the control that has the window's focus.
void Key(CLoginUI* window, int key, const QString& text = QString()) {
    QWidget* focused = window->focusWidget();
    ASSERT_NE(focused, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(focused, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window->focusWidget(), &release);
}

// The controls Tab visits from the focused one until it is back there; the list stands for
// its edit field.
QList<QWidget*> TabCycle(CLoginUI* window) {
    const auto focused = [window]() -> QWidget* {
        QWidget* widget = window->focusWidget();
        return widget == window->serverList()->lineEdit() ? window->serverList() : widget;
    };
    QList<QWidget*> visited{focused()};
    for (int i = 0; i < 20; ++i) {
        Key(window, Qt::Key_Tab);
        if (focused() == visited.first()) break;
        visited << focused();
    }
    return visited;
}

QImage Picture(QWidget* widget) {
    return widget->grab().toImage();
}

TEST_F(LoginWindowTest, EveryControlIsReachedByTabAndUsedByTheKeyboard) {
    Start({{"far", "http://far.invalid", false}, {"dev", Base(), false}});
    ASSERT_TRUE(WaitUntil([&] { return login_->windowHandle()->isExposed(); }));
    // The saved-server page.
    login_->serverList()->setFocus();
    EXPECT_EQ(TabCycle(login_),
              (QList<QWidget*>{login_->serverList(), login_->defaultBox(), login_->continueButton(),
                               login_->newServerLink()}));
    // Space and Enter tick and untick the default box, which marks the shown server.
    login_->defaultBox()->setFocus();
    Key(login_, Qt::Key_Space, " ");
    EXPECT_TRUE(login_->defaultBox()->isChecked());
    EXPECT_TRUE(SavedServers()[1].isDefault);
    Key(login_, Qt::Key_Return);
    EXPECT_FALSE(login_->defaultBox()->isChecked());
    EXPECT_FALSE(SavedServers()[1].isDefault);

    // Arrows pick a saved server, as does Enter in the open list.
    login_->serverList()->setFocus();
    Key(login_, Qt::Key_Up);
    EXPECT_EQ(login_->serverList()->currentText(), "far (http://far.invalid)");
    EXPECT_EQ(login_->serverList()->toolTip(), "far (http://far.invalid)");
    login_->serverList()->showPopup();
    QListWidget* rows = login_->dropDownView();
    rows->setCurrentRow(1);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(rows, &enter);
    EXPECT_FALSE(rows->isVisible());
    EXPECT_EQ(login_->serverList()->currentText(), "dev (" + Base() + ")");
    EXPECT_EQ(login_->dropDownView()->count(), 2);

    // Typed text is a server; Enter is Continue.
    SilentServer silent;
    login_->serverList()->setFocus();
    login_->serverList()->lineEdit()->clear();
    for (QChar c : silent.Url()) Key(login_, c.toUpper().unicode(), c);
    EXPECT_EQ(login_->serverList()->currentText(), silent.Url());
    Key(login_, Qt::Key_Return);
    EXPECT_EQ(Requested(), silent.Url() + "/app/login?uuid=");
    EXPECT_EQ(login_->dropDownView()->count(), 2);
    // While it loads, Cancel has the focus; Space cancels it and Continue takes the focus.
    ASSERT_EQ(login_->focusWidget(), login_->cancelButton());
    Key(login_, Qt::Key_Space, " ");
    EXPECT_EQ(login_->statusLine()->text(), main_->text()->ConnectFailed);
    EXPECT_EQ(login_->focusWidget(), login_->continueButton());
    // The focus shows on Continue.
    const QImage focused = Picture(login_->continueButton());
    login_->defaultBox()->setFocus();
    EXPECT_NE(Picture(login_->continueButton()), focused);
    login_->continueButton()->setFocus();
    SaveScreenshot(login_, "login-window-focus-continue");

    // Enter on the link opens the new-server page, whose controls Tab visits too.
    login_->newServerLink()->setFocus();
    Key(login_, Qt::Key_Return);
    ASSERT_FALSE(login_->addressField()->isHidden());
    login_->addressField()->setFocus();
    EXPECT_EQ(TabCycle(login_),
              (QList<QWidget*>{login_->addressField(), login_->nameField(), login_->defaultBox(),
                               login_->continueButton(), login_->savedServerLink()}));
    login_->savedServerLink()->setFocus();
    Key(login_, Qt::Key_Space, " ");
    EXPECT_FALSE(login_->serverList()->isHidden());
}

struct Unanswered {
    const char* name;
    int limitMs;  // the time limit's interval on the test's clock
    bool cancel;
};

void PrintTo(const Unanswered& c, std::ostream* out) {
    *out << c.name;
}

class UnansweredLoadTest : public LoginWindowTest,
                           public ::testing::WithParamInterface<Unanswered> {};

// The load of a server that never answers ends as a failed load does, when its time limit
// is over or at once when the user cancels it; the next load is not disturbed by it.
TEST_P(UnansweredLoadTest, EndsAsAFailedLoad) {
    ManualClock clock;
    clock.setTimerMs(GetParam().limitMs);
    ScopedClock scoped(clock);
    SilentServer silent;
    Start({{"silent", silent.Url(), false}});
    login_->continueButton()->click();
    EXPECT_EQ(login_->statusLine()->text(), "loading...");
    EXPECT_FALSE(login_->continueButton()->isEnabled());
    EXPECT_TRUE(login_->continueButton()->isHidden());
    EXPECT_TRUE(login_->cancelButton()->isVisible());
    EXPECT_EQ(login_->cancelButton()->text(), "Cancel");
    if (GetParam().cancel) {
        ASSERT_TRUE(WaitUntil([&] { return silent.Reached(); }));
        EXPECT_EQ(login_->statusLine()->text(), "loading...");
        SaveScreenshot(login_, "login-window-loading");
        login_->cancelButton()->click();
    } else {
        ASSERT_TRUE(WaitUntil([&] { return login_->continueButton()->isEnabled(); }));
    }
    EXPECT_EQ(login_->statusLine()->text(), main_->text()->ConnectFailed);
    EXPECT_TRUE(login_->continueButton()->isEnabled());
    EXPECT_TRUE(login_->serverList()->isEnabled());
    EXPECT_FALSE(login_->continueButton()->isHidden());
    EXPECT_TRUE(login_->cancelButton()->isHidden());
    EXPECT_EQ(main_->browserView(), nullptr);

    clock.setTimerMs(3600 * 1000);
    login_->slot_comboBoxNameChanged("dev (" + Base() + ")");
    login_->continueButton()->click();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(main_->browserView()->url().toString(), Base() + "/app/login?uuid=");
}

const Unanswered kUnanswered[] = {
    {"TimeLimit", 1000, false},
    // The limit is far off: only Cancel ends the load.
    {"Cancel", 3600 * 1000, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, UnansweredLoadTest, ::testing::ValuesIn(kUnanswered),
                         [](const ::testing::TestParamInfo<Unanswered>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nrx::test

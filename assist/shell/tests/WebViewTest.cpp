// The shell's browser view with the development server's sign-in page: drops reach the page
// as data whatever the names hold, the context menu and the edit shortcuts.
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include "DevServerProcess.h"
#include "WebWait.h"
#include "resource/CText.h"
#include "shell/CWebEnginePage.h"
#include "shell/CWebEngineView.h"

namespace nrx::test {
namespace {

// Members are built in declaration order: the server first, then the view, then the page, which
// takes the view's address. Destruction runs the other way, so the server outlives the view that
// loaded pages from it.
class WebViewTest : public ::testing::Test {
protected:
    // The page goes in before the menu is built: pageAction() hands out the actions of the page
    // set at that moment, and the menu test expects those very objects in the menu.
    WebViewTest() {
        view_.resize(900, 600);
        view_.setPage(page_);
        view_.handle_createPopMenu();
        view_.show();
    }

    bool LoadSignInPage() {
        page_->load(QUrl(QString::fromStdString(server_.BaseUrl() + "/app/login?uuid=d")));
        return WaitForLoad(page_);
    }

    // Sends the enter, move and drop of a real drag, in that order. sendEvent returns only after
    // the view has handled the event, so `data`, which the events merely point to, may live on the
    // stack. In a real drag a refused enter would mean no drop, hence the check on it.
    void Drop(const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at(200, 200);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view_, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view_, &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view_, &drop);
    }

    // Without an answer in time the text is empty, which parses to an empty array, so a caller
    // that polls for a count simply asks again.
    QJsonArray Dropped() {
        const QString json = RunScript(page_, "JSON.stringify(norixDropped)").toString();
        return QJsonDocument::fromJson(json.toUtf8()).array();
    }

    DevServerProcess server_;
    CWebEngineView view_{nullptr};
    CWebEnginePage* page_ = new CWebEnginePage(QWebEngineProfile::defaultProfile(), &view_);
};

QJsonObject Item(const QString& kind, const QString& path) {
    return {{"kind", kind}, {"path", path}};
}

TEST_F(WebViewTest, DroppedNamesReachThePageAsData) {
    ASSERT_TRUE(LoadSignInPage());
    QTemporaryDir root;
    // "/" cannot be part of a name, so "</script>" spans a folder and the file inside it.
    const QString folder = root.path() + "/it's \"q\" <";
    ASSERT_TRUE(QDir().mkpath(folder));
    // Pasted raw into a script block, this path would end the block and add an image whose failed
    // load sets window.pwned to 1.
    const QString script = folder + "/script><img src=x onerror=\"window.pwned=1\">.txt";
    // The name holds one backslash and a real line break; its `')` would close a single-quoted
    // argument and its call, and then set window.pwned to 2.
    const QString escapes = root.path() + "/back\\slash\nline ');window.pwned=2;('.txt";
    for (const QString& path : {script, escapes}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    }

    Drop({QUrl::fromLocalFile(folder + "/"), QUrl::fromLocalFile(script),
          QUrl::fromLocalFile(escapes), QUrl("https://example.invalid/page")});
    ASSERT_TRUE(WaitUntil([&] { return Dropped().size() == 4; }));
    // The folder was dropped with a trailing slash and is expected without it. The https address
    // names no local file, so it is expected as a "file" with an empty path.
    EXPECT_EQ(Dropped(), QJsonArray({Item("folder", folder), Item("file", script),
                                     Item("file", escapes), Item("file", "")}));
    EXPECT_TRUE(script.contains("</script><img"));
    // String() turns a missing variable into the text "undefined". A script that never answered
    // gives an empty text instead and fails here.
    EXPECT_EQ(RunScript(page_, "String(window.pwned)").toString(), "undefined");
    EXPECT_EQ(RunScript(page_, "document.querySelectorAll('img').length").toInt(), 0);
    // The drop did not navigate away from the page.
    EXPECT_TRUE(page_->url().path() == "/app/login");
}

TEST_F(WebViewTest, ContextMenuHoldsSevenActionsAndTakesTheTexts) {
    QMenu* menu = view_.contextMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    // Seven actions and the separator at index 3 make eight entries.
    ASSERT_EQ(actions.size(), 8);
    EXPECT_TRUE(actions[3]->isSeparator());
    const QWebEnginePage::WebAction order[] = {QWebEnginePage::Back,     QWebEnginePage::Forward,
                                               QWebEnginePage::Reload,   QWebEnginePage::Copy,
                                               QWebEnginePage::Paste,    QWebEnginePage::Cut,
                                               QWebEnginePage::SelectAll};
    // `a` skips the separator: Reload is i = 2 at entry 2, Copy is i = 3 at entry 4, and SelectAll
    // is i = 6 at entry 7.
    for (int i = 0, a = 0; i < 7; ++i, ++a) {
        if (a == 3) ++a;
        EXPECT_EQ(actions[a], view_.pageAction(order[i])) << i;
    }

    QTranslator chinese;
    ASSERT_TRUE(chinese.load(":/resource/translator/NorixEnterpriseCN.qm"));
    // The translator is installed only while CText is built and handed over. The texts are read
    // after its removal, so they must have been stored in the actions by then.
    QCoreApplication::installTranslator(&chinese);
    view_.handle_translator(CText());
    QCoreApplication::removeTranslator(&chinese);
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("后退"));
    EXPECT_EQ(actions[2]->text(), QString::fromUtf8("重新载入"));
    EXPECT_EQ(actions[7]->text(), QString::fromUtf8("全选"));

    // A right click on the page opens this menu with Reload enabled, whatever the page made
    // of it. The menu runs modally, so it is read and closed from inside.
    ASSERT_TRUE(LoadSignInPage());
    QAction* reload = view_.pageAction(QWebEnginePage::Reload);
    // Disabled by hand, so that finding it enabled in aboutToShow means something turned it on
    // again after this line.
    reload->setEnabled(false);
    bool shown = false;
    bool reloadEnabled = false;
    QObject::connect(menu, &QMenu::aboutToShow, menu, [&] {
        shown = true;
        reloadEnabled = reload->isEnabled();
        // aboutToShow comes before the menu is on the screen. The zero timer puts the close off
        // until the menu's own event loop runs; without it that loop would keep the test waiting.
        QTimer::singleShot(0, menu, &QMenu::close);
    });
    const QPoint at(300, 300);
    // The web engine takes its input in an inner widget, which is the view's focus proxy, so the
    // mouse events go there and not to the view.
    QWidget* surface = view_.focusProxy();
    ASSERT_NE(surface, nullptr);
    QMouseEvent press(QEvent::MouseButtonPress, at, view_.mapToGlobal(at), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &press);
    // The buttons argument is the state after the event: the right button is held after the press,
    // and none after the release.
    QMouseEvent release(QEvent::MouseButtonRelease, at, view_.mapToGlobal(at), Qt::RightButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &release);
    ASSERT_TRUE(WaitUntil([&] { return shown; }));
    EXPECT_TRUE(reloadEnabled);
}

TEST_F(WebViewTest, EditShortcutsNeedExactlyTheCommandModifier) {
    int pasted = 0;
    int copied = 0;
    int cut = 0;
    QObject::connect(view_.pageAction(QWebEnginePage::Paste), &QAction::triggered,
                     [&] { ++pasted; });
    QObject::connect(view_.pageAction(QWebEnginePage::Copy), &QAction::triggered,
                     [&] { ++copied; });
    QObject::connect(view_.pageAction(QWebEnginePage::Cut), &QAction::triggered, [&] { ++cut; });
    // Ctrl+V, Ctrl+C and Ctrl+X count once each. Ctrl+Shift+V and a plain C must add nothing, and
    // Ctrl+A must not set off one of the three counted actions.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
    } presses[] = {
        {Qt::Key_V, Qt::ControlModifier}, {Qt::Key_C, Qt::ControlModifier},
        {Qt::Key_X, Qt::ControlModifier}, {Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_C, Qt::NoModifier},      {Qt::Key_A, Qt::ControlModifier},
    };
    for (const auto& press : presses) {
        // Qt sends ShortcutOverride ahead of the key press itself. No key press follows here, so
        // the counts come from the view's handling of this event alone.
        QKeyEvent event(QEvent::ShortcutOverride, press.key, press.modifiers);
        QCoreApplication::sendEvent(&view_, &event);
    }
    EXPECT_EQ(pasted, 1);
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(cut, 1);
}

}  // namespace
}  // namespace nrx::test

// Another program holds the local API's port when the program starts (here a process of
// another OS user, as when two users of one machine run the client): the window tells the
// user in the language shown that the connection point is taken and what to do, without
// waiting for an answer; the notice stays above the window, centred on it once the window
// manager has placed it, and goes once the program holding the port quits and the local API
// has taken it.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

#include "DialogWait.h"
#include "HttpsCall.h"
#include "OtherUser.h"
#include "ShellWindows.h"
#include "WebWait.h"
#include "XDisplay.h"
#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"

namespace nrx::test {
namespace {

struct NoticeCase {
    int language;
    const char* text;  // %1: the port
};

const NoticeCase kCases[] = {
    {0,
     "This client's connection point, 127.0.0.1:%1, is in use by another program, perhaps this "
     "client run by another user of this computer. The server's web page cannot reach this client "
     "until it is free: quit that program (or ask that user to quit this client), then start this "
     "client again."},
    {1,
     "本客户端的连接端口 127.0.0.1:%1 已被其他程序占用，可能是本机另一位用户正在运行的本客户端。"
     "端口释放之前，服务器网页无法连接本客户端：请退出该程序（或请该用户退出本客户端），然后重新"
     "启动本客户端。"},
};

void PrintTo(const NoticeCase& notice, std::ostream* out) {
    *out << "language " << notice.language;
}

class PortInUseTest : public ShellWindows, public ::testing::WithParamInterface<NoticeCase> {};

QMessageBox* ShownNotice() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->objectName() == "portInUseNotice" && box->isVisible()) return box;
    }
    return nullptr;
}

TEST_P(PortInUseTest, TheWindowTellsThatTheConnectionPointIsTakenAndWhatToDo) {
    if (!CanSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    const PortHeldAs holder(kOtherUser);
    ASSERT_NE(holder.port(), 0);
    Start({}, GetParam().language);
    qputenv("NORIX_LOCAL_API_PORT", QByteArray::number(holder.port()));
    main_->handle_createNorixCore();

    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (box = ShownNotice()) != nullptr; }));
    EXPECT_EQ(box->text(), QString::fromUtf8(GetParam().text).arg(holder.port()));
    EXPECT_EQ(box->windowTitle(), main_->text()->Tip);
    EXPECT_FALSE(box->isModal());
    SaveScreenshot(box, QString("port-in-use-notice-%1").arg(GetParam().language));
    box->close();
}

class PortHolderQuitsTest : public ShellWindows {};

TEST_F(PortHolderQuitsTest, TheNoticeStaysCentredAboveTheLoginWindowAndGoesOnceTheApiTakesThePort) {
    if (!CanSwitchUsers()) GTEST_SKIP() << "switching users needs root";
    auto holder = std::make_unique<PortHeldAs>(kOtherUser);
    const int port = holder->port();
    ASSERT_NE(port, 0);
    // As main has it: the local API starts before the login window first shows.
    Build({}, 0);
    qputenv("NORIX_LOCAL_API_PORT", QByteArray::number(port));
    main_->handle_createNorixCore();
    Show();

    QPointer<QMessageBox> box;
    ASSERT_TRUE(WaitUntil([&] { return (box = ShownNotice()) != nullptr; }));
    EXPECT_TRUE(BelongsTo(box, login_));
    ASSERT_TRUE(WaitUntil([&] { return login_->windowHandle()->isExposed(); }));
    // Centred on the login window where the window manager placed it, after the notice showed.
    ASSERT_TRUE(WaitUntil([&] { return XDisplay().WmState(login_->winId()) == 1; }));
    EXPECT_TRUE(WaitUntil([&] {
        return (box->geometry().center() - login_->geometry().center()).manhattanLength() <= 1;
    })) << "notice at "
        << box->x() << "," << box->y() << " " << box->width() << "x" << box->height()
        << ", window at " << login_->x() << "," << login_->y() << " " << login_->width() << "x"
        << login_->height();
    EXPECT_TRUE(WaitUntil([&] { return XDisplay().IsAbove(box->winId(), login_->winId()); }));
    EXPECT_TRUE(StaysAboveWhenActivated(box, login_));
    SaveScreenshot(login_, "port-in-use-over-login");

    holder.reset();
    EXPECT_TRUE(WaitUntil([&] { return box.isNull(); }));
    const HttpsAnswer answer =
        CallHttps(LocalApiRequest(port, "", "GET", "/norix/local/v1/app", ""));
    EXPECT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, PortInUseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NoticeCase>& info) {
                             return info.param.language == 0 ? "English" : "Chinese";
                         });

}  // namespace
}  // namespace nrx::test

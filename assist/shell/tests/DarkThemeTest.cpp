// Under a dark desktop theme (the Fusion style with light text on dark grey, as qt5ct's
// "darker" colour scheme sets it) every text of the login window, of the menu bar in either
// window, of the menus, of the saved-server list and of the dialogs reads against what it is
// drawn on.
// Screenshots of each go to the test artefacts as dark-*.png.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "ShellWindows.h"
#include "WebWait.h"
#include "shell/CAboutUI.h"
#include "shell/CCheckUpdateUI.h"
#include "shell/CLoginUI.h"
#include "shell/CMachineCodeUI.h"
#include "shell/CMainWindow.h"
#include "shell/CSetting.h"
#include "shell/CSwitchModeUI.h"
#include "shell/LoginWidgets.h"

namespace nrx::test {
namespace {

// What reads: the contrast ratio large text and controls need (WCAG 2); dark text on the dark
// theme's grey gives about 1.9, its light text on the saved-server box's light grey about 1.2.
constexpr double kReadable = 3.0;

QPalette DarkPalette() {
    const QColor grey(0x42, 0x42, 0x45), text(0xdc, 0xdc, 0xdc);
    QPalette dark(grey, grey);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(QPalette::Active, role, text);
        dark.setColor(QPalette::Inactive, role, text);
    }
    dark.setColor(QPalette::Base, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::AlternateBase, QColor(0x5c, 0x5c, 0x5c));
    dark.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x8a));
    dark.setColor(QPalette::PlaceholderText, QColor(0xdc, 0xdc, 0xdc, 0x8c));
    return dark;
}

double Luminance(QRgb colour) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) +
           0.0722 * linear(qBlue(colour));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast between the colour the picture mostly shows (what the text is drawn on) and
// the one that stands out most from it (the text's own, at the heart of its strokes).
double TextContrast(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    if (counts.empty()) return 0;
    const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                        })->first;
    double best = 1;
    for (const auto& colour : counts) best = std::max(best, Contrast(ground, colour.first));
    return best;
}

// The part of a control where its text is drawn.
QRect TextArea(QWidget* widget) {
    if (qobject_cast<CCombox*>(widget)) return widget->rect().adjusted(4, 4, -60, -4);
    if (qobject_cast<QCheckBox*>(widget)) return widget->rect().adjusted(24, 0, 0, 0);
    return widget->rect();
}

// That part as the window shows it, over what lies behind the widget.
QImage Shown(QWidget* widget, const QRect& area) {
    QWidget* window = widget->window();
    return window->grab(QRect(widget->mapTo(window, area.topLeft()), area.size())).toImage();
}

QString TextOf(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // What a rich text shows; a link with a blank text shows nothing.
        return Qt::mightBeRichText(label->text())
                   ? QTextDocumentFragment::fromHtml(label->text()).toPlainText().trimmed()
                   : label->text();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        return field->text().isEmpty() ? field->placeholderText() : field->text();
    }
    if (auto* box = qobject_cast<CCombox*>(widget)) return box->currentText();
    return {};
}

class DarkThemeTest : public ShellWindows {
protected:
    void SetUp() override {
        style_ = QApplication::style()->objectName();
        palette_ = QApplication::palette();
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        QApplication::setPalette(DarkPalette());
    }
    void TearDown() override {
        QApplication::setStyle(QStyleFactory::create(style_));
        QApplication::setPalette(palette_);
    }

    // Every enabled control of the login window's page that shows a text.
    void ExpectLoginTextsRead(const QString& screenshot) {
        ASSERT_TRUE(Exposed(login_));
        SaveScreenshot(login_, screenshot);
        int checked = 0;
        for (QWidget* widget : login_->findChildren<QWidget*>()) {
            if (!widget->isVisible() || !widget->isEnabled() || TextOf(widget).isEmpty()) continue;
            SCOPED_TRACE(TextOf(widget).toStdString());
            EXPECT_GE(TextContrast(Shown(widget, TextArea(widget))), kReadable);
            ++checked;
        }
        EXPECT_GE(checked, 5);
    }

    // The widget's texts, and a screenshot of its window.
    static void ExpectReads(QWidget* widget, const QString& screenshot) {
        SCOPED_TRACE(screenshot.toStdString());
        ASSERT_TRUE(Exposed(widget->window()));
        SaveScreenshot(widget->window(), screenshot);
        EXPECT_GE(TextContrast(Shown(widget, widget->rect())), kReadable);
    }
    static bool Exposed(QWidget* window) {
        return WaitUntil(
            [&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    }

    QString style_;
    QPalette palette_;
};

TEST_F(DarkThemeTest, LoginWindowMenusAndSavedServersRead) {
    Start({{"work", "https://transfer.example.com", false}});
    login_->show();
    ExpectLoginTextsRead("dark-login-saved-server");

    QMenuBar* bar = main_->sharedMenuBar();
    ExpectReads(bar, "dark-login-menu-bar");
    int menuNumber = 0;
    for (QAction* entry : bar->actions()) {
        QMenu* menu = entry->menu();
        menu->popup(login_->mapToGlobal(QPoint(20, 20)));
        ExpectReads(menu, QString("dark-menu-%1").arg(++menuNumber));
        menu->hide();
    }

    login_->serverList()->showPopup();
    ExpectReads(login_->dropDownView(), "dark-saved-server-list");
    login_->serverList()->hidePopup();

    login_->slot_switch_new_server();
    login_->addressField()->setText("transfer.example.com");
    ExpectLoginTextsRead("dark-login-new-server");
}

// Once a server's page is shown the menu bar is the main window's again.
TEST_F(DarkThemeTest, MainWindowMenuBarReads) {
    Start({});
    main_->setMenuBar(main_->sharedMenuBar());
    main_->show();
    ExpectReads(main_->sharedMenuBar(), "dark-main-menu-bar");
}

// The dialogs keep their white surface: every text on it reads, the update check's version
// line among them.
TEST_F(DarkThemeTest, DialogTextsRead) {
    Start({});
    login_->show();
    const std::pair<const char*, std::function<QDialog*()>> dialogs[] = {
        {"about", [&] { return new CAboutUI(login_); }},
        {"device-code", [&] { return new CMachineCodeUI(login_); }},
        {"settings", [&] { return new CSetting(login_); }},
        {"switch-mode", [&] { return new CSwitchModeUI(login_); }},
        {"update-check", [&] { return new CCheckUpdateUI(false, login_); }},
    };
    for (const auto& [name, make] : dialogs) {
        SCOPED_TRACE(name);
        std::unique_ptr<QDialog> dialog(make());
        dialog->show();
        ASSERT_TRUE(Exposed(dialog.get()));
        SaveScreenshot(dialog.get(), QString("dark-dialog-") + name);
        int checked = 0;
        for (QWidget* widget : dialog->findChildren<QWidget*>()) {
            if (!widget->isVisible() || TextOf(widget).isEmpty()) continue;
            SCOPED_TRACE(TextOf(widget).toStdString());
            EXPECT_GE(TextContrast(Shown(widget, TextArea(widget))), kReadable);
            ++checked;
        }
        EXPECT_GE(checked, 2);
    }
}

}  // namespace
}  // namespace nrx::test

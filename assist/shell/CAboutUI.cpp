#include "shell/CAboutUI.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

namespace {

const char kVersionStyle[] =
    "left: 220px;top: 432px;width: 137px;height: 23px;line-height: 20px;color: rgba(51, 51, "
    "51, 1);font-size: 14px;text-align: center;";
const char kLinkStyle[] =
    "left: 202px;top: 455px;width: 172px;height: 23px;line-height: 17px;color: rgba(51, 51, "
    "51, 1);font-size: 12px;text-align: center;";
const char kLogStyle[] =
    "left: 260px;top: 494px;border: 0px;width: 57px;height: 23px;line-height: 20px;color: "
    "rgba(0, 123, 197, 1);font-size: 14px;text-align: center;";
const char kCopyrightStyle[] =
    "left: 175px;top: 623px;width: 226px;height: 23px;line-height: 17px;color: rgba(51, 51, "
    "51, 1);font-size: 12px;text-align: center;";
const char kEmptyLink[] =
    "<style> a {text-decoration: none}</style> <a style='color: black' href = ' '> </a>";
const char kCopyright[] = "Copyright \u00A9 QUIB Enterprise. All rights reserved.";

}  // namespace

CAboutUI::CAboutUI(QWidget* parent) : QDialog(parent) {
    MakeDialogSurface(this, "about");
    resize(330, 414);
    const CText* text = g_mw->text();

    auto* image = new QLabel(this);
    image->setGeometry(127, 74, 76, 76);
    image->setPixmap(QPixmap(":/resource/image/quib64.png"));

    m_version = AddLabel(this, QRect(0, 184, 330, 23),
                         text->Version + ":" + g_mw->handle_getVersion(), kVersionStyle);
    m_version->setAlignment(Qt::AlignCenter);

    QLabel* link = AddLabel(this, QRect(0, 207, 330, 23), kEmptyLink, kLinkStyle);
    link->setAlignment(Qt::AlignCenter);
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);

    // As wide as its text and centred on it.
    m_log = AddButton(this, QRect(), text->TransferLog, kLogStyle);
    m_log->ensurePolished();
    const int textWidth = QFontMetrics(m_log->font()).horizontalAdvance(text->TransferLog);
    m_log->setMinimumWidth(textWidth);
    m_log->setGeometry((308 - textWidth) / 2, 246, textWidth + 22, 23);
    connect(m_log, &QPushButton::clicked, this, &CAboutUI::slot_buttonLog);

    QLabel* copyright = AddLabel(this, QRect(0, 375, 330, 23), kCopyright, kCopyrightStyle);
    copyright->setAlignment(Qt::AlignCenter);

    m_close = AddCloseButton(this);
    connect(m_close, &QPushButton::clicked, this, &CAboutUI::slot_buttonClose);
}

void CAboutUI::slot_buttonClose() {
    close();
}

void CAboutUI::slot_buttonLog() {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
}

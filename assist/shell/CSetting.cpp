#include "shell/CSetting.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

namespace {

const char kTitleStyle[] =
    "left: 1071px;top: 229px;width: 37px;height: 26px;line-height: 26px;color: rgba(51, 51, "
    "51, 1);font-size: 18px;text-align: center;";

QCheckBox* AddBox(QWidget* parent, int top, const QString& text, bool checked) {
    auto* box = new QCheckBox(text, parent);
    box->setGeometry(31, top, parent->width(), 26);
    box->setChecked(checked);
    return box;
}

}  // namespace

CSetting::CSetting(QWidget* parent) : QDialog(parent) {
    // The English texts need the wider dialog.
    setFixedSize(g_mw->language() == 0 ? 370 : 310, 170);
    MakeDialogSurface(this, "setting");
    const CText* text = g_mw->text();
    const ShellSettings& settings = g_mw->shellSettings();
    AddLabel(this, QRect(26, 19, 200, 26), text->Setting, kTitleStyle);
    m_autoStart = AddBox(this, 61, text->AutoStart, settings.autoStart);
    m_tray = AddBox(this, 90, text->MiniTray, settings.miniTray);
    m_ok = AddBlueButton(this, text->OK, 127);
    connect(m_ok, &QPushButton::clicked, this, &CSetting::slot_ButtonOK);
    m_close = AddCloseButton(this);
    connect(m_close, &QPushButton::clicked, this, &CSetting::slot_ButtonClose);
}

void CSetting::slot_ButtonClose() {
    close();
}

void CSetting::slot_ButtonOK() {
    ShellSettings& settings = g_mw->shellSettings();
    if (m_autoStart->isChecked() != settings.autoStart ||
        m_tray->isChecked() != settings.miniTray) {
        settings.autoStart = m_autoStart->isChecked();
        settings.miniTray = m_tray->isChecked();
        g_mw->handle_saveConfigINI();
    }
    close();
}

#include "shell/CSwitchModeUI.h"

#include <QLabel>
#include <QPushButton>

#include "resource/CText.h"
#include "shell/CLoginUI.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

namespace {

const char kMessageStyle[] = "color: rgba(51, 51, 51, 1);font-size: 14px";
const char kButtonStyle[] =
    "border-radius: 2px;background-color: rgba(0, 123, 197, 1);color: rgba(255, 255, 255, "
    "1);font-size: 12px;border: 1px solid rgba(255, 255, 255, 0);";

}  // namespace

CSwitchModeUI::CSwitchModeUI(QWidget* parent) : CTipUI(parent) {
    const CText* text = g_mw->text();
    m_message = AddLabel(this, QRect(26, 46, 253, 80), text->SwitchModelTip, kMessageStyle);
    m_message->setWordWrap(true);
    m_cancel = AddButton(this, QRect(124, 127, 68, 30), text->Cancel, kButtonStyle);
    m_ok = AddButton(this, QRect(212, 127, 68, 30), text->OK, kButtonStyle);
    connect(m_cancel, &QPushButton::clicked, this, &CTipUI::slot_buttonClose);
    connect(m_ok, &QPushButton::clicked, this, &CSwitchModeUI::slot_ButtonOK);
}

void CSwitchModeUI::slot_ButtonOK() {
    g_mw->slot_exitServer();
    g_mw->loginUI()->handle_switch_brower_model(false);
    close();
}

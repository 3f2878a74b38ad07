#include "shell/CMachineCodeUI.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

namespace {

const char kPromptStyle[] =
    "left: 1071px;top: 304px;width: 208px;height: 23px;line-height: 20px;color: rgba(51, 51, "
    "51, 1);font-size: 14px;text-align: center;";
const char kCodeStyle[] =
    "left: 1071px;top: 304px;width: 250px;height: 23px;line-height: 20px;color: rgba(51, 51, "
    "51, 1);font-size: 14px;text-align: center;";

}  // namespace

CMachineCodeUI::CMachineCodeUI(QWidget* parent) : CTipUI(parent) {
    const CText* text = g_mw->text();
    m_prompt = AddLabel(this, QRect(26, 56, 250, 23), text->MachineCodeIs, kPromptStyle);
    m_code = AddLabel(this, QRect(26, 79, width(), 28), g_mw->deviceCode(), kCodeStyle);
    m_code->setWordWrap(true);
    m_copy = AddBlueButton(this, text->Copy, 125);
    connect(m_copy, &QPushButton::clicked, this, &CMachineCodeUI::Slot_ButtonOK);
}

void CMachineCodeUI::Slot_ButtonOK() {
    slot_ActCopy();
    close();
}

void CMachineCodeUI::slot_ActCopy() {
    QGuiApplication::clipboard()->setText(m_code->text(), QClipboard::Clipboard);
}

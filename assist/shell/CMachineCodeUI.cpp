/*
 * Builds the dialog once, in the constructor, from the texts and device code that g_mw holds, so
 * g_mw and its texts must exist first; the button's click then copies the code and closes.
 */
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

// The prompt's rectangle writes its left edge, 26, out by itself: change both to keep the two
// labels aligned.
const int kMargin = 26;

}  // namespace

CMachineCodeUI::CMachineCodeUI(QWidget* parent) : CTipUI(parent) {
    const CText* text = g_mw->text();
    m_prompt = AddLabel(this, QRect(26, 56, 250, 23), text->MachineCodeIs, kPromptStyle);
    WidenToText(m_prompt);
    // The code stays on one line, unbroken at its hyphens: the dialog widens until it shows
    // whole, with the same margin on both sides.
    m_code = AddLabel(this, QRect(kMargin, 79, width() - 2 * kMargin, 28), g_mw->deviceCode(),
                      kCodeStyle);
    WidenToText(m_code);
    // Only ever widens: a code label 400 wide needs 400 + 2 * 26 = 452, and a dialog already wider
    // keeps its width.
    setFixedWidth(qMax(width(), m_code->width() + 2 * kMargin));
    m_copy = AddBlueButton(this, text->Copy, 125);
    connect(m_copy, &QPushButton::clicked, this, &CMachineCodeUI::Slot_ButtonOK);
}

void CMachineCodeUI::Slot_ButtonOK() {
    slot_ActCopy();
    close();
}

// Reads the label, not the core again, so the copy matches what is shown.
void CMachineCodeUI::slot_ActCopy() {
    QGuiApplication::clipboard()->setText(m_code->text(), QClipboard::Clipboard);
}

#include "shell/CTipUI.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/DialogLook.h"
#include "shell/ShellGlobals.h"

namespace {

const char kTitleStyle[] =
    "left: 1104px;top: 487px;width: 37px;height: 26px;line-height: 26px;color: rgba(51, 51, "
    "51, 1);font-size: 18px;text-align: center;";

}  // namespace

CTipUI::CTipUI(QWidget* parent) : QDialog(parent) {
    setFixedSize(310, 170);
    MakeDialogSurface(this, "tipui");
    auto* icon = new QLabel(this);
    icon->setGeometry(26, 20, 24, 24);
    icon->setPixmap(QPixmap(":/resource/image/warning.png"));
    m_title = AddLabel(this, QRect(59, 19, 37, 26), g_mw->text()->Tip, kTitleStyle);
    WidenToText(m_title);
    m_close = AddCloseButton(this);
    connect(m_close, &QPushButton::clicked, this, &CTipUI::slot_buttonClose);
}

void CTipUI::slot_buttonClose() {
    close();
}

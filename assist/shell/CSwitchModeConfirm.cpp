#include "shell/CSwitchModeConfirm.h"

#include <QMessageBox>
#include <QPushButton>

#include "resource/CText.h"
#include "shell/CMainWindow.h"
#include "shell/ShellGlobals.h"

bool ConfirmSwitchMode(QWidget* over) {
    const CText* text = g_mw->text();
    QMessageBox box(QMessageBox::NoIcon, text->Tip, text->SwitchModelTip);
    box.setIconPixmap(QPixmap(":/resource/image/warning.png"));
    QPushButton* ok = box.addButton(text->OK, QMessageBox::AcceptRole);
    box.addButton(text->Cancel, QMessageBox::RejectRole);
    box.adjustSize();
    const QRect area = over->geometry();
    box.move(area.left() + area.width() / 2 - box.width() / 2,
             area.top() + area.height() / 2 - box.height() / 2 - 30);
    box.exec();
    return box.clickedButton() == ok;
}

#include "shell/Notice.h"

#include <QMessageBox>

void ShowNotice(QWidget* parent, const QString& title, const QString& text, const QString& name) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(name);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

#include "shell/Notice.h"

#include <QMessageBox>

QWidget* ShowNotice(QWidget* parent, const QString& title, const QString& text,
                    const QString& name) {
    // The window manager keeps the notice above its window only when told which window that
    // is, and a window that was never shown has nothing to name yet.
    if (parent) parent->window()->winId();
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(name);
    box->setWindowModality(Qt::NonModal);
    box->show();
    return box;
}

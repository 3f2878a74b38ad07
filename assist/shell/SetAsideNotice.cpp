#include "shell/SetAsideNotice.h"

#include <QMessageBox>

QString SetAsideNoticeText(int language, const QList<SetAsideFile>& files) {
    QString text =
        language == 0
            ? QString(
                  "These stored files were damaged. Each was moved aside and "
                  "replaced by a fresh one; settings in it are back to their "
                  "defaults:")
            : QString::fromUtf8("以下保存的文件已损坏，已移到一旁并新建，其中的设置已恢复默认：");
    for (const SetAsideFile& file : files) text += "\n" + file.path + " \u2192 " + file.movedTo;
    return text;
}

void ShowSetAsideNotice(QWidget* parent, const QString& title, int language,
                        const QList<SetAsideFile>& files) {
    if (files.isEmpty()) return;
    auto* box = new QMessageBox(QMessageBox::Warning, title, SetAsideNoticeText(language, files),
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("setAsideNotice");
    box->setWindowModality(Qt::NonModal);
    box->show();
    box->raise();
    box->activateWindow();
}

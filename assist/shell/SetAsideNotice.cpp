#include "shell/SetAsideNotice.h"

#include "shell/Notice.h"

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
    ShowNotice(parent, title, SetAsideNoticeText(language, files), "setAsideNotice");
}

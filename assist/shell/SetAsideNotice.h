// Tells the user, in one window that does not wait for an answer, which stored files were
// found damaged and where they were moved.
#pragma once

#include "core/DamagedFile.h"

#include <QString>

class QWidget;

// The notice's text in the language (0 English, 1 Chinese), one line per file.
QString SetAsideNoticeText(int language, const QList<SetAsideFile>& files);
// Shows the notice over parent; nothing for an empty list.
void ShowSetAsideNotice(QWidget* parent, const QString& title, int language,
                        const QList<SetAsideFile>& files);

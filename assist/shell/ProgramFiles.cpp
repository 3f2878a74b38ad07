#include "shell/ProgramFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString ProgramFile(const QString& name) {
    const QDir bin(QCoreApplication::applicationDirPath());
    const QString beside = bin.filePath(name);
    if (QFileInfo::exists(beside)) return beside;
    const QString installed = QDir::cleanPath(bin.filePath(NRX_BIN_TO_DATA "/" + name));
    return QFileInfo::exists(installed) ? installed : beside;
}

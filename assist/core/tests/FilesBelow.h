// Every file below a folder with its bytes, for end-to-end tests that compare what arrived.
#pragma once

#include "FileBytes.h"

#include <QDir>
#include <QDirIterator>
#include <QString>

#include <map>
#include <string>

// Every file below root (hidden ones too) by its path relative to root.
inline std::map<QString, std::string> filesBelow(const QString& root) {
    std::map<QString, std::string> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(root).relativeFilePath(path)] = nrx::test::ReadFileBytes(path.toStdString());
    }
    return files;
}

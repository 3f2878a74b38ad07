/*
 * Reads and clears folders for the gate code. GetFilesInDir walks a tree into a flat list,
 * ListedEntriesOf reduces that list to sets of files and empty folders, and FileIsRemoved looks
 * queued entries up in those sets. Emptiness is judged by a separate listing that counts hidden
 * entries, so a folder can show nothing in the walk and still not be empty.
 */
#include "gates/GateFiles.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace {

// The numbers equal Qt's own flag values for these orders; an unlisted one, such as 3, sorts by
// name.
QDir::SortFlags SortOrder(int sortType) {
    switch (sortType) {
        case 1:
            return QDir::Time;
        case 2:
            return QDir::Size;
        case 128:
            return QDir::Type;
        default:
            return QDir::Name;
    }
}

// Counts desktop.ini, .tg and Sent although GetFilesInDir skips them: a folder holding only
// desktop.ini is not empty. Symbolic links do not count.
QStringList ListForEmptiness(const QString& dirPath) {
    return QDir(dirPath).entryList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDir::Name);
}

}  // namespace

QString AddSuffix(const QString& path) {
    return path.endsWith('/') ? path : path + '/';
}

QString RemoveSuffix(const QString& path) {
    QString result = path;
    while (result.endsWith('/')) {
        result.chop(1);
    }
    return result;
}

bool IsInsideGate(const QString& path, const QString& tgPath) {
    // A plain text compare; the added slash keeps /g/ab out of the gate /g/a.
    return path == tgPath || path.startsWith(AddSuffix(tgPath));
}

bool IsEmptyDir(const QString& dirPath) {
    // A missing folder lists nothing too, so existence is tested on its own.
    return QDir(dirPath).exists() && ListForEmptiness(dirPath).isEmpty();
}

bool IsEmptyDirIngoreDSStore(const QString& dirPath) {
    if (!QDir(dirPath).exists()) {
        return false;
    }
    const QStringList entries = ListForEmptiness(dirPath);
    return entries.isEmpty() || (entries.size() == 1 && entries.first() == ".DS_Store");
}

int GetFileCount(const QString& dirPath) {
    return QDir(dirPath).exists() ? ListForEmptiness(dirPath).size() : 0;
}

void RemovefilesInDir(const QString& dirPath) {
    const QFileInfoList entries = QDir(dirPath).entryInfoList(
        QDir::Files | QDir::AllDirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            RemovefilesInDir(entry.absoluteFilePath());
        } else {
            QFile::remove(entry.absoluteFilePath());
        }
    }
    // rmdir removes only an empty folder. A symbolic link is not in the listing and stays, and so
    // do the folders around it.
    QDir().rmdir(dirPath);
}

void GetFilesInDir(const QString& dirPath, int sortType, bool showHidden, QList<QFileInfo>& list) {
    QDir dir(dirPath);
    if (!dir.exists()) {
        return;
    }
    const QDir::Filters hidden = showHidden ? QDir::Hidden : QDir::Filters();
    const QDir::SortFlags order = SortOrder(sortType);
    for (const QFileInfo& file :
         dir.entryInfoList(QDir::Files | QDir::NoSymLinks | hidden, order)) {
        if (file.fileName() != "desktop.ini") {
            list.append(file);
        }
    }
    const QFileInfoList folders =
        dir.entryInfoList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | hidden, order);
    // With b.txt and a/c.txt in /g the list becomes /g/b.txt, /g/a, /g/a/c.txt. A hidden folder
    // left out by the filter takes its whole contents with it.
    for (const QFileInfo& folder : folders) {
        if (folder.fileName() == ".tg" || folder.fileName() == "Sent") {
            continue;
        }
        list.append(folder);
        GetFilesInDir(folder.absoluteFilePath(), sortType, showHidden, list);
    }
}

int GetFileSize(const QString& path, quint64* size) {
    struct stat status {};
    if (::stat(path.toUtf8().constData(), &status) != 0) {
        return -1;
    }
    *size = quint64(status.st_size);
    return 0;
}

ListedEntries ListedEntriesOf(const QList<QFileInfo>& list) {
    ListedEntries listed;
    for (const QFileInfo& entry : list) {
        const QString entryPath = entry.absoluteFilePath();
        if (!entry.isDir()) {
            // A folder with contents goes into neither set, so an entry that was queued for it as
            // an empty folder no longer matches.
            listed.files.insert(entryPath);
        } else if (IsEmptyDir(entryPath)) {
            listed.emptyFolders.insert(entryPath);
        }
    }
    return listed;
}

bool FileIsRemoved(const QString& path, bool isFolder, const ListedEntries& listed) {
    // Kind matters as well as path: a queued file /g/a whose place was taken by a folder is not in
    // `files` and counts as removed.
    return !(isFolder ? listed.emptyFolders : listed.files).contains(path);
}

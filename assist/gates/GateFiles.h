// Stateless helpers for gate folders: path suffixes, emptiness, listing, sizes and removal.
// Paths use "/" as the separator. Symbolic links are never listed, followed or deleted.
#pragma once

#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QString>

// The text with "/" appended unless it already ends with one ("" becomes "/").
QString AddSuffix(const QString& path);
// The text without any trailing "/" ("///" becomes "").
QString RemoveSuffix(const QString& path);
// True when `path` is the gate folder itself or lies below it.
bool IsInsideGate(const QString& path, const QString& tgPath);

// True when the folder exists and lists nothing.
bool IsEmptyDir(const QString& dirPath);
// As IsEmptyDir, and also true when the folder holds only a ".DS_Store".
bool IsEmptyDirIngoreDSStore(const QString& dirPath);
// Entries of the folder; 0 when it does not exist.
int GetFileCount(const QString& dirPath);
// Deletes the folder's contents, then the folder; whatever cannot be deleted stays.
void RemovefilesInDir(const QString& dirPath);

// Appends the folder's entries, recursively and pre-order: at each level the files, then each
// subfolder followed by its contents. Skips "desktop.ini" files and every ".tg" or "Sent"
// folder with its contents. `sortType` is a gate's fileSortType.
void GetFilesInDir(const QString& dirPath, int sortType, bool showHidden, QList<QFileInfo>& list);

// 0 and the size in bytes, or -1 (size untouched) when the file's status cannot be read.
int GetFileSize(const QString& path, quint64* size);

// What a listing shows of the entries a gate queues: its files, and its folders that are
// empty. Made from the listing by reading the disk, so that the queue, under its lock, is
// compared with it without touching the disk.
struct ListedEntries {
    QSet<QString> files;
    QSet<QString> emptyFolders;
};
ListedEntries ListedEntriesOf(const QList<QFileInfo>& list);

// False when `listed` shows the queued entry still as queued: a file as a file, an
// empty-folder entry as a folder that is still empty; true otherwise.
bool FileIsRemoved(const QString& path, bool isFolder, const ListedEntries& listed);

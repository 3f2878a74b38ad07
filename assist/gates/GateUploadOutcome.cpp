// The controller's handling of upload notifications for gate entries: stored states, icons,
// and after a finished upload the keep, delete or move into the gate's "Sent" folder.
#include "gates/HGateWorkThread.h"

#include "gates/DataManager.h"
#include "gates/FileAutoOverlayIcon.h"
#include "gates/GateFiles.h"
#include "gates/GateLog.h"
#include "gates/GatePathRules.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The numbers are those FindTGUploadedOption returns for a gate. The finish slot tests only for 1
// and 2, so a value outside the three leaves the entry in place, as 0 does.
enum UploadedOption { kKeep = 0, kDelete = 1, kMoveToSent = 2 };

QString RemoveFailedLine(const QString& path) {
    return "[Move2Sent] remove file " + path + " failed";
}

// The first free name for `target` in its folder: "name (2).suffix", "name (3).suffix", ...
QString FreeTargetName(const QString& target) {
    const QFileInfo info(target);
    // exists() follows links, so a link whose target is gone would pass for a free name; isSymLink
    // catches it.
    if (!info.exists() && !info.isSymLink()) {
        return target;
    }
    // completeBaseName runs up to the last dot: a taken "a.tar.gz" becomes "a.tar (2).gz", and a
    // taken "notes" becomes "notes (2)".
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : "." + info.suffix();
    for (int n = 2;; ++n) {
        const QString candidate =
            info.path() + "/" + base + " (" + QString::number(n) + ")" + suffix;
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) {
            return candidate;
        }
    }
}

// Removes the folder when it holds nothing but empty folders and ".DS_Store" files; symbolic
// links are never followed. True when the folder is gone.
bool RemoveEmptyFolders(const QString& folder) {
    // Hidden and System also list dot files, broken links and special files, so each of these
    // counts as content and keeps the folder.
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool empty = true;
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink()) {
            empty = false;
        } else if (entry.isDir()) {
            // The recursion stands left of && so that it runs even when `empty` is false already:
            // empty subfolders go although this folder stays.
            empty = RemoveEmptyFolders(entry.absoluteFilePath()) && empty;
        } else if (entry.fileName() != ".DS_Store") {
            empty = false;
        }
    }
    if (!empty) {
        return false;
    }
    // Only ".DS_Store" files can be left here. The listed subfolders went in the recursion, and
    // remove() on them just fails. Should something new have appeared since the listing, rmdir
    // fails and the folder stays.
    for (const QFileInfo& entry : entries) {
        QFile::remove(entry.absoluteFilePath());
    }
    return QDir().rmdir(folder);
}

// Makes `folder` inside the gate's "Sent" folder; false, with nothing made, when it would
// resolve anywhere else (a link on the way).
bool MakeSentFolder(const QString& tgPath, const QString& folder) {
    // The comparison uses the gate's resolved path, so a link above the gate does no harm, while
    // "Sent" itself or a folder below it being a link to elsewhere is refused.
    const QString sent = tgPath + "/Sent";
    const QString resolvedSent = QFileInfo(tgPath).canonicalFilePath() + "/Sent";
    if (QFileInfo(sent).isSymLink() || !IsAtOrBelow(ResolvedPath(folder), resolvedSent)) {
        return false;
    }
    // canonicalFilePath is empty for a path that does not exist, so this form of the check can
    // only follow mkpath. It confirms where the folder really came to lie.
    return QDir().mkpath(folder) &&
           IsAtOrBelow(QFileInfo(folder).canonicalFilePath(), resolvedSent);
}

}  // namespace

// Needs the icon messenger as well as the store. The slots test only the store pointer, which is
// enough because TakeEngine clears both together. The rows returned carry the new state.
QList<TGFile> HGateWorkThread::MarkUploadState(const QString& tgPath, const QString& fileID,
                                               int state,
                                               void (FileAutoOverlayIcon::*icon)(const QString&)) {
    QList<TGFile> rows;
    m_pDataManager->SearchLocalTGFile(tgPath, fileID, rows);
    for (TGFile& row : rows) {
        row.tgfstate = state;
        (m_pOverlayIcon->*icon)(row.tgfpath_Abs);
    }
    if (!rows.isEmpty()) {
        m_pDataManager->UpdateLocalTGFile(tgPath, rows);
    }
    return rows;
}

void HGateWorkThread::on_tgFile_uploadStart(QString tgPath, QString fileID) {
    if (m_pDataManager == nullptr) {
        return;  // the session has ended
    }
    // The slots run on the controller's thread, where the engine is also made and taken out, so
    // the two pointers cannot change while a slot runs.
    MarkUploadState(tgPath, fileID, 1, &FileAutoOverlayIcon::OverlayFileSendingIcon);
}

void HGateWorkThread::on_tgFile_uploadStop(QString tgPath, QString fileID) {
    if (m_pDataManager == nullptr) {
        return;
    }
    MarkUploadState(tgPath, fileID, 3, &FileAutoOverlayIcon::OverlayFileStopIcon);
    // The next package is requested after an interruption too, not just after a finish.
    emit m_pDataManager->req_autoSendNextPackage();
}

void HGateWorkThread::on_tgFile_uploadFinish(QString tgPath, QString fileID) {
    if (m_pDataManager == nullptr) {
        return;
    }
    // State 2 is stored before the disk is touched, so an entry that cannot be moved or deleted
    // keeps a row that says it was sent.
    const QList<TGFile> rows =
        MarkUploadState(tgPath, fileID, 2, &FileAutoOverlayIcon::OverlayFileSuccessIcon);
    const int option = m_pDataManager->FindTGUploadedOption(tgPath);
    for (const TGFile& row : rows) {
        bool gone = false;
        if (option == kMoveToSent) {
            gone = Move2Sent(tgPath, row);
        } else if (option == kDelete) {
            // A removed empty folder keeps its row, and nothing around it is cleaned up.
            gone = DeleteUploadedEntry(tgPath, row) && row.tgftype == 1;
        }
        // A row stays while its entry stays, so the entry is never taken for new and sent again.
        if (gone) {
            m_pDataManager->DeleteLocalTGFile(tgPath, row.tgfid);
            // An empty folder that was "moved" is still in the gate at this point, since Move2Sent
            // only made its counterpart in "Sent"; this call takes the original away. After a
            // deletion it also clears the folders the file left empty.
            removeTgTopDir(row.tgfpath_Abs, tgPath);
        }
    }
    emit m_pDataManager->req_autoSendNextPackage();
}

// For a folder row (tgftype 0) rmdir is used, which never takes contents along, so a folder that
// has filled up since the upload stays and the answer is false.
bool HGateWorkThread::DeleteUploadedEntry(const QString& tgPath, const TGFile& row) {
    if (!MayRemoveUploadedEntry(tgPath, row)) {
        LogError(tgPath, "[Delete] refused to remove " + row.tgfpath_Abs);
        return false;
    }
    if (row.tgftype == 0) {
        return IsEmptyDir(row.tgfpath_Abs) && QDir().rmdir(row.tgfpath_Abs);
    }
    return RemoveGateFile(tgPath, row.tgfpath_Abs);
}

// Moves by copy and then remove. A failed copy leaves the original alone; a failed removal answers
// false with the copy already in "Sent", so the row stays with the original.
bool HGateWorkThread::Move2Sent(const QString& tgPath, const TGFile& row) {
    const QString& path = row.tgfpath_Abs;
    qDebug() << "Move2Sent" << tgPath << path;
    // The added "/" keeps a neighbour out: for the gate "/g", the path "/g2/x" does not match.
    if (!path.startsWith(tgPath + "/") || !QFileInfo(tgPath).isDir()) {
        return false;
    }
    // With the gate "/g" and the entry "/g/a/b.txt", relative is "a/b.txt" and target
    // "/g/Sent/a/b.txt".
    const QString relative = path.mid(tgPath.size() + 1);
    const QString target = tgPath + "/Sent/" + relative;
    // An empty folder that the clean-up after a sibling's move took away already: only its
    // place in "Sent" is left to make.
    const bool folderGone =
        row.tgftype == 0 && !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
    if (folderGone) {
        return MakeSentFolder(tgPath, target);
    }
    if (!MayRemoveUploadedEntry(tgPath, row)) {
        LogError(tgPath, "[Move2Sent] refused to move " + path);
        return false;
    }
    if (row.tgftype == 0) {
        return MakeSentFolder(tgPath, target);
    }
    qDebug() << tgPath + "/Sent" << relative << target;
    const QString targetFolder = QFileInfo(target).path();
    const bool made = MakeSentFolder(tgPath, targetFolder);
    qDebug() << (made ? "true" : "false");
    if (!made) {
        LogError(tgPath, "[Move2Sent] refused to move " + path + " into " + targetFolder);
        return false;
    }
    // Something of the target's name, a folder too, is never replaced: the copy takes a free name.
    const QString freeTarget = FreeTargetName(target);
    // QFile::copy does not overwrite, so a name taken since FreeTargetName looked makes the copy
    // fail instead of replacing something.
    const bool copied = QFile::copy(path, freeTarget);
    qDebug() << " QFile::copy" << (copied ? "true" : "false");
    if (!copied) {
        return false;
    }
    const bool removed = RemoveGateFile(tgPath, path);
    // Climbs from the file's folder towards the gate and removes each folder that has become
    // empty. The gate itself lacks the trailing "/" in the test and so ends the loop. If the
    // original could not be removed, its folder is not empty and nothing goes.
    for (QString folder = QFileInfo(path).path();
         folder.startsWith(tgPath + "/") && IsEmptyDir(folder) && !QFileInfo(folder).isSymLink();
         folder = QFileInfo(folder).path()) {
        if (!QDir().rmdir(folder)) {
            break;
        }
    }
    return removed;
}

// Tries in rising order of intrusion: a plain remove, then with the file's own write bit set, then
// with the write bit of a folder above it.
bool HGateWorkThread::RemoveGateFile(const QString& tgPath, const QString& path) {
    if (QFile::remove(path)) {
        return true;
    }
    const QFileDevice::Permissions permissions = QFile::permissions(path);
    if (!(permissions & QFileDevice::WriteOwner)) {
        QFile::setPermissions(path, permissions | QFileDevice::WriteOwner);
        if (QFile::remove(path)) {
            return true;
        }
        QFile::setPermissions(path, permissions);
    }
    LogError(tgPath, RemoveFailedLine(path));
    // The walk starts at the file itself and goes up one parent per call.
    if (recursiveRemoveReadOnlyDirFile(tgPath, path, path)) {
        return true;
    }
    LogError(tgPath, RemoveFailedLine(path));
    return false;
}

// For "/g/a/b.txt" in the gate "/g", nowDir is "/g/a/b.txt", then "/g/a", then "/g", which fails
// the prefix test. The gate's own permissions are therefore never changed.
bool HGateWorkThread::recursiveRemoveReadOnlyDirFile(const QString& topDir, const QString& nowDir,
                                                     const QString& endFile) {
    qDebug() << "End file: " + endFile + " nowDir: " + nowDir + " topDir: " + topDir;
    if (!nowDir.startsWith(topDir + "/")) {
        return false;
    }
    if (!QFileInfo::exists(endFile)) {
        qDebug() << "file " + endFile + " not exists";
        return false;
    }
    if (QFileInfo(nowDir).isWritable()) {
        return recursiveRemoveReadOnlyDirFile(topDir, QFileInfo(nowDir).path(), endFile);
    }
    // Only the owner's write bit, and only for this one removal.
    const QFileDevice::Permissions permissions = QFile::permissions(nowDir);
    const bool changed = !(permissions & QFileDevice::WriteOwner) &&
                         QFile::setPermissions(nowDir, permissions | QFileDevice::WriteOwner);
    const bool removed = QFile::remove(endFile);
    // Permissions are put back before the walk goes higher, so no more than one level is opened at
    // a time. Only when nowDir is the file just removed is there nothing to restore.
    if (changed && (nowDir != endFile || !removed)) {
        QFile::setPermissions(nowDir, permissions);
    }
    if (removed) {
        qDebug() << "[Move2Sent] remove file " + endFile + " success";
        return true;
    }
    const bool above = recursiveRemoveReadOnlyDirFile(topDir, QFileInfo(nowDir).path(), endFile);
    qDebug() << RemoveFailedLine(endFile) + " now filename " + nowDir;
    return above;
}

void HGateWorkThread::removeTgTopDir(const QString& path, const QString& tgPath) {
    if (RemoveSuffix(path) == RemoveSuffix(tgPath)) {
        return;
    }
    // The search starts behind the gate's "/": for "/g" and "/g/a/b/c.txt" top is "/g/a". For an
    // entry directly in the gate top is the entry itself, and a file that is gone fails isDir
    // below.
    const int slash = path.indexOf('/', tgPath.size() + 1);
    const QString top = slash < 0 ? path : path.left(slash);
    const QFileInfo info(top);
    const QString name = info.fileName();
    if (!info.isDir() || info.isSymLink() || name == ".tg" || name == "Sent" ||
        !IsAtOrBelow(info.canonicalFilePath(),
                     QFileInfo(tgPath).canonicalFilePath() + "/" + name)) {
        return;
    }
    // Links are not counted here, but RemoveEmptyFolders keeps a folder that holds one. A tree
    // with only links thus gives 0, stays, and is logged.
    int count = 0;
    getDirFileNumbers(top, count);
    if (count == 0 && !RemoveEmptyFolders(top)) {
        LogError(tgPath, "[removeTgTopDir] " + top + " is left: it is not empty");
    }
}

// Adds to `count` without resetting it, so the caller starts at 0. Links are left out, which also
// keeps the recursion from running in circles.
void HGateWorkThread::getDirFileNumbers(const QString& path, int& count) {
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden |
                                                           QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            qDebug() << entry.absoluteFilePath();
            getDirFileNumbers(entry.absoluteFilePath(), count);
        } else if (entry.fileName() != ".DS_Store") {
            ++count;
        }
    }
}

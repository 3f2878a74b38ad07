#include "core/FileChoice.h"

#include "core/CoreResult.h"
#include "core/FileChoiceHost.h"
#include "core/SystemWatch.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// A user who leaves a dialog open longer than this finds the request answered as cancelled.
constexpr qint64 kChooseWaitMs = 10 * 60 * 1000;

// Whether the dropped item's page time matches the file's modification time.
bool TimesMatch(const QFileInfo& info, qint64 droppedTime) {
    const qint64 fileTime = info.lastModified().toMSecsSinceEpoch();
    return droppedTime > 0 && fileTime > 0 && droppedTime % fileTime < 1000;
}

// The dropped item looked for in one folder: its path, and whether it goes to the folders.
bool MatchDropped(const QString& base, const FileAttr& item, QString& found, bool& isFolder) {
    QString path = base;
    path.replace('\\', '/');
    if (!path.endsWith('/')) path += '/';
    path += item.fileName;
    QFileInfo info(path);
    if (info.exists()) {
        if (!TimesMatch(info, item.lastModifiedTime)) return false;
        found = path;
        isFolder = info.isDir();
        return true;
    }
    if (!path.endsWith(".zip")) return false;
    // A bundle the browser showed as a zip file: handed on as a file, zipped when packaged.
    QFileInfo bundle(path.left(path.size() - 4));
    if (!bundle.isDir() || !TimesMatch(bundle, item.lastModifiedTime)) return false;
    found = bundle.filePath();
    isFolder = false;
    return true;
}

QString ParentFolder(const QString& folder) {
    QDir dir(folder);
    dir.cdUp();
    return dir.absolutePath();
}

}  // namespace

FileChoice::FileChoice(FileChoiceHost& host) : m_Host(host) {}

FileChoice::~FileChoice() {
    ReleaseChooseWaits();
}

void FileChoice::RegisterFileChooser(FileChooser* chooser) {
    QMutexLocker lock(&m_mutex_select);
    m_FileChooser = chooser;
}

int FileChoice::ChooseLocalFiles(QStringList& fileNames) {
    QString unused;
    return ChooseLocal(false, fileNames, unused);
}

int FileChoice::ChooseLocalFolder(QString& folderName) {
    QStringList unused;
    return ChooseLocal(true, unused, folderName);
}

int FileChoice::ChooseLocal(bool folder, QStringList& fileNames, QString& folderName) {
    if (int guard = m_Host.UseSession().guard) return guard;
    quint64 request = 0;
    {
        QMutexLocker lock(&m_mutex_select);
        if (m_IsSelecting) return CORE_SELECTING;
        m_IsSelecting = true;
        request = ++m_SelectRequested;
        ++m_SelectWaiters;
    }
    m_Host.RequestSelection(folder);
    {
        QMutexLocker lock(&m_mutex_select);
        QDeadlineTimer deadline(kChooseWaitMs);
        while (m_SelectAnswered < request && !m_SelectClosing) {
            if (!m_cond_selectfinish.wait(&m_mutex_select, deadline)) break;
        }
        const bool answered = m_SelectAnswered >= request;
        if (folder) {
            folderName = answered ? m_SelectedFolderName : QString();
        } else {
            fileNames = answered ? m_SelectedFileNames : QStringList();
        }
        m_IsSelecting = false;
        // Last touch of this object: it may go as soon as no waiter is left.
        --m_SelectWaiters;
        m_cond_selectfinish.wakeAll();
    }
    return CORE_OK;
}

// The dialog answers the latest request made before it opened; the lock is not held while
// it is open, so a waiter's time-out is never held up by the dialog.
void FileChoice::AnswerSelection(bool folder) {
    FileChooser* chooser = nullptr;
    quint64 request = 0;
    {
        QMutexLocker lock(&m_mutex_select);
        chooser = m_FileChooser;
        request = m_SelectRequested;
    }
    QStringList files;
    QString chosenFolder;
    if (chooser && folder) chosenFolder = chooser->ChooseFolder();
    if (chooser && !folder) files = chooser->ChooseFiles();
    QMutexLocker lock(&m_mutex_select);
    if (folder) {
        m_SelectedFolderName = chosenFolder;
    } else {
        m_SelectedFileNames = files;
    }
    m_SelectAnswered = request;
    m_cond_selectfinish.wakeAll();
}

void FileChoice::ClearSelecting() {
    QMutexLocker lock(&m_mutex_select);
    m_IsSelecting = false;
}

void FileChoice::ReleaseChooseWaits() {
    QMutexLocker lock(&m_mutex_select);
    m_SelectClosing = true;
    m_cond_selectfinish.wakeAll();
    while (m_SelectWaiters > 0) m_cond_selectfinish.wait(&m_mutex_select);
}

int FileChoice::DragLocalFiles(const QList<FileAttr>& items, QStringList& fileNames,
                               QStringList& folderNames) {
    QString base;
    {
        const SessionUse use = m_Host.UseSession();
        if (use.guard) return use.guard;
        base = use.parts.watch->FrontFinderPath();
    }
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    for (const FileAttr& item : items) {
        QString found;
        bool isFolder = false;
        bool matched = MatchDropped(base, item, found, isFolder);
        if (!matched) {
            base = ParentFolder(base);
            matched = MatchDropped(base, item, found, isFolder);
        }
        if (!matched) {
            base = desktop;
            matched = MatchDropped(base, item, found, isFolder);
        }
        if (matched) (isFolder ? folderNames : fileNames).append(found);
    }
    return CORE_OK;
}

int FileChoice::GetFileNumber(const QStringList& folders, int& count) {
    for (const QString& folder : folders) handle_getFileNumber(folder, count);
    return CORE_OK;
}

// Linked folders are not followed: a link back up the tree would never end, and a linked
// folder elsewhere in the choice would be counted twice.
void FileChoice::handle_getFileNumber(const QString& folder, int& count) {
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            if (!entry.isSymLink()) handle_getFileNumber(entry.absoluteFilePath(), count);
        } else {
            ++count;
        }
    }
}

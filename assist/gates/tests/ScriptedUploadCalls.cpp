/*
 * Plays the upload server in memory. Creating a package stores a copy of its entries under a new
 * id, and the listing and task calls then look that id up, so a package must be made before either
 * can succeed. One mutex guards the packages, the pending failure codes and the hook, but the hook
 * itself runs with the mutex free.
 */
#include "ScriptedUploadCalls.h"

#include "gates/DetachedCopy.h"

#include <QFileInfo>

#include <cstring>

namespace gatetest {

namespace {

// Copies at most size - 1 bytes and adds no terminator when the text is cut, so the target must be
// zeroed beforehand, as Listed does.
void CopyText(const QString& text, char* out, size_t size) {
    std::strncpy(out, text.toUtf8().constData(), size - 1);
}

FileStat_t Listed(const PortalFile& entry, int type, const QString& id) {
    FileStat_t stat{};
    CopyText(id, stat.fileId, sizeof stat.fileId);
    stat.type = type;
    // The size is read from disk when the listing is asked for, so it can differ from the one
    // recorded with the package.
    stat.size = type == 1 ? QFileInfo(entry.filePath).size() : 0;
    // The server lists a folder with a trailing "/".
    CopyText(type == 1 ? entry.filePath : entry.filePath + "/", stat.absolutePath,
             sizeof stat.absolutePath);
    return stat;
}

}  // namespace

int ScriptedUploadCalls::CreatePackagePortalV3(const QString& projectID, const QString& title,
                                               const QString& notes, const QStringList& receiverIDs,
                                               const QList<PortalFile*>& files,
                                               const QList<PortalFile*>& folders, QString& pkgID) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hook is copied under the lock and run without it, so it may call this object's own
        // methods. A failure code it sets still applies to the package call in progress.
        hook = duringPackage_;
    }
    if (hook) {
        hook();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (packageFailure_ != 0) {
        // Hands out the code and resets it to 0 in one step. No package is recorded and pkgID
        // stays as it was.
        return std::exchange(packageFailure_, 0);
    }
    SentPackage package;
    package.pkgID = "P" + QString::number(packages_.size() + 1);
    package.projectID = projectID;
    package.title = title;
    package.notes = notes;
    package.receiverIDs = receiverIDs;
    // Copies the entries, since the caller owns the pointers, and notes each size now: a.txt with
    // 12 bytes becomes "a.txt:12" whatever happens to the file later.
    for (const PortalFile* file : files) {
        package.files.append(*file);
        package.sizes.append(file->fileName + ":" +
                             QString::number(QFileInfo(file->filePath).size()));
    }
    for (const PortalFile* folder : folders) {
        package.folders.append(*folder);
    }
    packages_.append(package);
    pkgID = package.pkgID;
    return 0;
}

// Appends to the caller's list, files before folders, with ids such as P1-f0 and P1-d0. An unknown
// package answers 3 and adds nothing.
int ScriptedUploadCalls::GetUploadPackageFiles(const QString& pkgID, QList<FileStat_t>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SentPackage& package : packages_) {
        if (package.pkgID != pkgID) {
            continue;
        }
        for (int i = 0; i < package.files.size(); ++i) {
            files.append(Listed(package.files.at(i), 1, pkgID + "-f" + QString::number(i)));
        }
        for (int i = 0; i < package.folders.size(); ++i) {
            files.append(Listed(package.folders.at(i), 0, pkgID + "-d" + QString::number(i)));
        }
        return 0;
    }
    return 3;
}

int ScriptedUploadCalls::CreateUploadTask(const QString& tgPath, const QString& pkgID, int start,
                                          RealTimeTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taskFailure_ != 0) {
        return std::exchange(taskFailure_, 0);
    }
    for (SentPackage& package : packages_) {
        // Any start value other than 1 is answered like an unknown package, with 3.
        if (package.pkgID == pkgID && start == 1) {
            package.tgPath = tgPath;
            task.taskId = "T" + pkgID;
            task.taskName = package.title;
            task.packageId = pkgID;
            // Folders count as entries but add no size: files of 10 and 5 bytes and one folder
            // give fileNum 3 and taskSize 15.
            task.fileNum = package.files.size() + package.folders.size();
            task.taskSize = 0;
            for (const PortalFile& file : package.files) {
                task.taskSize += quint64(QFileInfo(file.filePath).size());
            }
            return 0;
        }
    }
    return 3;
}

void ScriptedUploadCalls::FailNextPackage(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    packageFailure_ = code;
}

void ScriptedUploadCalls::FailNextTask(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    taskFailure_ = code;
}

void ScriptedUploadCalls::DuringPackage(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    duringPackage_ = std::move(hook);
}

QList<SentPackage> ScriptedUploadCalls::Packages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return DetachedCopy(packages_);
}

}  // namespace gatetest

#include "core/SessionFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kPrivateMode = 0700;

// A real folder of this user, made private.
bool IsOwnFolder(const QByteArray& path) {
    struct stat info;
    if (lstat(path.constData(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    return (info.st_mode & 07777) == kPrivateMode || chmod(path.constData(), kPrivateMode) == 0;
}

// Removes the entries of the open folder fd, then the folder name in parent.
bool RemoveTree(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Listing and removing need the folder readable and writable by its owner.
    fchmod(fd, kPrivateMode);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        const char* child = entry->d_name;
        if (qstrcmp(child, ".") == 0 || qstrcmp(child, "..") == 0) continue;
        struct stat info;
        if (fstatat(fd, child, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            ok = RemoveTree(fd, child) && ok;
            continue;
        }
        if (!S_ISLNK(info.st_mode)) fchmodat(fd, child, S_IWUSR, 0);
        if (unlinkat(fd, child, 0) != 0) ok = false;
    }
    closedir(dir);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

QString UserTempParent() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/temp";
}

bool MakePrivateFolder(const QString& folder) {
    const QString parent = QFileInfo(folder).path();
    for (const QString& path : {parent, folder}) {
        const QByteArray name = QFile::encodeName(path);
        if (mkdir(name.constData(), kPrivateMode) != 0 && errno != EEXIST && !QDir().mkpath(path)) {
            return false;
        }
        // Checked before anything is made in it: a link in the parent's place is not followed.
        if (!IsOwnFolder(name)) return false;
    }
    return true;
}

bool IsOtherThanOwnFolder(const QString& path) {
    struct stat info;
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return !S_ISDIR(info.st_mode) || info.st_uid != geteuid();
}

bool close_active_app_helper(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat info;
    if (lstat(path.constData(), &info) != 0) return errno == ENOENT;
    // A link in the folder's place is removed itself.
    if (!S_ISDIR(info.st_mode)) return unlink(path.constData()) == 0;
    return RemoveTree(AT_FDCWD, path.constData());
}

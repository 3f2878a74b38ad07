#include "core/PrivateData.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnly = 0700;
constexpr mode_t kGroupAndOthers = 077;

// Makes the open folder `fd` and everything below it the owner's alone; the walk goes on past
// an entry it cannot change.
void MakeTreePrivate(int fd) {
    fchmod(fd, kOwnerOnly);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0) continue;
        struct stat info;
        if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) MakeTreePrivate(child);
        } else if (S_ISREG(info.st_mode) && (info.st_mode & kGroupAndOthers) != 0) {
            fchmodat(fd, name, info.st_mode & kOwnerOnly, 0);
        }
    }
    closedir(dir);
}

}  // namespace

bool MakeProgramDataPrivate(const QString& folder) {
    umask(kGroupAndOthers);
    if (!QDir().mkpath(folder)) return false;
    const QByteArray path = QFile::encodeName(folder);
    const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
        close(fd);
        return false;
    }
    MakeTreePrivate(fd);
    return true;
}

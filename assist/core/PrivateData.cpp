#include "core/PrivateData.h"

#include <QDir>
#include <QFile>

#include <cstring>

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnly = 0700;
constexpr mode_t kGroupAndOthers = 077;

// What is made in the open folder `fd` from now on gets the owner's permission bits only,
// whatever the process's creation mask: a folder's default access list takes the mask's place
// for its new entries, and new folders inherit it. Where the file system keeps no access lists
// the folder's own mode still keeps others out.
void KeepNewEntriesPrivate(int fd) {
    const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
    const uint32_t noQualifier = htole32(static_cast<uint32_t>(ACL_UNDEFINED_ID));
    const posix_acl_xattr_entry entries[] = {
        {htole16(ACL_USER_OBJ), htole16(ACL_READ | ACL_WRITE | ACL_EXECUTE), noQualifier},
        {htole16(ACL_GROUP_OBJ), 0, noQualifier},
        {htole16(ACL_OTHER), 0, noQualifier},
    };
    char value[sizeof header + sizeof entries];
    std::memcpy(value, &header, sizeof header);
    std::memcpy(value + sizeof header, entries, sizeof entries);
    fsetxattr(fd, "system.posix_acl_default", value, sizeof value, 0);
}

// Makes the open folder `fd` and everything below it the owner's alone, now and for what is
// made there later; the walk goes on past an entry it cannot change.
void MakeTreePrivate(int fd) {
    fchmod(fd, kOwnerOnly);
    KeepNewEntriesPrivate(fd);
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

#include "engine/ResumeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "compat/file.h"

namespace Norix {
namespace {

// A regular file of this process's user with no name but this one: the kit's own resume
// file, or a draft of one. A user's file linked in under the name is none.
bool IsOwnResume(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid();
}

}  // namespace

int OpenResumeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !IsOwnResume(info)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool ResumeFileSize(const std::string& path, int64_t* size) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !IsOwnResume(info)) return false;
    *size = static_cast<int64_t>(info.st_size);
    return true;
}

int CreateResumeDraft(const std::string& path, std::string* draft) {
    std::string name = path + ".XXXXXX";
    // mkostemp creates with O_CREAT | O_EXCL and mode 0600: no link is followed.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) *draft = name;
    return fd;
}

bool LandResumeDraft(const std::string& draft, const std::string& path) {
    if (file_moveFree(draft.c_str(), path.c_str()) == 0) return true;
    struct stat info;
    // An earlier resume file of the segment gives way; a rename replaces its name only and
    // never follows what stands there.
    const bool replace = errno == EEXIST && lstat(path.c_str(), &info) == 0 && IsOwnResume(info);
    const bool placed = replace && rename(draft.c_str(), path.c_str()) == 0;
    if (!placed) unlink(draft.c_str());
    return placed;
}

int RemoveResumeFile(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !IsOwnResume(info)) return -1;
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

}  // namespace Norix

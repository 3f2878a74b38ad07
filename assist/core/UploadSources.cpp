#include "core/UploadSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int UploadSources::Open(const QByteArray& path) {
    Identity expected{};
    bool known;
    {
        QMutexLocker lock(&m_mutex);
        const auto found = m_known.constFind(path);
        known = found != m_known.constEnd();
        if (known) expected = *found;
    }
    // Without waiting, so that a FIFO in the file's place never holds the transfer.
    const int fd =
        open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat info;
    const bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      (!known || (info.st_dev == expected.device && info.st_ino == expected.inode));
    if (!same || fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        close(fd);
        return -1;
    }
    if (!known) {
        QMutexLocker lock(&m_mutex);
        m_known.insert(path, {info.st_dev, info.st_ino});
    }
    return fd;
}

void UploadSources::Forget(const QByteArray& path) {
    QMutexLocker lock(&m_mutex);
    m_known.remove(path);
}

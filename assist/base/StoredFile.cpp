#include "base/StoredFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Whether anything, also a link that leads nowhere, stands at `name`.
bool Exists(const QByteArray& name) {
    struct stat info;
    return lstat(name.constData(), &info) == 0;
}

bool WriteAll(int fd, const QByteArray& bytes) {
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += n;
    }
    return true;
}

QString Failure(const QString& path, const char* step) {
    return path + ": " + step + ": " + QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

StoredRead ReadStoredFile(const QString& path, QByteArray* bytes, bool followLink) {
    bytes->clear();
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a writer.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                                (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Exists(name) ? StoredRead::NotAFile : StoredRead::Missing;
        }
        if (errno == EACCES || errno == EPERM || errno == EIO) return StoredRead::Unreadable;
        return StoredRead::NotAFile;
    }
    struct stat info;
    StoredRead result = StoredRead::Read;
    if (fstat(fd, &info) != 0) {
        result = StoredRead::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        result = StoredRead::NotAFile;
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) result = StoredRead::Unreadable;
            if (n <= 0) break;
            bytes->append(buffer, static_cast<int>(n));
        }
    }
    ::close(fd);
    if (result != StoredRead::Read) bytes->clear();
    return result;
}

bool SomethingStandsAt(const QString& path) {
    return Exists(QFile::encodeName(path));
}

bool StandsOtherThanAFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (lstat(name.constData(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode) && stat(name.constData(), &info) != 0) return true;
    return !S_ISREG(info.st_mode);
}

bool WriteStoredFile(const QString& path, const QByteArray& bytes, QString* error,
                     std::optional<mode_t> given) {
    QByteArray target = QFile::encodeName(path);
    mode_t mode = 0600;
    struct stat info;
    if (lstat(target.constData(), &info) == 0) {
        struct stat followed;
        if (S_ISLNK(info.st_mode) && stat(target.constData(), &followed) == 0 &&
            S_ISREG(followed.st_mode)) {
            if (char* real = realpath(target.constData(), nullptr)) {
                target = real;
                std::free(real);
            }
            mode = followed.st_mode & 07777;
        } else if (S_ISREG(info.st_mode)) {
            mode = info.st_mode & 07777;
        }
    }
    // Made with the mode as any new file is, so the creation mask and the folder's default
    // access list still apply.
    static std::atomic<unsigned> made{0};
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary =
            target + ".new-" + QByteArray::number(getpid()) + "-" + QByteArray::number(++made);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    given.value_or(mode));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (error) *error = Failure(path, "no new file can be made beside it");
        return false;
    }
    const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const QString failure = written ? QString() : Failure(path, "the new file cannot be written");
    ::close(fd);
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        if (error) *error = written ? Failure(path, "the new file cannot take its place") : failure;
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

namespace {

// A regular file of one name: a file with other names (a user's file linked in at this one)
// would take what is written here.
bool IsOwnRegularFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// The descriptor of the regular file at `path` itself, opened for appending; -1 otherwise.
int OpenForAppend(const QString& path, bool truncate) {
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC |
                      O_NOCTTY | (truncate ? O_TRUNC : 0);
    const int fd = ::open(name.constData(), flags, 0600);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !IsOwnRegularFile(info) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FILE* OpenStoredFileForAppend(const QString& path, bool truncate) {
    const int fd = OpenForAppend(path, truncate);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "a");
    if (!stream) ::close(fd);
    return stream;
}

bool AppendToStoredFile(const QString& path, const QByteArray& bytes) {
    const int fd = OpenForAppend(path, false);
    if (fd < 0) {
        if (StandsInTheWay(path)) ReportInTheWay(path);
        return false;
    }
    const bool written = WriteAll(fd, bytes);
    ::close(fd);
    return written;
}

bool StandsInTheWay(const QString& path) {
    struct stat info;
    return lstat(QFile::encodeName(path).constData(), &info) == 0 && !IsOwnRegularFile(info);
}

QStringList StorePathsInTheWay(const QString& store) {
    QStringList inTheWay;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        // A file with another name too stands in the way: SQLite would write its pages, log
        // or index into a user's file linked in there.
        if (StandsInTheWay(store + suffix)) inTheWay.append(store + suffix);
    }
    return inTheWay;
}

bool MakeWayForStore(const QString& store,
                     const std::function<void(const QString& path)>& setAside) {
    for (const QString& path : StorePathsInTheWay(store)) setAside(path);
    return StorePathsInTheWay(store).isEmpty();
}

namespace {

std::mutex g_reportMutex;  // held while a report is handed on, so a reset waits for it
const void* g_reportOwner = nullptr;
std::function<void(const QString&)> g_report;

}  // namespace

void SetInTheWayReport(const void* owner, std::function<void(const QString& path)> report) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_reportOwner = owner;
    g_report = std::move(report);
}

void ClearInTheWayReport(const void* owner) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (g_reportOwner != owner) return;
    g_reportOwner = nullptr;
    g_report = nullptr;
}

void ReportInTheWay(const QString& path) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (g_report) g_report(path);
}

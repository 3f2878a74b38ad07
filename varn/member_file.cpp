#include "member_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_identity.h"

namespace varn {
namespace {

// Attempts at a free name that other processes keep taking first.
constexpr int kNameAttempts = 64;
constexpr size_t kNameBuffer = 4096;
// A journal longer than this is not one of ours.
constexpr off_t kMaxJournal = 64 << 20;
constexpr mode_t kFolderMode = 0755;

bool WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string JournalOf(const std::string& container) {
    return container + ".unpacking";
}

// A journal of an unpacking of this user's: a regular file with no other name, of a size
// a journal can have.
bool IsOwnJournal(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           st.st_size <= kMaxJournal;
}

// The records of a journal's text ("device inode path", each ended by a NUL; a last one cut
// short by a process's end is left out); false when the text is no journal: a record that
// reads otherwise, or text without any record.
bool ParseJournal(const std::string& text, std::vector<MemberFiles::Made>* records) {
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string record = text.substr(start, end - start);
        char* rest = nullptr;
        const unsigned long long device = std::strtoull(record.c_str(), &rest, 10);
        if (rest == record.c_str() || *rest != ' ') return false;
        const char* inodeText = rest + 1;
        const unsigned long long inode = std::strtoull(inodeText, &rest, 10);
        if (rest == inodeText || *rest != ' ' || rest[1] == '\0') return false;
        records->push_back({rest + 1, static_cast<dev_t>(device), static_cast<ino_t>(inode)});
    }
    return start > 0 || text.empty();
}

thread_local JournalLedger* t_ledger = nullptr;

// The journal open on fd (st) is the one ledger recorded, when there is a ledger.
bool RecordedJournal(JournalLedger* ledger, const struct stat& st) {
    uint64_t device = 0, inode = 0;
    return !ledger ||
           (ledger->Recorded(&device, &inode) && device == static_cast<uint64_t>(st.st_dev) &&
            inode == static_cast<uint64_t>(st.st_ino));
}

// The records of the journal at path when a journal of ours stands there (read never
// through a link, never waiting on a FIFO), and its device and inode in *st; false when
// nothing does, or something else.
bool ReadOwnJournal(const std::string& path, JournalLedger* ledger,
                    std::vector<MemberFiles::Made>* records, struct stat* st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    bool whole = ::fstat(fd, st) == 0 && IsOwnJournal(*st) && RecordedJournal(ledger, *st);
    if (whole) {
        text.resize(static_cast<size_t>(st->st_size));
        size_t have = 0;
        while (have < text.size()) {
            const ssize_t n = ::read(fd, &text[have], text.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        whole = have == text.size();
    }
    ::close(fd);
    return whole && ParseJournal(text, records);
}

// The part of path before its last "/", and the part after it.
std::string FolderPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string NamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path lies below folder (which ends with "/"): by its text, with no "." or ".." part, and
// through real folders only, never a link, so that what it names is inside.
bool Inside(const std::string& folder, const std::string& path) {
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    for (size_t start = folder.size();;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        struct stat st;
        if (::lstat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        start = slash + 1;
    }
}

// A new regular file `name` in the folder open on dir, or -1. O_EXCL refuses any entry of
// the name, a link (even a dangling one), a FIFO or a folder included, so nothing is
// followed or waited on.
int CreateAt(int dir, const std::string& name, mode_t mode) {
    return ::openat(dir, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
}

// The folder `name` in the folder open on dir, when it is one (never a link to one).
int OpenFolderAt(int dir, const std::string& name) {
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// free_name's answer for path, when it names a free entry beside it; else EEXIST.
bool FreeName(MfileFreeName free_name, const std::string& path, std::string* free) {
    char answer[kNameBuffer];
    if (free_name && free_name(path.c_str(), answer, sizeof answer) == 0 &&
        FolderPart(answer) == FolderPart(path) && !NamePart(answer).empty()) {
        *free = answer;
        return true;
    }
    errno = EEXIST;
    return false;
}

// Closes fd without changing errno.
void CloseKeepingError(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
}

}  // namespace

LedgerScope::LedgerScope(JournalLedger* ledger) : previous_(t_ledger) {
    t_ledger = ledger;
}

LedgerScope::~LedgerScope() {
    t_ledger = previous_;
}

MemberFiles::MemberFiles(const std::string& container)
    : ledger_(t_ledger), journal_(JournalOf(container)), folder_(FolderPart(container) + "/") {}

MemberFiles::~MemberFiles() {
    CloseJournal();
}

void MemberFiles::CloseJournal() {
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
}

bool MemberFiles::Begin() {
    CloseJournal();
    std::vector<Made> left;
    struct stat st;
    if (ReadOwnJournal(journal_, ledger_, &left, &st)) {
        // Files before the folders they were made in; only inside the container's folder.
        for (auto made = left.rbegin(); made != left.rend(); ++made)
            if (Inside(folder_, made->path))
                RemoveIfSame(made->path.c_str(), made->device, made->inode);
        RemoveIfSame(journal_.c_str(), st.st_dev, st.st_ino);
    }
    // Anything else at the journal's name stays as it is, and no journal can be made.
    journalFd_ = ::open(journal_.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (journalFd_ < 0) return false;
    // Recorded before any member is made: a process that ends after this finds it.
    if (ledger_ &&
        (::fstat(journalFd_, &st) != 0 || !ledger_->Record(true, st.st_dev, st.st_ino))) {
        const int error = errno;
        Undo();
        errno = error;
        return false;
    }
    return true;
}

bool MemberFiles::Note(int fd, const std::string& path) {
    struct stat st;
    if (journalFd_ < 0 || ::fstat(fd, &st) != 0 ||
        !WriteAll(journalFd_, std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                                  path + std::string(1, '\0')))
        return false;
    made_.push_back({path, st.st_dev, st.st_ino});
    return true;
}

int MemberFiles::Folder(int parent, const std::string& path, MfileFreeName free_name,
                        std::string* used) {
    const auto renamed = renamed_.find(path);
    std::string name = renamed == renamed_.end() ? path : renamed->second;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string part = NamePart(name);
        int fd = -1;
        if (::mkdirat(parent, part.c_str(), kFolderMode) == 0) {
            fd = OpenFolderAt(parent, part);
            if (fd >= 0 && !Note(fd, name)) {
                CloseKeepingError(fd);
                ::unlinkat(parent, part.c_str(), AT_REMOVEDIR);
                return -1;
            }
        } else if (errno == EEXIST) {
            fd = OpenFolderAt(parent, part);
        }
        if (fd >= 0) {
            if (name != path) renamed_[path] = name;
            *used = name;
            return fd;
        }
        // Taken by a file, a link or anything else that is no folder: a free name.
        if ((errno != ENOTDIR && errno != ELOOP) || !FreeName(free_name, path, &name)) return -1;
    }
    errno = EEXIST;
    return -1;
}

int MemberFiles::Create(const std::string& root, const std::string& relative, mode_t mode,
                        MfileFreeName free_name, std::string* used) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= relative.size();) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        if (part == "..") {
            errno = EINVAL;
            return -1;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string at = root;
    while (!at.empty() && at.back() == '/') at.pop_back();
    // The unpacking folder itself is the caller's; below it, every step is a real folder.
    int dir = ::open(at.empty() ? "/" : at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        std::string next;
        const int fd = Folder(dir, at + "/" + parts[i], free_name, &next);
        CloseKeepingError(dir);
        dir = fd;
        at = next;
    }
    if (dir < 0) return -1;
    const std::string wanted = at + "/" + parts.back();
    std::string path = wanted;
    int fd = CreateAt(dir, parts.back(), mode);
    for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < kNameAttempts; ++attempt) {
        if (!FreeName(free_name, wanted, &path)) break;
        fd = CreateAt(dir, NamePart(path), mode);
    }
    CloseKeepingError(dir);
    if (fd < 0) return -1;
    if (!Note(fd, path)) {
        CloseKeepingError(fd);
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    if (used) *used = path;
    return fd;
}

void MemberFiles::Undo() {
    for (auto made = made_.rbegin(); made != made_.rend(); ++made)
        RemoveIfSame(made->path.c_str(), made->device, made->inode);
    made_.clear();
    renamed_.clear();
    struct stat st;
    if (journalFd_ >= 0 && ::fstat(journalFd_, &st) == 0 &&
        RemoveIfSame(journal_.c_str(), st.st_dev, st.st_ino) && ledger_)
        ledger_->Record(false, 0, 0);
    CloseJournal();
}

void MemberFiles::Keep() {
    CloseJournal();
    made_.clear();
    renamed_.clear();
}

void ForgetUnpacking(const std::string& container) {
    const std::string journal = JournalOf(container);
    std::vector<MemberFiles::Made> records;
    struct stat st;
    if (ReadOwnJournal(journal, t_ledger, &records, &st) &&
        RemoveIfSame(journal.c_str(), st.st_dev, st.st_ino) && t_ledger)
        t_ledger->Record(false, 0, 0);
}

}  // namespace varn

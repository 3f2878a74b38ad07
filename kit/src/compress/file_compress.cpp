#include "compress/file_compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "compat/file.h"
#include "member_file.h"

namespace Norix {
namespace {

constexpr size_t kMaxHeader = 16u << 20;
// Copied in pieces below the size (128 KiB) from which the C library maps memory itself: a
// chunk it mapped and freed would raise that size for the whole process, and the threads'
// heaps would keep such buffers after the transfers.
constexpr size_t kChunk = 64u << 10;
constexpr uint64_t kMaxMember = 0x7fffffff;  // sizes are read back as 32-bit numbers

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool HeaderTextIsValid(const std::string& text) {
    return text.find_first_of(std::string("*|?\0", 4)) == std::string::npos;
}

bool CopyBytes(
    FILE* from, FILE* to, uint64_t count, std::vector<char>* buffer,
    const std::function<bool()>& stopped = [] { return false; }) {
    while (count > 0) {
        if (stopped()) return false;
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, buffer->size()));
        if (std::fread(buffer->data(), 1, n, from) != n) return false;
        if (std::fwrite(buffer->data(), 1, n, to) != n) return false;
        count -= n;
    }
    return true;
}

// Writes header then every member's bytes. The recorded size must be the file's length,
// or the container would misplace every later member.
int WriteContainer(const std::vector<MiniFile_t>& members, const std::string& header,
                   const std::string& container, const char* mode, bool verbose) {
    uint64_t existing = 0;
    if (file_size(container.c_str(), &existing) == 0 && existing > 0) return -1;
    File out(std::fopen(container.c_str(), mode));
    if (!out) {
        if (verbose) std::perror("open file failed");
        return -1;
    }
    if (std::fwrite(header.data(), 1, header.size(), out.get()) != header.size()) return -1;
    std::vector<char> buffer;
    try {
        buffer.resize(kChunk);
    } catch (const std::bad_alloc&) {
        if (verbose) std::fputs("memory not enough!\n", stderr);
        return -1;
    }
    for (const auto& m : members) {
        File in(std::fopen(m.path.c_str(), "rb"));
        uint64_t size = 0;
        if (!in || file_size(m.path.c_str(), &size) != 0 || size != m.size) {
            if (verbose) std::perror("open file failed");
            return -1;
        }
        if (!CopyBytes(in.get(), out.get(), m.size, &buffer)) return -1;
    }
    return std::fclose(out.release()) == 0 ? 0 : -1;
}

// Reads the header up to "?" and leaves the stream at the first data byte.
bool ReadHeader(FILE* in, std::string* header) {
    for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c == '?') return true;
        if (c == '\0' || header->size() >= kMaxHeader) return false;
        header->push_back(static_cast<char>(c));
    }
    return false;
}

// Decimal digits only, below 2 GiB.
bool ParseSize(const std::string& text, uint64_t* size) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > kMaxMember) return false;
    *size = value;
    return true;
}

// A path below the unpacking folder: no ".." part anywhere.
bool StaysInside(const std::string& relative) {
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

struct Planned {
    std::string relative;  // below the unpacking root
    uint64_t size;
};

long long RemainingBytes(FILE* in) {
    long long here = ftello(in);
    if (here < 0 || fseeko(in, 0, SEEK_END) != 0) return -1;
    long long end = ftello(in);
    if (end < 0 || fseeko(in, here, SEEK_SET) != 0) return -1;
    return end - here;
}

int WriteMembers(FILE* in, const std::string& container, const std::string& root,
                 const std::vector<Planned>& plan, bool verbose, const UnpackStop& stop) {
    std::vector<char> buffer;
    try {
        buffer.resize(kChunk);
    } catch (const std::bad_alloc&) {
        return APPEND_NO_MEMORY;
    }
    varn::MemberFiles made(container);
    if (!made.Begin()) return APPEND_CREATE_FAILED;
    const auto stopped = [&] { return stop && stop(); };
    for (const auto& p : plan) {
        if (stopped()) {
            made.Undo();
            return APPEND_STOPPED;
        }
        // A taken name gives the member a free "name(n)"; what stands there stays as it is.
        const int fd = made.Create(root, p.relative, 0666, &file_uniqueName, nullptr);
        File out(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
        if (!out) {
            if (fd >= 0) ::close(fd);
            if (verbose) std::fputs("write file open failed\n", stderr);
            made.Undo();
            return APPEND_CREATE_FAILED;
        }
        if (!CopyBytes(in, out.get(), p.size, &buffer, stopped) ||
            std::fclose(out.release()) != 0) {
            made.Undo();
            return stopped() ? APPEND_STOPPED : APPEND_CREATE_FAILED;
        }
    }
    made.Keep();
    return APPEND_OK;
}

// Reads a container's header, plans every member with fieldsPerEntry fields through
// place, and writes them only when the whole plan is sound.
template <typename Place>
int Unpack(int fd, const std::string& container, const std::string& root, size_t fieldsPerEntry,
           bool verbose, const UnpackStop& stop, Place place) {
    // A stream of its own over the descriptor, read from the start: the caller's reads go
    // by offsets and never by the shared position.
    const int own = fd >= 0 ? ::dup(fd) : -1;
    File in(own >= 0 ? ::fdopen(own, "rb") : nullptr);
    if (!in || std::fseek(in.get(), 0, SEEK_SET) != 0) {
        if (own >= 0 && !in) ::close(own);
        if (verbose) std::perror("open file failed");
        return APPEND_UNREADABLE;
    }
    std::string header;
    if (!ReadHeader(in.get(), &header)) return APPEND_UNREADABLE;
    std::vector<std::string> fields = ParseAppendFields(header);
    long long remaining = RemainingBytes(in.get());
    if (remaining < 0) return APPEND_UNREADABLE;
    std::vector<Planned> plan;
    uint64_t total = 0;
    for (size_t i = 0; i + fieldsPerEntry <= fields.size(); i += fieldsPerEntry) {
        Planned p;
        if (!ParseSize(fields[i + fieldsPerEntry - 1], &p.size)) return APPEND_UNREADABLE;
        if (!place(fields, i, &p.relative)) return APPEND_UNREADABLE;
        total += p.size;
        plan.push_back(std::move(p));
    }
    if (total > static_cast<uint64_t>(remaining)) return APPEND_UNREADABLE;
    return WriteMembers(in.get(), container, root, plan, verbose, stop);
}

// The container at path for unpacking: a regular file, never through a link, never waiting
// on a FIFO; -1 for anything else.
int OpenContainer(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs unpack on the container at path, open as OpenContainer opens it.
template <typename Unpacker>
int FromPath(const std::string& container, Unpacker unpack) {
    const int fd = OpenContainer(container);
    const int rc = unpack(fd);
    if (fd >= 0) ::close(fd);
    return rc;
}

}  // namespace

std::vector<std::string> ParseAppendFields(const std::string& header) {
    std::vector<std::string> fields;
    size_t entryStart = 0;
    for (size_t bar; (bar = header.find('|', entryStart)) != std::string::npos;
         entryStart = bar + 1) {
        size_t fieldStart = entryStart;
        for (size_t star; (star = header.find('*', fieldStart)) != std::string::npos && star < bar;
             fieldStart = star + 1)
            fields.push_back(header.substr(fieldStart, star - fieldStart));
    }
    return fields;
}

int ToAppend(const std::vector<MiniFile_t>& members, const std::string& container) {
    std::string header;
    for (const auto& m : members) {
        if (!HeaderTextIsValid(m.path) || !HeaderTextIsValid(m.name) || m.size > kMaxMember)
            return -1;
        header += m.path + "*" + m.name + "*" + std::to_string(m.size) + "*|";
    }
    header += "?";
    return WriteContainer(members, header, container, "ab", true);
}

int ToAppend_V2(const std::vector<MiniFile_t>& members, const std::string& container) {
    std::string header;
    for (const auto& m : members) {
        if (!HeaderTextIsValid(m.name) || m.size > kMaxMember) return -1;
        header += m.name + "*" + std::to_string(m.size) + "*|";
    }
    header += "?";
    return WriteContainer(members, header, container, "wb", false);
}

int UnAppend(const std::string& container, const std::string& folder, const UnpackStop& stop) {
    return FromPath(container, [&](int fd) { return UnAppend(fd, container, folder, stop); });
}

int UnAppend_V2(const std::string& container, const std::string& folder, const UnpackStop& stop) {
    return FromPath(container, [&](int fd) { return UnAppend_V2(fd, container, folder, stop); });
}

int UnAppend(int fd, const std::string& container, const std::string& folder,
             const UnpackStop& stop) {
    return Unpack(fd, container, folder, 3, true, stop,
                  [&](const std::vector<std::string>& f, size_t i, std::string* relative) {
                      const std::string& path = f[i];
                      const std::string& name = f[i + 1];
                      size_t slash = path.rfind('/');
                      if (slash == std::string::npos) return false;  // no file name part
                      *relative = name + path.substr(slash);
                      return StaysInside(*relative);
                  });
}

int UnAppend_V2(int fd, const std::string& container, const std::string& folder,
                const UnpackStop& stop) {
    std::string base = folder;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return Unpack(fd, container, base, 2, false, stop,
                  [&](const std::vector<std::string>& f, size_t i, std::string* relative) {
                      const std::string& name = f[i];
                      if (name.empty() || name.front() != '/' || !StaysInside(name)) return false;
                      *relative = name;
                      return true;
                  });
}

}  // namespace Norix

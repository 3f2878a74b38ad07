// A ZeltIOCallbacks table over real files in a fresh temporary folder, for protocol tests.
// Names are file names inside the folder; a name with a '/' or a dot-only name is refused.
// readAt and writeAt move the file position to offset + count, as the protocol expects.
// Every call is recorded with its thread, and writes can be held back or made to fail, to
// check what the protocol does with the file. The folder and its files are removed when the object
// goes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelt/zelt.h"

class TempFolderFiles {
public:
    enum class Op { Open, Close, Read, Write, Seek, ReadAt, WriteAt };
    struct Call {
        Op op;
        int64_t offset;  // seek, readAt, writeAt; -1 otherwise
        int32_t length;  // read, write, readAt, writeAt; 0 otherwise
        std::thread::id thread;
    };

    TempFolderFiles() {
        std::string pattern = ::testing::TempDir() + "zeltfiles.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
        dir_ = buf.data();
        table_ = {create_cb, delete_cb, stat_cb,   open_cb,    close_cb, read_cb,
                  write_cb,  seek_cb,   readAt_cb, writeAt_cb, this};
    }
    ~TempFolderFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempFolderFiles(const TempFolderFiles&) = delete;
    TempFolderFiles& operator=(const TempFolderFiles&) = delete;

    const ZeltIOCallbacks* callbacks() const { return &table_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void put(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> get(const std::string& name) const {
        std::error_code ec;
        auto size = std::filesystem::file_size(path(name), ec);
        if (ec) return {};
        std::vector<uint8_t> bytes(size);
        std::ifstream in(path(name), std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        return bytes;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // While set, every write and writeAt fails (returns -1).
    void failWrites(bool fail) { failWrites_.store(fail); }
    // Writes that reach the byte at `offset` or beyond fail (-1: none).
    void failWritesFrom(int64_t offset) { failFrom_.store(offset); }
    // When set (before the transfer), called with the length of every write and writeAt
    // before it touches the file, on the writing thread.
    std::function<void(int32_t length)> beforeWrite;
    // While held, write and writeAt wait before they touch the file.
    void holdWrites(bool hold) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            held_ = hold;
        }
        released_.notify_all();
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

private:
    struct Handle {
        int fd;
    };

    static TempFolderFiles* self(void* user) { return static_cast<TempFolderFiles*>(user); }
    static int fd_of(void* file) { return static_cast<Handle*>(file)->fd; }

    bool allowed(const char* name) const {
        if (!name) return false;
        std::string n(name);
        return !n.empty() && n.find('/') == std::string::npos && n != "." && n != "..";
    }
    void record(Op op, int64_t offset, int32_t length) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back({op, offset, length, std::this_thread::get_id()});
    }
    bool fails_at(int64_t offset, int32_t length) const {
        const int64_t from = failFrom_.load();
        return failWrites_.load() || (from >= 0 && offset + length > from);
    }
    void wait_if_held() {
        std::unique_lock<std::mutex> guard(lock_);
        released_.wait(guard, [this] { return !held_; });
    }

    static int32_t create_cb(const char* name, int64_t, int32_t, void* user) {
        if (!self(user)->allowed(name)) return -1;
        int fd = ::open(self(user)->path(name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return -1;
        ::close(fd);
        return 0;
    }
    static int32_t delete_cb(const char* name, int32_t, void* user) {
        if (!self(user)->allowed(name)) return -1;
        return ::unlink(self(user)->path(name).c_str());
    }
    static int32_t stat_cb(const char* name, int32_t, int64_t* size, void* user) {
        struct stat st;
        if (!self(user)->allowed(name) || ::stat(self(user)->path(name).c_str(), &st) != 0)
            return -1;
        *size = st.st_size;
        return 0;
    }
    static void* open_cb(const char* name, int32_t flags, void* user) {
        if (!self(user)->allowed(name)) return nullptr;
        int mode = O_RDONLY;
        if (flags == ZELT_FILE_DATA_WRITE) mode = O_RDWR | O_CREAT;
        if (flags == ZELT_FILE_RESUME_WRITE) mode = O_WRONLY | O_CREAT | O_TRUNC;
        int fd = ::open(self(user)->path(name).c_str(), mode, 0644);
        if (fd < 0) return nullptr;
        self(user)->record(Op::Open, -1, 0);
        return new Handle{fd};
    }
    static int32_t close_cb(void* file, void* user) {
        self(user)->record(Op::Close, -1, 0);
        int rc = ::close(fd_of(file));
        delete static_cast<Handle*>(file);
        return rc;
    }
    // Whole count unless the file ends first or an error comes.
    static int32_t full(ssize_t (*io)(int, void*, size_t), int fd, void* buffer, int32_t n) {
        int32_t done = 0;
        while (done < n) {
            ssize_t r = io(fd, static_cast<char*>(buffer) + done, static_cast<size_t>(n - done));
            if (r < 0) return done > 0 ? done : -1;
            if (r == 0) break;
            done += static_cast<int32_t>(r);
        }
        return done;
    }
    static ssize_t write_io(int fd, void* p, size_t n) { return ::write(fd, p, n); }
    static int32_t read_cb(void* file, void* buffer, int32_t length, void* user) {
        self(user)->record(Op::Read, -1, length);
        return full(::read, fd_of(file), buffer, length);
    }
    static int32_t write_cb(void* file, const void* buffer, int32_t length, void* user) {
        self(user)->record(Op::Write, -1, length);
        if (self(user)->beforeWrite) self(user)->beforeWrite(length);
        self(user)->wait_if_held();
        if (self(user)->fails_at(::lseek(fd_of(file), 0, SEEK_CUR), length)) return -1;
        return full(write_io, fd_of(file), const_cast<void*>(buffer), length);
    }
    static int32_t seek_cb(void* file, int64_t offset, int32_t origin, void* user) {
        self(user)->record(Op::Seek, offset, 0);
        off_t r = ::lseek(fd_of(file), offset, origin == 0 ? SEEK_SET : SEEK_CUR);
        return r < 0 ? -1 : 0;
    }
    static int32_t readAt_cb(void* file, int64_t offset, void* buffer, int32_t length, void* user) {
        self(user)->record(Op::ReadAt, offset, length);
        if (::lseek(fd_of(file), offset, SEEK_SET) < 0) return -1;
        return full(::read, fd_of(file), buffer, length);
    }
    static int32_t writeAt_cb(void* file, int64_t offset, const void* buffer, int32_t length,
                              void* user) {
        self(user)->record(Op::WriteAt, offset, length);
        if (self(user)->beforeWrite) self(user)->beforeWrite(length);
        self(user)->wait_if_held();
        if (self(user)->fails_at(offset, length) || ::lseek(fd_of(file), offset, SEEK_SET) < 0)
            return -1;
        return full(write_io, fd_of(file), const_cast<void*>(buffer), length);
    }

    std::string dir_;
    ZeltIOCallbacks table_;
    std::atomic<bool> failWrites_{false};
    std::atomic<int64_t> failFrom_{-1};
    mutable std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
    std::vector<Call> calls_;
};

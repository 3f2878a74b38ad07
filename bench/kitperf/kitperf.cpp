// nrx-kitperf: the kit end to end. Loads libNorixKit like the desktop program does and,
// through its exported functions only, activates a user on a development server, puts
// --files files into a package, sends them one after another with NRXC_SendFile and
// receives them back with NRXC_ReceiveFile. The first transfer of each direction is the
// process's cold start; the later ones start from what the kit learnt. Prints one result
// line per transfer: bytes moved, wall time, goodput, the highest rate over one second,
// the time per segment (the segment size is the server's, read from the kit's store), the
// process's CPU time per gigabit, the wall-clock time of the call and the time from the
// call to the file's verification (-1 when it was not verified). The next transfer starts
// after the verification. With a time limit a transfer may stop part-way; the
// download then moves the segments that arrived. A library without the transfer functions
// is reported as such.
//
// The library writes console lines to standard output: results go to standard error and,
// with --results, to the end of that file.
//
//   nrx-kitperf --lib PATH --host ADDR --port N --token TEXT --folder DIR --size MIB
//               [--files N] [--time-limit S] [--backend udp|ws] [--log FILE]
//               [--results FILE]
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "NorixKit.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a moved file's verification is waited for (its retries are 5 s apart).
constexpr double kVerifyWaitSeconds = 30;

// The exported functions this tool calls, looked up by name.
struct Kit {
    decltype(&NRXC_Open) open;
    decltype(&NRXC_Close) close;
    decltype(&NRXC_SetOpt) setOpt;
    decltype(&NRXC_ActiveApp) activeApp;
    decltype(&NRXC_RegistUsrDB) registUsrDB;
    decltype(&NRXC_RegistNotifier) registNotifier;
    decltype(&NRXC_CreatePackage) createPackage;
    decltype(&NRXC_GetPackageFileInfos) getPackageFileInfos;
    decltype(&NRXC_SendFile) sendFile;
    decltype(&NRXC_ReceiveFile) receiveFile;
    decltype(&NRXC_StopSendFile) stopSendFile;
    decltype(&NRXC_StopReceiveFile) stopReceiveFile;
    decltype(&NRXC_GetFileTransferDetail) getFileTransferDetail;
};

template <typename F>
bool Resolve(void* library, const char* name, F* out, std::string* missing) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    if (!*out && missing->empty()) *missing = name;
    return *out != nullptr;
}

bool Load(const char* path, Kit* kit, std::string* why) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        *why = dlerror();
        return false;
    }
    std::string missing;
    Resolve(library, "NRXC_Open", &kit->open, &missing);
    Resolve(library, "NRXC_Close", &kit->close, &missing);
    Resolve(library, "NRXC_SetOpt", &kit->setOpt, &missing);
    Resolve(library, "NRXC_ActiveApp", &kit->activeApp, &missing);
    Resolve(library, "NRXC_RegistUsrDB", &kit->registUsrDB, &missing);
    Resolve(library, "NRXC_RegistNotifier", &kit->registNotifier, &missing);
    Resolve(library, "NRXC_CreatePackage", &kit->createPackage, &missing);
    Resolve(library, "NRXC_GetPackageFileInfos", &kit->getPackageFileInfos, &missing);
    Resolve(library, "NRXC_SendFile", &kit->sendFile, &missing);
    Resolve(library, "NRXC_ReceiveFile", &kit->receiveFile, &missing);
    Resolve(library, "NRXC_StopSendFile", &kit->stopSendFile, &missing);
    Resolve(library, "NRXC_StopReceiveFile", &kit->stopReceiveFile, &missing);
    Resolve(library, "NRXC_GetFileTransferDetail", &kit->getFileTransferDetail, &missing);
    if (!missing.empty()) *why = "the library does not export " + missing;
    return missing.empty();
}

// The file events the notifier hears.
class Events {
public:
    static int Notify(void*, int event, void* info, void* user) {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->heard_.push_back({event, static_cast<EventInfo_t*>(info)->fileId,
                                static_cast<EventInfo_t*>(info)->code});
        self->changed_.notify_all();
        return 0;
    }

    // Waits until the file raises one of two events or `limit` seconds pass (0: no limit);
    // answers the event, or 0 on time-out.
    int WaitFor(const std::string& fileId, int one, int other, double limit) {
        std::unique_lock<std::mutex> guard(lock_);
        const auto deadline = Clock::now() + std::chrono::duration<double>(limit > 0 ? limit : 1e9);
        for (;;) {
            for (const Heard& h : heard_) {
                if (h.fileId == fileId && (h.event == one || h.event == other)) return h.event;
            }
            if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) return 0;
        }
    }

    int CodeOf(const std::string& fileId, int event) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Heard& h : heard_) {
            if (h.fileId == fileId && h.event == event) return h.code;
        }
        return 0;
    }

private:
    struct Heard {
        int event;
        std::string fileId;
        int code;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

struct Options {
    std::string lib, host, token, folder, log, results;
    int port = 0;
    int64_t size = 0;
    int files = 2;
    double timeLimit = 0;
    int backend = 0;
};

// One result line to standard error and the results file.
void Result(const Options& o, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
    if (o.results.empty()) return;
    if (FILE* out = std::fopen(o.results.c_str(), "a")) {
        std::fprintf(out, "%s\n", line);
        std::fclose(out);
    }
}

// The file's largest segment in the kit's store: the segment size the server chose. 0
// when the store has none.
int64_t SegmentSize(const std::string& store, const std::string& fileId, int direction) {
    sqlite3* db = nullptr;
    int64_t size = 0;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const char* sql = direction == NRX_UPLOAD
                              ? "SELECT max(SegSize) FROM segment_upload WHERE File_ID = ?"
                              : "SELECT max(SegSize) FROM segment_download WHERE File_ID = ?";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, fileId.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) size = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return size;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The wall clock, which packet captures stamp with too.
double EpochSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

bool MakeSource(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    bool ok = true;
    for (int64_t done = 0; ok && done < size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, chunk.size()));
        ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        done += static_cast<int64_t>(n);
    }
    return close(fd) == 0 && ok;
}

// Samples a transfer's progress every 50 ms; the highest rate over one second of it.
class PeakRate {
public:
    void Add(Clock::time_point at, uint64_t bytes) {
        samples_.push_back({at, bytes});
        while (samples_.size() > 1 && at - samples_.front().at > std::chrono::seconds(1))
            samples_.pop_front();
        const double span = std::chrono::duration<double>(at - samples_.front().at).count();
        if (span >= 0.95 && bytes >= samples_.front().bytes)
            peak_ = std::max(peak_, (bytes - samples_.front().bytes) * 8 / span / 1e6);
    }
    double Mbit() const { return peak_; }

private:
    struct Sample {
        Clock::time_point at;
        uint64_t bytes;
    };
    std::deque<Sample> samples_;
    double peak_ = 0;
};

// One transfer: starts it, waits for its end or the time limit, writes the result line.
void Measure(const Kit& kit, NRXHandle_t* handle, Events* events, const Options& o,
             const std::string& fileId, int direction, int run) {
    const bool up = direction == NRX_UPLOAD;
    const std::string downloads = o.folder + "/received";
    mkdir(downloads.c_str(), 0755);
    const double cpuBefore = CpuSeconds();
    const double startEpoch = EpochSeconds();
    const Clock::time_point start = Clock::now();
    const int rc = up ? kit.sendFile(handle, fileId.c_str(), NRX_FLAG_POOL)
                      : kit.receiveFile(handle, fileId.c_str(), downloads.c_str(), NRX_FLAG_POOL);
    int event = 0;
    PeakRate peak;
    const int done = up ? NRXEVT_UPLOAD_SENT : NRXEVT_DOWNLOAD_RECEIVED;
    const int stop = up ? NRXEVT_UPLOAD_STOP : NRXEVT_DOWNLOAD_STOP;
    while (rc == 0 && event == 0) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (o.timeLimit > 0 && elapsed >= o.timeLimit) break;
        event = events->WaitFor(fileId, done, stop, 0.05);
        TransferDetail_t live{};
        kit.getFileTransferDetail(handle, direction, fileId.c_str(), &live);
        peak.Add(Clock::now(), live.bytesDone);
    }
    TransferDetail_t detail{};
    kit.getFileTransferDetail(handle, direction, fileId.c_str(), &detail);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // A moved file's end: verified (or refused) after its last check.
    double verified = -1;
    if (event == done &&
        events->WaitFor(fileId, up ? NRXEVT_UPLOAD_VERIFIED : NRXEVT_DOWNLOAD_VERIFIED, stop,
                        kVerifyWaitSeconds) != 0) {
        verified = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const bool stopped = rc == 0 && event == 0;
    if (stopped) {
        up ? kit.stopSendFile(handle, fileId.c_str()) : kit.stopReceiveFile(handle, fileId.c_str());
    }
    const double cpu = CpuSeconds() - cpuBefore;
    const int64_t bytes = event == done ? o.size : static_cast<int64_t>(detail.bytesDone);
    const int64_t segment = SegmentSize(o.folder + "/file_record.db", fileId, direction);
    const double segments = segment > 0 ? static_cast<double>(bytes) / segment : 0;
    Result(o,
           "kit dir=%s run=%d result=%d event=%d code=%d stopped=%d bytes=%lld wall_s=%.3f "
           "goodput_mbit=%.1f peak_mbit=%.1f segment_mib=%.0f segment_ms=%.1f "
           "cpu_s_per_gbit=%.2f start_epoch=%.6f verified_s=%.3f",
           up ? "up" : "down", run, rc, event, event ? events->CodeOf(fileId, event) : 0,
           stopped ? 1 : 0, static_cast<long long>(bytes), wall, bytes * 8 / wall / 1e6,
           peak.Mbit(), segment / 1048576.0, segments > 0 ? wall * 1000 / segments : 0.0,
           bytes > 0 ? cpu / (bytes * 8 / 1e9) : 0.0, startEpoch, verified);
}

int Run(const Options& o) {
    Kit kit{};
    std::string why;
    if (!Load(o.lib.c_str(), &kit, &why)) {
        Result(o, "kit not_run=1 why=\"%s\"", why.c_str());
        return 3;
    }
    NRXHandle_t* handle = kit.open(0, o.host.c_str(), o.port);
    Events events;
    if (!handle || kit.activeApp(handle, o.token.c_str(), 2, "bench", "2.1.10", "nrx-kitperf",
                                 "key", "uuid-bench", 1, 0) != 0) {
        Result(o, "kit not_run=1 why=\"no active session on %s:%d\"", o.host.c_str(), o.port);
        return 3;
    }
    kit.setOpt(handle, NRXOPT_PROTOCOL_BACKEND, &o.backend, sizeof o.backend);
    // Set after activation: starting a session forgets the log file name.
    if (!o.log.empty()) {
        const int debug = 4;
        kit.setOpt(handle, NRXOPT_LOG_LEVEL, &debug, sizeof debug);
        kit.setOpt(handle, NRXOPT_LOG_FILE, o.log.c_str(), static_cast<int>(o.log.size()));
    }
    const std::string store = o.folder + "/file_record.db";
    kit.registUsrDB(handle, store.c_str());
    kit.registNotifier(handle, Events::Notify, &events);

    // One source file serves every entry: the package holds it under several names.
    const std::string source = o.folder + "/kitperf-source.bin";
    if (!MakeSource(source, o.size)) {
        Result(o, "kit not_run=1 why=\"cannot write %s\"", source.c_str());
        return 3;
    }
    std::vector<FileEntity_t> entries(static_cast<size_t>(o.files));
    for (size_t i = 0; i < entries.size(); ++i) {
        FileEntity_t& entry = entries[i];
        std::memset(&entry, 0, sizeof entry);
        std::snprintf(entry.name, sizeof entry.name, "kitperf-%zu.bin", i + 1);
        std::snprintf(entry.absolutePath, sizeof entry.absolutePath, "%s", source.c_str());
        std::snprintf(entry.path, sizeof entry.path, "/");
        entry.type = 1;
        entry.mode = 0644;
        entry.size = o.size;
    }
    PackageStat_t package{};
    std::vector<FileStat_t> files(entries.size());
    int count = o.files;
    if (kit.createPackage(handle, "project-1", "bench", "", nullptr, 0, entries.data(), o.files,
                          &package) != 0 ||
        kit.getPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr, files.data(),
                                &count) != 0 ||
        count != o.files) {
        Result(o, "kit not_run=1 why=\"no package\"");
        return 3;
    }
    for (int i = 0; i < count; ++i)
        Measure(kit, handle, &events, o, files[i].fileId, NRX_UPLOAD, i + 1);
    for (int i = 0; i < count; ++i) {
        Measure(kit, handle, &events, o, files[i].fileId, NRX_DOWNLOAD, i + 1);
        // Received copies are not needed: their room goes back before the next one.
        const std::string copy = o.folder + "/received/" + files[i].name;
        unlink(copy.c_str());
    }
    kit.close(handle);
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nrx-kitperf --lib PATH --host ADDR --port N --token TEXT --folder DIR "
                 "--size MIB [--files N] [--time-limit S] [--backend udp|ws] [--log FILE] "
                 "[--results FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--lib") {
            o.lib = value;
        } else if (arg == "--host") {
            o.host = value;
        } else if (arg == "--port") {
            o.port = std::atoi(value);
        } else if (arg == "--token") {
            o.token = value;
        } else if (arg == "--folder") {
            o.folder = value;
        } else if (arg == "--size") {
            o.size = static_cast<int64_t>(std::atof(value) * 1048576);
        } else if (arg == "--files") {
            o.files = std::atoi(value);
        } else if (arg == "--results") {
            o.results = value;
        } else if (arg == "--time-limit") {
            o.timeLimit = std::atof(value);
        } else if (arg == "--log") {
            o.log = value;
        } else if (arg == "--backend") {
            o.backend = std::strcmp(value, "ws") == 0 ? 1 : 0;
        } else {
            return Usage();
        }
    }
    if (argc % 2 == 0 || o.lib.empty() || o.host.empty() || o.port <= 0 || o.size <= 0 ||
        o.folder.empty() || o.files < 1) {
        return Usage();
    }
    return Run(o);
}

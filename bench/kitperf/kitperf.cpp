// nrx-kitperf: the kit end to end. Loads libNorixKit like the desktop program does and,
// through its exported functions only, activates a user on a development server, puts
// --files files into a package, sends them with NRXC_SendFile and receives them back with
// NRXC_ReceiveFile, --parallel of them at once (1: one after another; 4: four uploads
// started together, then the next four, ...; then the downloads alike). The first transfer
// (group) of each direction is the process's cold start; the later ones start from what the
// kit learnt. Prints one result line per transfer: bytes moved, wall time, goodput, the
// highest rate over one second, the time per segment (the segment size is the server's, read
// from the kit's store), the process's CPU time per gigabit, the wall-clock time of the call
// and the time from the call to the file's verification (-1 when it was not verified) with
// the rate counted to it (0 then) and from the end of its data (event 18 or 34) to its
// verification, and for a download whether the received file holds the source's bytes; and
// one line per group: its bytes over the time from its first start to its last end, and
// Jain's fairness index of its transfers' rates. The next group starts after the
// verifications. With a time limit a transfer may stop part-way; the download then moves
// the segments that arrived. A library without the transfer functions is reported as such.
//
// With --digest md5 every file's record carries the source's MD5, which the server checks
// once the last segment is in (reporting the segment as being checked meanwhile) and the
// kit checks on every download before its verdict.
//
// With --sign-outs N it also tells the process's resident size (VmRSS, top's RES), whole and
// its anonymous part (what the process holds, apart from the pages of its programs' and
// libraries' files): signed in before the transfers, once it has been idle for --idle
// seconds (5) after the uploads, and as long after the downloads, and once it has been idle
// as long after N sign-outs, each followed by a sign-in as the desktop program makes it; and
// the highest whole size it reached. One line "kitmem ..." with those in KiB.
//
// The library writes console lines to standard output: results go to standard error and,
// with --results, to the end of that file.
//
//   nrx-kitperf --lib PATH --host ADDR --port N --token TEXT --folder DIR --size MIB
//               [--files N] [--parallel N] [--time-limit S] [--backend udp|ws] [--log FILE]
//               [--results FILE] [--digest md5] [--sign-outs N [--idle S]]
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "NorixKit.h"
#include "ProcessFigures.h"

namespace {

using bench::CpuSeconds;
using bench::Resolve;
using bench::StatusKib;
using Clock = std::chrono::steady_clock;

// How long a moved file's verification is waited for (its retries are 5 s apart).
constexpr double kVerifyWaitSeconds = 30;
// The tool's own file buffers stay below 128 KiB, the size from which the C library maps
// memory itself: each chunk it maps and frees raises that size for the whole process and
// with it what the kit's threads' heaps keep, which --sign-outs measures.
constexpr size_t kFileChunk = 64 << 10;

// The exported functions this tool calls, looked up by name.
struct Kit {
    decltype(&NRXC_Open) open;
    decltype(&NRXC_Close) close;
    decltype(&NRXC_SetOpt) setOpt;
    decltype(&NRXC_ActiveApp) activeApp;
    decltype(&NRXC_CloseActiveApp) closeActiveApp;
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
    Resolve(library, "NRXC_CloseActiveApp", &kit->closeActiveApp, &missing);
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
                                static_cast<EventInfo_t*>(info)->code, Clock::now()});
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

    // Seconds from the file's first event `from` to its first event `to`; -1 without both.
    double Between(const std::string& fileId, int from, int to) {
        std::lock_guard<std::mutex> guard(lock_);
        const Heard* a = nullptr;
        const Heard* b = nullptr;
        for (const Heard& h : heard_) {
            if (h.fileId != fileId) continue;
            if (!a && h.event == from) a = &h;
            if (!b && h.event == to) b = &h;
        }
        return a && b ? std::chrono::duration<double>(b->at - a->at).count() : -1;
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
        Clock::time_point at;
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
    int parallel = 1;
    double timeLimit = 0;
    int backend = 0;
    int signOuts = 0;
    double idle = 5;
    bool md5 = false;
};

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

// A "Vm...:" figure of /proc/self/status in KiB; -1 when it cannot be read.
// The wall clock, which packet captures stamp with too.
double EpochSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

bool MakeSource(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(kFileChunk);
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

// The file's MD5 as upper-case hexadecimal, as the kit records digests; empty when it cannot
// be read.
std::string Md5Hex(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1;
    std::vector<char> chunk(kFileChunk);
    for (ssize_t n; ok && (n = read(fd, chunk.data(), chunk.size())) != 0;)
        ok = n > 0 && EVP_DigestUpdate(md.get(), chunk.data(), static_cast<size_t>(n)) == 1;
    close(fd);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(md.get(), sum, &length) != 1) return std::string();
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", sum[i]);
        hex += two;
    }
    return hex;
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

// One transfer of a group: its file, when it started, how it ended.
struct Transfer {
    std::string fileId;
    int run = 0;
    int rc = 0;
    int event = 0;  // its end event; 0 while it runs, or when it stopped at the time limit
    bool ended = false;
    double startEpoch = 0;
    Clock::time_point start;
    double wall = 0;
    double verified = -1;
    PeakRate peak;
    TransferDetail_t detail{};
};

// Whether two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
    FILE* x = std::fopen(a.c_str(), "rb");
    FILE* y = std::fopen(b.c_str(), "rb");
    bool same = x && y;
    std::vector<char> bx(kFileChunk), by(kFileChunk);
    while (same) {
        const size_t n = std::fread(bx.data(), 1, bx.size(), x);
        same = std::fread(by.data(), 1, by.size(), y) == n &&
               std::memcmp(bx.data(), by.data(), n) == 0;
        if (n == 0) break;
    }
    if (x) std::fclose(x);
    if (y) std::fclose(y);
    return same;
}

// Jain's fairness index of the rates: 1 when all are equal, 1/n when one takes everything.
double Jain(const std::vector<double>& rates) {
    double sum = 0, squares = 0;
    for (double r : rates) {
        sum += r;
        squares += r * r;
    }
    return squares > 0 ? sum * sum / (static_cast<double>(rates.size()) * squares) : 0;
}

// The transfers of one group, all started together: waits for every end or the time limit
// and writes a result line per transfer and one for the group (its bytes over the time from
// the first start to the last end, and Jain's index of the transfers' rates). The CPU time
// of the group is shared out by bytes.
void MeasureGroup(const Kit& kit, NRXHandle_t* handle, Events* events, const Options& o,
                  const std::vector<FileStat_t>& files, size_t first, size_t count, int direction,
                  int group) {
    const bool up = direction == NRX_UPLOAD;
    const std::string downloads = o.folder + "/received";
    mkdir(downloads.c_str(), 0755);
    const int done = up ? NRXEVT_UPLOAD_SENT : NRXEVT_DOWNLOAD_RECEIVED;
    const int stop = up ? NRXEVT_UPLOAD_STOP : NRXEVT_DOWNLOAD_STOP;
    const double cpuBefore = CpuSeconds();
    std::vector<Transfer> transfers(count);
    for (size_t i = 0; i < count; ++i) {
        Transfer& t = transfers[i];
        t.fileId = files[first + i].fileId;
        t.run = static_cast<int>(first + i) + 1;
        t.startEpoch = EpochSeconds();
        t.start = Clock::now();
        t.rc = up ? kit.sendFile(handle, t.fileId.c_str(), NRX_FLAG_POOL)
                  : kit.receiveFile(handle, t.fileId.c_str(), downloads.c_str(), NRX_FLAG_POOL);
        t.ended = t.rc != 0;
    }
    for (size_t running = count; running > 0;) {
        running = 0;
        for (Transfer& t : transfers) {
            if (t.ended) continue;
            // The first transfer still running paces the loop (50 ms); the others are polled.
            t.event = events->WaitFor(t.fileId, done, stop, running == 0 ? 0.05 : 1e-6);
            const Clock::time_point now = Clock::now();
            const double elapsed = std::chrono::duration<double>(now - t.start).count();
            kit.getFileTransferDetail(handle, direction, t.fileId.c_str(), &t.detail);
            t.peak.Add(now, t.detail.bytesDone);
            t.ended = t.event != 0 || (o.timeLimit > 0 && elapsed >= o.timeLimit);
            if (t.ended) {
                t.wall = elapsed;
            } else {
                ++running;
            }
        }
    }
    for (Transfer& t : transfers) {
        if (t.rc == 0 && t.event == 0) {
            up ? kit.stopSendFile(handle, t.fileId.c_str())
               : kit.stopReceiveFile(handle, t.fileId.c_str());
        }
    }
    // A moved file's end: verified (or refused) after its last check.
    for (Transfer& t : transfers) {
        if (t.event == done &&
            events->WaitFor(t.fileId, up ? NRXEVT_UPLOAD_VERIFIED : NRXEVT_DOWNLOAD_VERIFIED, stop,
                            kVerifyWaitSeconds) != 0) {
            t.verified = std::chrono::duration<double>(Clock::now() - t.start).count();
        }
    }
    const double cpu = CpuSeconds() - cpuBefore;
    // A received file is compared with the source byte for byte (1 same, 0 not, -1 not
    // compared: an upload, or a download that did not end received).
    std::vector<int> exact(count, -1);
    for (size_t i = 0; i < count; ++i) {
        if (!up && transfers[i].event == done) {
            exact[i] = SameBytes(downloads + "/" + files[first + i].name,
                                 o.folder + "/kitperf-source.bin");
        }
    }
    int64_t groupBytes = 0;
    double firstStart = 0, lastEnd = 0;
    std::vector<double> rates;
    for (const Transfer& t : transfers) {
        const int64_t bytes = t.event == done ? o.size : static_cast<int64_t>(t.detail.bytesDone);
        groupBytes += bytes;
        if (firstStart == 0 || t.startEpoch < firstStart) firstStart = t.startEpoch;
        lastEnd = std::max(lastEnd, t.startEpoch + t.wall);
        rates.push_back(t.wall > 0 ? bytes * 8 / t.wall / 1e6 : 0);
    }
    const double cpuPerGbit = groupBytes > 0 ? cpu / (groupBytes * 8 / 1e9) : 0;
    for (size_t i = 0; i < count; ++i) {
        const Transfer& t = transfers[i];
        const bool stopped = t.rc == 0 && t.event == 0;
        const int64_t bytes = t.event == done ? o.size : static_cast<int64_t>(t.detail.bytesDone);
        const int64_t segment = SegmentSize(o.folder + "/file_record.db", t.fileId, direction);
        const double segments = segment > 0 ? static_cast<double>(bytes) / segment : 0;
        bench::ResultLine(
            o.results,
            "kit dir=%s run=%d group=%d result=%d event=%d code=%d stopped=%d bytes=%lld "
            "wall_s=%.3f goodput_mbit=%.1f peak_mbit=%.1f segment_mib=%.0f segment_ms=%.1f "
            "cpu_s_per_gbit=%.3f start_epoch=%.6f verified_s=%.3f verified_mbit=%.1f "
            "moved_to_verified_s=%.3f exact=%d",
            up ? "up" : "down", t.run, group, t.rc, t.event,
            t.event ? events->CodeOf(t.fileId, t.event) : 0, stopped ? 1 : 0,
            static_cast<long long>(bytes), t.wall, rates[i], t.peak.Mbit(), segment / 1048576.0,
            segments > 0 ? t.wall * 1000 / segments : 0.0, cpuPerGbit, t.startEpoch, t.verified,
            t.verified > 0 ? bytes * 8 / t.verified / 1e6 : 0.0,
            events->Between(t.fileId, done, up ? NRXEVT_UPLOAD_VERIFIED : NRXEVT_DOWNLOAD_VERIFIED),
            exact[i]);
    }
    const double span = lastEnd - firstStart;
    bench::ResultLine(o.results,
                      "kitgroup direction=%s group=%d transfers=%zu bytes=%lld wall_s=%.3f "
                      "goodput_mbit=%.1f jain=%.3f",
                      up ? "up" : "down", group, count, static_cast<long long>(groupBytes), span,
                      span > 0 ? groupBytes * 8 / span / 1e6 : 0.0, Jain(rates));
}

// Activation, store and notifier, as the desktop program signs in; false when refused.
bool SignIn(const Kit& kit, NRXHandle_t* handle, Events* events, const Options& o) {
    if (kit.activeApp(handle, o.token.c_str(), 2, "bench", "2.1.10", "nrx-kitperf", "key",
                      "uuid-bench", 1, 0) != 0)
        return false;
    kit.setOpt(handle, NRXOPT_PROTOCOL_BACKEND, &o.backend, sizeof o.backend);
    // Set after activation: starting a session forgets the log file name.
    if (!o.log.empty()) {
        const int debug = 4;
        kit.setOpt(handle, NRXOPT_LOG_LEVEL, &debug, sizeof debug);
        kit.setOpt(handle, NRXOPT_LOG_FILE, o.log.c_str(), static_cast<int>(o.log.size()));
    }
    const std::string store = o.folder + "/file_record.db";
    kit.registUsrDB(handle, store.c_str());
    kit.registNotifier(handle, Events::Notify, events);
    return true;
}

int Run(const Options& o) {
    Kit kit{};
    std::string why;
    if (!Load(o.lib.c_str(), &kit, &why)) {
        bench::ResultLine(o.results, "kit not_run=1 why=\"%s\"", why.c_str());
        return 3;
    }
    NRXHandle_t* handle = kit.open(0, o.host.c_str(), o.port);
    Events events;
    if (!handle || !SignIn(kit, handle, &events, o)) {
        bench::ResultLine(o.results, "kit not_run=1 why=\"no active session on %s:%d\"",
                          o.host.c_str(), o.port);
        return 3;
    }
    const long signedIn = StatusKib("VmRSS:"), signedInAnon = StatusKib("RssAnon:");

    // One source file serves every entry: the package holds it under several names.
    const std::string source = o.folder + "/kitperf-source.bin";
    if (!MakeSource(source, o.size)) {
        bench::ResultLine(o.results, "kit not_run=1 why=\"cannot write %s\"", source.c_str());
        return 3;
    }
    const std::string digest = o.md5 ? Md5Hex(source) : std::string();
    if (o.md5 && digest.empty()) {
        bench::ResultLine(o.results, "kit not_run=1 why=\"cannot read %s\"", source.c_str());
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
        if (o.md5) {
            entry.digestMethod = 1;
            std::snprintf(entry.digest, sizeof entry.digest, "%s", digest.c_str());
        }
    }
    PackageStat_t package{};
    std::vector<FileStat_t> files(entries.size());
    int count = o.files;
    if (kit.createPackage(handle, "project-1", "bench", "", nullptr, 0, entries.data(), o.files,
                          &package) != 0 ||
        kit.getPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr, files.data(),
                                &count) != 0 ||
        count != o.files) {
        bench::ResultLine(o.results, "kit not_run=1 why=\"no package\"");
        return 3;
    }
    const size_t all = static_cast<size_t>(count), together = static_cast<size_t>(o.parallel);
    for (size_t i = 0; i < all; i += together) {
        MeasureGroup(kit, handle, &events, o, files, i, std::min(together, all - i), NRX_UPLOAD,
                     static_cast<int>(i / together) + 1);
    }
    const auto idle = std::chrono::duration<double>(o.idle);
    long afterUploads = -1, afterUploadsAnon = -1;
    if (o.signOuts > 0) {
        std::this_thread::sleep_for(idle);
        afterUploads = StatusKib("VmRSS:");
        afterUploadsAnon = StatusKib("RssAnon:");
    }
    for (size_t i = 0; i < all; i += together) {
        const size_t n = std::min(together, all - i);
        MeasureGroup(kit, handle, &events, o, files, i, n, NRX_DOWNLOAD,
                     static_cast<int>(i / together) + 1);
        // Received copies are not needed: their room goes back before the next group.
        for (size_t k = i; k < i + n; ++k) {
            const std::string copy = o.folder + "/received/" + files[k].name;
            unlink(copy.c_str());
        }
    }
    if (o.signOuts > 0) {
        std::this_thread::sleep_for(idle);
        const long afterTransfers = StatusKib("VmRSS:");
        const long afterTransfersAnon = StatusKib("RssAnon:");
        for (int i = 0; i < o.signOuts; ++i) {
            kit.closeActiveApp(handle);
            if (!SignIn(kit, handle, &events, o)) {
                bench::ResultLine(o.results, "kitmem not_run=1 why=\"sign-in %d refused\"", i + 1);
                return 3;
            }
        }
        std::this_thread::sleep_for(idle);
        bench::ResultLine(
            o.results,
            "kitmem files=%d size_mib=%.0f sign_outs=%d idle_s=%.0f signed_in_kib=%ld "
            "after_uploads_kib=%ld after_transfers_kib=%ld after_sign_outs_kib=%ld "
            "peak_kib=%ld signed_in_anon_kib=%ld after_uploads_anon_kib=%ld "
            "after_transfers_anon_kib=%ld after_sign_outs_anon_kib=%ld",
            o.files, static_cast<double>(o.size) / 1048576, o.signOuts, o.idle, signedIn,
            afterUploads, afterTransfers, StatusKib("VmRSS:"), StatusKib("VmHWM:"), signedInAnon,
            afterUploadsAnon, afterTransfersAnon, StatusKib("RssAnon:"));
    }
    kit.close(handle);
    return 0;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: nrx-kitperf --lib PATH --host ADDR --port N --token TEXT --folder DIR "
        "--size MIB [--files N] [--parallel N] [--time-limit S] [--backend udp|ws] [--log FILE] "
        "[--results FILE] [--digest md5] [--sign-outs N [--idle S]]\n");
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
        } else if (arg == "--parallel") {
            o.parallel = std::atoi(value);
        } else if (arg == "--results") {
            o.results = value;
        } else if (arg == "--time-limit") {
            o.timeLimit = std::atof(value);
        } else if (arg == "--log") {
            o.log = value;
        } else if (arg == "--backend") {
            o.backend = std::strcmp(value, "ws") == 0 ? 1 : 0;
        } else if (arg == "--sign-outs") {
            o.signOuts = std::atoi(value);
        } else if (arg == "--idle") {
            o.idle = std::atof(value);
        } else if (arg == "--digest" && std::strcmp(value, "md5") == 0) {
            o.md5 = true;
        } else {
            return Usage();
        }
    }
    if (argc % 2 == 0 || o.lib.empty() || o.host.empty() || o.port <= 0 || o.size <= 0 ||
        o.folder.empty() || o.files < 1 || o.parallel < 1) {
        return Usage();
    }
    return Run(o);
}

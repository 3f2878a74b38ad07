// nrx-kitfiles: many small files through the kit, as a caller with a big folder uses it.
//
//   nrx-kitfiles tree --folder DIR --files N
//       writes the tree: N files of 1 to 16 KiB (seeded bytes and sizes) in 40 nested
//       folders (5 branches of 8 levels, b0/l1/.../l7), file i in folder i mod 40.
//   nrx-kitfiles run --lib PATH --host ADDR --port N --token TEXT --tree DIR --work DIR
//                    [--store DIR] [--history ROWS] [--results FILE]
//       loads libNorixKit like the desktop program does and, through its exported functions
//       only, activates a user on a development server with its store at
//       STORE/file_record.db (STORE: WORK unless given),
//       puts every file of the tree into packages of 2000, sends them all with
//       NRXC_SendFile, then receives them all into WORK/received with NRXC_ReceiveFile; six
//       transfers a direction at most, as the kit allows (a refused call waits for a
//       transfer to end and is made again). A direction ends when every file is verified or
//       stopped. With --history the store first gets ROWS finished files of each direction
//       (one segment each), as a user's past leaves them.
//
// One result line (to standard error and the results file): per direction the seconds from
// the first call to the last verification and the process's CPU seconds meanwhile, the files
// verified, stopped and refused calls; the peak resident size (VmHWM), the store's size with
// its log, and the lines the library wrote to standard output (counted through a pipe).
// The peak counts from the packages made on, when this tool holds only the file ids.
// Comparing the received files with the tree is the caller's (bench/many-files.sh).
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "NamedOptions.h"
#include "NorixKit.h"
#include "ProcessFigures.h"

namespace {

using bench::CpuSeconds;
using bench::Resolve;
using bench::StatusKib;
using Clock = std::chrono::steady_clock;

constexpr int kBranches = 5;
constexpr int kLevels = 8;
constexpr int kFolders = kBranches * kLevels;
constexpr int kMinBytes = 1024;
constexpr int kMaxBytes = 16 * 1024;
constexpr int kPackageFiles = 2000;
constexpr int kTransfersAtOnce = 6;
// A direction with no event for this long has stalled; it is reported as it stands.
constexpr double kStallSeconds = 120;

struct Kit {
    decltype(&NRXC_Open) open;
    decltype(&NRXC_Close) close;
    decltype(&NRXC_ActiveApp) activeApp;
    decltype(&NRXC_RegistUsrDB) registUsrDB;
    decltype(&NRXC_RegistNotifier) registNotifier;
    decltype(&NRXC_CreatePackage) createPackage;
    decltype(&NRXC_GetPackageFileInfos) getPackageFileInfos;
    decltype(&NRXC_SendFile) sendFile;
    decltype(&NRXC_ReceiveFile) receiveFile;
};

bool Load(const std::string& path, Kit* kit, std::string* why) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        *why = dlerror();
        return false;
    }
    Resolve(library, "NRXC_Open", &kit->open, why);
    Resolve(library, "NRXC_Close", &kit->close, why);
    Resolve(library, "NRXC_ActiveApp", &kit->activeApp, why);
    Resolve(library, "NRXC_RegistUsrDB", &kit->registUsrDB, why);
    Resolve(library, "NRXC_RegistNotifier", &kit->registNotifier, why);
    Resolve(library, "NRXC_CreatePackage", &kit->createPackage, why);
    Resolve(library, "NRXC_GetPackageFileInfos", &kit->getPackageFileInfos, why);
    Resolve(library, "NRXC_SendFile", &kit->sendFile, why);
    Resolve(library, "NRXC_ReceiveFile", &kit->receiveFile, why);
    return why->empty();
}

// The folder of file i, relative to the tree: "b3", "b3/l1", ..., "b3/l1/.../l7".
std::string FolderOf(int i) {
    const int folder = i % kFolders;
    std::string path = "b" + std::to_string(folder / kLevels);
    for (int level = 1; level <= folder % kLevels; ++level) path += "/l" + std::to_string(level);
    return path;
}

std::string NameOf(int i) {
    return "f" + std::to_string(i) + ".bin";
}

bool MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

int WriteTree(const std::string& root, int files) {
    std::mt19937_64 random(static_cast<uint64_t>(files));
    std::vector<char> data(kMaxBytes);
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/" + FolderOf(i);
        if (i < kFolders && !MakeFolders(folder)) return 1;
        const size_t size = kMinBytes + random() % (kMaxBytes - kMinBytes + 1);
        for (size_t k = 0; k < size; k += 8) {
            const uint64_t word = random();
            std::memcpy(data.data() + k, &word, std::min<size_t>(8, size - k));
        }
        const std::string path = folder + "/" + NameOf(i);
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && write(fd, data.data(), size) == static_cast<ssize_t>(size);
        if (fd < 0 || close(fd) != 0 || !written) return 1;
    }
    return 0;
}

// What the notifier heard, by file: its end events and how many files reached them.
class Events {
public:
    static int Notify(void*, int event, void* info, void* user) {
        auto* self = static_cast<Events*>(user);
        const std::string fileId = static_cast<EventInfo_t*>(info)->fileId;
        std::lock_guard<std::mutex> guard(self->lock_);
        self->last_ = Clock::now();
        int& seen = self->seen_[fileId];
        const int bit = Bit(event);
        if (bit && !(seen & bit)) {
            const int before = Unsettled(seen);
            seen |= bit;
            ++self->counts_[event];
            self->unsettled_ += Unsettled(seen) - before;
        }
        self->changed_.notify_all();
        return 0;
    }

    // Waits for a change or a tenth of a second.
    void Wait() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(100));
    }
    int Count(int event) {
        std::lock_guard<std::mutex> guard(lock_);
        return counts_[event];
    }
    bool Heard(const std::string& fileId, int event) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = seen_.find(fileId);
        return found != seen_.end() && (found->second & Bit(event));
    }
    // Files whose data moved and whose verification has not ended yet.
    int Unsettled() {
        std::lock_guard<std::mutex> guard(lock_);
        return unsettled_;
    }
    double Quiet() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::chrono::duration<double>(Clock::now() - last_).count();
    }
    void Touch() {
        std::lock_guard<std::mutex> guard(lock_);
        last_ = Clock::now();
    }

private:
    static int Bit(int event) {
        switch (event) {
            case NRXEVT_UPLOAD_STOP:
                return 1;
            case NRXEVT_UPLOAD_SENT:
                return 2;
            case NRXEVT_UPLOAD_VERIFIED:
                return 4;
            case NRXEVT_DOWNLOAD_STOP:
                return 8;
            case NRXEVT_DOWNLOAD_RECEIVED:
                return 16;
            case NRXEVT_DOWNLOAD_VERIFIED:
                return 32;
            default:
                return 0;
        }
    }
    // 1 for a file moved one way (sent or received) and neither verified nor stopped since.
    static int Unsettled(int seen) {
        return ((seen & 2) && !(seen & (1 | 4))) + ((seen & 16) && !(seen & (8 | 32)));
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::unordered_map<std::string, int> seen_;
    std::unordered_map<int, int> counts_;
    int unsettled_ = 0;
    Clock::time_point last_ = Clock::now();
};

long long FileBytes(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

struct Options {
    std::string mode, lib, host, token, tree, work, store, results, folder;
    int port = 0;
    int files = 0;
    int history = 0;
};

// The lines the library writes to standard output, counted by a thread reading a pipe put
// in its place.
class StdoutLines {
public:
    bool Start() {
        int ends[2];
        if (pipe(ends) != 0) return false;
        std::fflush(stdout);
        if (dup2(ends[1], STDOUT_FILENO) < 0) return false;
        close(ends[1]);
        reader_ = std::thread([this, fd = ends[0]] {
            char chunk[65536];
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
                lines_ += std::count(chunk, chunk + n, '\n');
            close(fd);
        });
        return true;
    }
    long long Lines() const { return lines_; }
    void Stop() {
        std::fflush(stdout);
        close(STDOUT_FILENO);
        if (reader_.joinable()) reader_.join();
    }

private:
    std::thread reader_;
    std::atomic<long long> lines_{0};
};

// ROWS finished files of each direction, one segment each, as a user's past leaves them.
bool AddHistory(const std::string& store, int rows) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(store.c_str(), &db) == SQLITE_OK;
    const char* tables[2][2] = {{"file_upload", "segment_upload"},
                                {"file_download", "segment_download"}};
    ok = ok && sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (auto& table : tables) {
        const std::string file =
            std::string("insert into ") + table[0] +
            "(File_ID, FileComposition, FileName, FileType, FileMode, FileSize, FileOriginSize, "
            "FilePath, FilePath_Abs, DigestMethod, Digest, EncryptionType, MtuSize, Pkg_ID, "
            "Project_ID, StartTime, FinishTime, LastTime, TotalPauseTime, FinishSize, "
            "TotalBytes, FileState) values(?1, 0, 'old.bin', 1, 420, 8192, 8192, '/old/', "
            "'/home/user/old/' || ?1, 0, '', 0, 1024, 'oldpkg', 'project-1', 1700000000, "
            "1700000001, 1700000001, 0, 8192, 0, 2)";
        const std::string segment = std::string("insert into ") + table[1] +
                                    "(Segment_ID, SegIndex, SegSize, SegState, File_ID) "
                                    "values(?1 || '-s', 0, 8192, 2, ?1)";
        for (const std::string* text : {&file, &segment}) {
            sqlite3_stmt* statement = nullptr;
            ok = ok && sqlite3_prepare_v2(db, text->c_str(), -1, &statement, nullptr) == SQLITE_OK;
            for (int i = 0; ok && i < rows; ++i) {
                const std::string id = "history" + std::to_string(i);
                sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                ok =
                    sqlite3_step(statement) == SQLITE_DONE && sqlite3_reset(statement) == SQLITE_OK;
            }
            sqlite3_finalize(statement);
        }
    }
    ok = ok && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Files of one direction, six at a time: a refused call (9) waits for an end and is made
// again. Answers the refused calls.
template <typename Start>
long long Move(const std::vector<std::string>& files, Events* events, int endEvent, int stopEvent,
               Start start, int* failed) {
    long long refused = 0;
    std::deque<size_t> waiting;
    for (size_t i = 0; i < files.size(); ++i) waiting.push_back(i);
    std::vector<size_t> running;
    events->Touch();
    while (!waiting.empty() || !running.empty()) {
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [&](size_t i) {
                                         return events->Heard(files[i], endEvent) ||
                                                events->Heard(files[i], stopEvent);
                                     }),
                      running.end());
        bool refusedNow = false;
        while (!waiting.empty() && running.size() < kTransfersAtOnce && !refusedNow) {
            const size_t i = waiting.front();
            const int rc = start(files[i]);
            if (rc == 0) {
                running.push_back(i);
                waiting.pop_front();
            } else if (rc == NRX_E_TASK_LIMIT) {
                ++refused;
                refusedNow = true;
            } else {
                ++*failed;
                waiting.pop_front();
            }
        }
        if (events->Quiet() > kStallSeconds) break;
        if (refusedNow || running.size() >= kTransfersAtOnce || waiting.empty()) events->Wait();
    }
    // Then every moved file's verification (or refusal).
    while (events->Unsettled() > 0 && events->Quiet() <= kStallSeconds) events->Wait();
    return refused;
}

int Run(const Options& o) {
    Kit kit{};
    std::string why;
    if (!Load(o.lib, &kit, &why)) {
        bench::ResultLine(o.results, "kitfiles not_run=1 why=\"%s\"", why.c_str());
        return 3;
    }
    // The tree's files, in the order the tree was written.
    std::vector<FileEntity_t> entries;
    for (int i = 0;; ++i) {
        const std::string path = o.tree + "/" + FolderOf(i) + "/" + NameOf(i);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) break;
        FileEntity_t entry;
        std::memset(&entry, 0, sizeof entry);
        std::snprintf(entry.name, sizeof entry.name, "%s", NameOf(i).c_str());
        std::snprintf(entry.path, sizeof entry.path, "/%s/", FolderOf(i).c_str());
        std::snprintf(entry.absolutePath, sizeof entry.absolutePath, "%s", path.c_str());
        entry.type = 1;
        entry.mode = 0644;
        entry.size = st.st_size;
        entries.push_back(entry);
    }
    const std::string store = (o.store.empty() ? o.work : o.store) + "/file_record.db";
    StdoutLines console;
    if (entries.empty() || !console.Start()) {
        bench::ResultLine(o.results, "kitfiles not_run=1 why=\"no files below %s\"",
                          o.tree.c_str());
        return 3;
    }
    NRXHandle_t* handle = kit.open(0, o.host.c_str(), o.port);
    Events events;
    if (!handle || kit.activeApp(handle, o.token.c_str(), 2, "bench", "2.1.10", "nrx-kitfiles",
                                 "key", "uuid-bench", 1, 0) != 0) {
        bench::ResultLine(o.results, "kitfiles not_run=1 why=\"no active session on %s:%d\"",
                          o.host.c_str(), o.port);
        return 3;
    }
    if (kit.registUsrDB(handle, store.c_str()) != 0 ||
        (o.history > 0 &&
         (!AddHistory(store, o.history) || kit.registUsrDB(handle, store.c_str()) != 0))) {
        bench::ResultLine(o.results, "kitfiles not_run=1 why=\"no store at %s\"", store.c_str());
        return 3;
    }
    kit.registNotifier(handle, Events::Notify, &events);

    const auto started = Clock::now();
    // Only the ids are kept: the peak resident size is the kit's, not this tool's records.
    std::vector<std::string> files;
    for (size_t first = 0; first < entries.size(); first += kPackageFiles) {
        const int count = static_cast<int>(std::min<size_t>(kPackageFiles, entries.size() - first));
        PackageStat_t package{};
        std::vector<FileStat_t> listed(static_cast<size_t>(count));
        int listedCount = count;
        if (kit.createPackage(handle, "project-1", "small files", "", nullptr, 0,
                              entries.data() + first, count, &package) != 0 ||
            kit.getPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr,
                                    listed.data(), &listedCount) != 0 ||
            listedCount != count) {
            bench::ResultLine(o.results,
                              "kitfiles not_run=1 why=\"package of files %zu to %zu not made\"",
                              first + 1, first + count);
            return 3;
        }
        for (const FileStat_t& file : listed) files.emplace_back(file.fileId);
    }
    std::vector<FileEntity_t>().swap(entries);
    bench::ResetPeak();
    const double packagesSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    int upFailed = 0, downFailed = 0;
    double cpu = CpuSeconds();
    auto at = Clock::now();
    const long long upRefused = Move(
        files, &events, NRXEVT_UPLOAD_SENT, NRXEVT_UPLOAD_STOP,
        [&](const std::string& id) { return kit.sendFile(handle, id.c_str(), NRX_FLAG_POOL); },
        &upFailed);
    const double upSeconds = std::chrono::duration<double>(Clock::now() - at).count();
    const double upCpu = CpuSeconds() - cpu;

    const std::string received = o.work + "/received";
    mkdir(received.c_str(), 0755);
    cpu = CpuSeconds();
    at = Clock::now();
    const long long downRefused = Move(
        files, &events, NRXEVT_DOWNLOAD_RECEIVED, NRXEVT_DOWNLOAD_STOP,
        [&](const std::string& id) {
            return kit.receiveFile(handle, id.c_str(), received.c_str(), NRX_FLAG_POOL);
        },
        &downFailed);
    const double downSeconds = std::chrono::duration<double>(Clock::now() - at).count();
    const double downCpu = CpuSeconds() - cpu;
    const long peak = StatusKib("VmHWM:");
    const long long storeBytes = FileBytes(store) + FileBytes(store + "-wal");
    kit.close(handle);
    console.Stop();
    bench::ResultLine(
        o.results,
        "kitfiles files=%zu history=%d packages_s=%.2f up_s=%.2f up_cpu_s=%.2f "
        "up_verified=%d up_stopped=%d up_refused=%lld up_failed=%d down_s=%.2f "
        "down_cpu_s=%.2f down_verified=%d down_stopped=%d down_refused=%lld down_failed=%d "
        "peak_kib=%ld store_bytes=%lld stdout_lines=%lld",
        files.size(), o.history, packagesSeconds, upSeconds, upCpu,
        events.Count(NRXEVT_UPLOAD_VERIFIED), events.Count(NRXEVT_UPLOAD_STOP), upRefused, upFailed,
        downSeconds, downCpu, events.Count(NRXEVT_DOWNLOAD_VERIFIED),
        events.Count(NRXEVT_DOWNLOAD_STOP), downRefused, downFailed, peak, storeBytes,
        console.Lines());
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nrx-kitfiles tree --folder DIR --files N\n"
                 "       nrx-kitfiles run --lib PATH --host ADDR --port N --token TEXT --tree DIR "
                 "--work DIR [--store DIR] [--history ROWS] [--results FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    Options o;
    o.mode = argv[1];
    const auto text = [](std::string* field) {
        return [field](const char* value) { *field = value; };
    };
    const auto number = [](int* field) {
        return [field](const char* value) { *field = std::atoi(value); };
    };
    // The options follow the mode.
    if (!ParseNamedOptions(argc - 1, argv + 1,
                           {{"--lib", text(&o.lib)},
                            {"--host", text(&o.host)},
                            {"--port", number(&o.port)},
                            {"--token", text(&o.token)},
                            {"--tree", text(&o.tree)},
                            {"--work", text(&o.work)},
                            {"--store", text(&o.store)},
                            {"--folder", text(&o.folder)},
                            {"--files", number(&o.files)},
                            {"--history", number(&o.history)},
                            {"--results", text(&o.results)}}))
        return Usage();
    if (o.mode == "tree" && !o.folder.empty() && o.files > 0) return WriteTree(o.folder, o.files);
    if (o.mode == "run" && !o.lib.empty() && !o.host.empty() && o.port > 0 && !o.tree.empty() &&
        !o.work.empty())
        return Run(o);
    return Usage();
}

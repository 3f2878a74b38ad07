// A kit client in a process of its own, for the tests that kill a client or its server
// mid-transfer: it makes a package of one file, or uploads or downloads one file through
// the exported calls, and reports line by line on its standard output, so that the test
// can kill it at a chosen point and start it again over the same store and folders.
// The reports go to the standard output it was started with; the kit's own console
// lines are dropped.
//
//   kit_transfer_child --port P --store DB [--backend B] [--limit BYTES] [--rate BITS]
//                      [--die-on-rename PATH] [--die-on-seal] [--digest METHOD] [--stop-at BYTES]
//                      [--composition N] [--encryption TYPE] [--as-user UID]
//                      [--pauses short|written] [--log FILE] COMMAND
//     package FILE           prints "file ID"
//     upload ID
//     download ID FOLDER
//
// A transfer reports "resume BYTES" (what the store counts as done before it starts),
// "progress BYTES" at each change, and ends with "done" once the file is verified. A stop
// event prints "stopped CODE", a refused transfer call "refused RESULT"; the child then
// reads commands: "again" starts the transfer anew, "limit BYTES" sets the largest file
// size it may write (0: back to no limit), anything else or the end of input ends it.
// --rate caps both directions at BITS per second, within the server's cap.
// --die-on-rename ends the child with SIGKILL right after a move onto PATH succeeded,
// before the kit can record what the move did. --die-on-seal ends it so right after the
// verification set its partial file's modification time back, before the kit recorded it.
// --as-user runs the child as that OS user (it must start as root), for the file access of
// a user who cannot write where root can.
// --digest 1 gives a package's file its MD5 as the record's digest; --composition N gives
// it that composition (3: a version-2 append container), --encryption TYPE that payload
// encryption.
// --stop-at stops the transfer (NRXC_StopSendFile / NRXC_StopReceiveFile) once its
// progress has reached BYTES; its stop event then reads "stopped 0".
// --log writes the kit's log (information level) to FILE.
//
// It drives the transfer through the exported calls only; it links the static kit to
// shorten the pauses between verification attempts and protocol retries, as the
// in-process transfer tests do, unless --pauses written keeps the kit's own.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NorixKit.h"
#include "base/KitHandle.h"
#include "compat/file.h"
#include "engine/CUtilTransfer.h"
#include "verify/CVerifyThread.h"

namespace {

constexpr std::chrono::milliseconds kPause{20};
constexpr std::chrono::milliseconds kProgressPoll{2};

struct Options {
    int port = 0;
    std::string store;
    int backend = 0;
    uint64_t limit = 0;
    uint64_t rate = 0;
    std::string dieOnRename;
    bool dieOnSeal = false;
    int digest = 0;
    uint64_t stopAt = 0;
    int composition = 0;
    int encryption = 0;
    int asUser = -1;
    bool shortPauses = true;
    std::string log;
    std::vector<std::string> command;
};

// The path whose arrival by rename ends the child; empty: none.
std::string g_dieOnRename;
// Whether a seal (the only change of a file's times the kit makes) ends the child.
bool g_dieOnSeal = false;

// The file events the kit reports, in arrival order.
class Events {
public:
    static int Notify(void*, int event, void* info, void* user) {
        auto* self = static_cast<Events*>(user);
        const auto* record = static_cast<const EventInfo_t*>(info);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->heard_.push_back({event, record->code});
        self->arrived_.notify_all();
        return 0;
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.size();
    }

    // Waits up to `pause` for an event; true with its code when `done` arrived at any
    // time or `stopped` arrived from index `since` on.
    bool Ended(int done, int stopped, size_t since, std::chrono::milliseconds pause, bool* ok,
               int* code) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, pause);
        for (size_t i = 0; i < heard_.size(); ++i) {
            if (heard_[i].first == done || (i >= since && heard_[i].first == stopped)) {
                *ok = heard_[i].first == done;
                *code = heard_[i].second;
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<int, int>> heard_;
};

// The reports' own stream: the kit writes lines of its own to standard output.
FILE* g_report = nullptr;

void Say(const std::string& line) {
    std::fprintf(g_report, "%s\n", line.c_str());
    std::fflush(g_report);
}

// Reports keep the standard output the child was given; the kit's own lines go nowhere.
bool SeparateReports() {
    const int report = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report < 0 || nowhere < 0 || dup2(nowhere, STDOUT_FILENO) < 0) return false;
    close(nowhere);
    return (g_report = fdopen(report, "w")) != nullptr;
}

// 0 lifts the limit back to the hard one.
bool LimitFileSize(uint64_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = bytes == 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Reads commands until "again" (true) or anything that ends the child (false).
bool NextCommand() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "again") return true;
        if (line.rfind("limit ", 0) == 0 &&
            LimitFileSize(std::strtoull(line.c_str() + 6, nullptr, 10)))
            continue;
        return false;
    }
    return false;
}

uint64_t BytesDone(NRXHandle_t* handle, int direction, const std::string& fileId) {
    TransferDetail_t detail;
    if (NRXC_GetFileTransferDetail(handle, direction, fileId.c_str(), &detail) != 0) return 0;
    return detail.bytesDone;
}

int MakePackage(NRXHandle_t* handle, const std::string& path, const Options& o) {
    FileEntity_t entry;
    std::memset(&entry, 0, sizeof entry);
    entry.composition = o.composition;
    entry.encryptionType = o.encryption;
    const std::string name = path.substr(path.rfind('/') + 1);
    std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
    std::snprintf(entry.absolutePath, sizeof entry.absolutePath, "%s", path.c_str());
    std::snprintf(entry.path, sizeof entry.path, "/");
    entry.type = 1;
    entry.mode = 0640;
    FILE* source = std::fopen(path.c_str(), "rb");
    if (!source) return 1;
    std::fseek(source, 0, SEEK_END);
    entry.size = std::ftell(source);
    std::fclose(source);
    if (o.digest == 1) {
        entry.digestMethod = 1;
        if (file_md5(path.c_str(), entry.digest, sizeof entry.digest) != 0) return 1;
    }
    PackageStat_t package;
    int rc =
        NRXC_CreatePackage(handle, "project-1", "recovery", "", nullptr, 0, &entry, 1, &package);
    if (rc != 0) return rc;
    FileStat_t file;
    int count = 1;
    rc = NRXC_GetPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr, &file,
                                  &count);
    if (rc != 0 || count != 1) return rc != 0 ? rc : 1;
    Say(std::string("file ") + file.fileId);
    return 0;
}

// Runs the transfer until the file is verified; 0 then, 1 when told to give up.
int Transfer(NRXHandle_t* handle, Events* events, int direction, const std::string& fileId,
             const std::string& folder, uint64_t stopAt) {
    const int done = direction == NRX_UPLOAD ? NRXEVT_UPLOAD_VERIFIED : NRXEVT_DOWNLOAD_VERIFIED;
    const int stopped = direction == NRX_UPLOAD ? NRXEVT_UPLOAD_STOP : NRXEVT_DOWNLOAD_STOP;
    uint64_t shown = BytesDone(handle, direction, fileId);
    Say("resume " + std::to_string(shown));
    for (;;) {
        const size_t since = events->Count();
        const int rc =
            direction == NRX_UPLOAD
                ? NRXC_SendFile(handle, fileId.c_str(), NRX_FLAG_POOL)
                : NRXC_ReceiveFile(handle, fileId.c_str(), folder.c_str(), NRX_FLAG_POOL);
        if (rc == NRX_E_FINISHED) {
            Say("done");
            return 0;
        }
        if (rc != NRX_OK && rc != NRX_E_ALL_TRANSFERRED) {
            Say("refused " + std::to_string(rc));
            if (!NextCommand()) return 1;
            continue;
        }
        bool ok = false;
        int code = 0;
        while (!events->Ended(done, stopped, since, kProgressPoll, &ok, &code)) {
            const uint64_t now = BytesDone(handle, direction, fileId);
            if (now != shown) Say("progress " + std::to_string(shown = now));
            if (stopAt != 0 && now >= stopAt) {
                if (direction == NRX_UPLOAD)
                    NRXC_StopSendFile(handle, fileId.c_str());
                else
                    NRXC_StopReceiveFile(handle, fileId.c_str());
                stopAt = 0;
            }
        }
        if (ok) {
            Say("done");
            return 0;
        }
        Say("stopped " + std::to_string(code));
        if (!NextCommand()) return 1;
    }
}

bool ParseArgs(int argc, char** argv, Options* o) {
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") {
            o->port = std::atoi(value);
        } else if (name == "--store") {
            o->store = value;
        } else if (name == "--backend") {
            o->backend = std::atoi(value);
        } else if (name == "--limit") {
            o->limit = std::strtoull(value, nullptr, 10);
        } else if (name == "--rate") {
            o->rate = std::strtoull(value, nullptr, 10);
        } else if (name == "--die-on-rename") {
            o->dieOnRename = value;
        } else if (name == "--die-on-seal" && std::strcmp(value, "1") == 0) {
            o->dieOnSeal = true;
        } else if (name == "--digest") {
            o->digest = std::atoi(value);
        } else if (name == "--stop-at") {
            o->stopAt = std::strtoull(value, nullptr, 10);
        } else if (name == "--composition") {
            o->composition = std::atoi(value);
        } else if (name == "--encryption") {
            o->encryption = std::atoi(value);
        } else if (name == "--as-user") {
            o->asUser = std::atoi(value);
        } else if (name == "--pauses" &&
                   (std::strcmp(value, "short") == 0 || std::strcmp(value, "written") == 0)) {
            o->shortPauses = std::strcmp(value, "short") == 0;
        } else if (name == "--log") {
            o->log = value;
        } else {
            return false;
        }
    }
    o->command.assign(argv + i, argv + argc);
    if (o->port <= 0 || o->store.empty() || o->command.empty()) return false;
    const std::string& what = o->command[0];
    return (what == "package" && o->command.size() == 2) ||
           (what == "upload" && o->command.size() == 2) ||
           (what == "download" && o->command.size() == 3);
}

}  // namespace

// The kit moves its data into place through the C library's renameat2; this definition
// comes first at link time, so that the child can die at the exact moment after a move.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned int flags) {
    const int rc = static_cast<int>(syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
    if (rc == 0 && !g_dieOnRename.empty() && to && g_dieOnRename == to) raise(SIGKILL);
    return rc;
}

// The same for the seal's change of the partial file's times.
extern "C" int futimens(int fd, const struct timespec times[2]) {
    const int rc = static_cast<int>(syscall(SYS_utimensat, fd, nullptr, times, 0));
    if (rc == 0 && g_dieOnSeal) raise(SIGKILL);
    return rc;
}

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: %s --port P --store DB [--backend B] [--limit BYTES] [--rate BITS] "
                     "[--die-on-rename PATH] [--die-on-seal 1] [--digest METHOD] [--stop-at BYTES] "
                     "[--composition N] "
                     "[--encryption TYPE] "
                     "[--as-user UID] [--pauses short|written] [--log FILE] (package FILE | "
                     "upload ID | download ID FOLDER)\n",
                     argv[0]);
        return 2;
    }
    if (!SeparateReports()) return 2;
    if (o.asUser >= 0) {
        const uid_t uid = static_cast<uid_t>(o.asUser);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            return 2;
    }
    g_dieOnRename = o.dieOnRename;
    g_dieOnSeal = o.dieOnSeal;
    // Writes past the file-size limit fail with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    if (o.limit != 0 && !LimitFileSize(o.limit)) return 2;

    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", o.port);
    if (!handle) return 3;
    int rc = NRXC_ActiveApp(handle, "demo-token", 2, "test os", "2.1.10", "kit-test", "key",
                            "uuid-child", 1, 0);
    if (rc == 0) rc = NRXC_SetOpt(handle, NRXOPT_PROTOCOL_BACKEND, &o.backend, sizeof o.backend);
    if (rc == 0) rc = NRXC_SetOpt(handle, NRXOPT_UPLOAD_BITRATE, &o.rate, sizeof o.rate);
    if (rc == 0) rc = NRXC_SetOpt(handle, NRXOPT_DOWNLOAD_BITRATE, &o.rate, sizeof o.rate);
    if (rc == 0 && !o.log.empty()) {
        const int information = 3;
        rc = NRXC_SetOpt(handle, NRXOPT_LOG_LEVEL, &information, sizeof information);
        if (rc == 0)
            rc =
                NRXC_SetOpt(handle, NRXOPT_LOG_FILE, o.log.c_str(), static_cast<int>(o.log.size()));
    }
    Events events;
    if (rc == 0 && o.shortPauses) {
        // Before the store is registered: it hands files left unverified to these threads.
        handle->uploadVerifier =
            std::make_unique<Norix::CVerifyThread>(handle, NRX_UPLOAD, *handle->clock, kPause);
        handle->downloadVerifier =
            std::make_unique<Norix::CVerifyThread>(handle, NRX_DOWNLOAD, *handle->clock, kPause);
        handle->uploadEngine->SetRetryPause(kPause);
        handle->downloadEngine->SetRetryPause(kPause);
    }
    if (rc == 0) rc = NRXC_RegistNotifier(handle, &Events::Notify, &events);
    if (rc == 0) rc = NRXC_RegistUsrDB(handle, o.store.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "kit_transfer_child: set-up failed: %d\n", rc);
        NRXC_Close(handle);
        return 3;
    }

    const std::string& what = o.command[0];
    if (what == "package") {
        rc = MakePackage(handle, o.command[1], o);
    } else {
        const int direction = what == "upload" ? NRX_UPLOAD : NRX_DOWNLOAD;
        rc = Transfer(handle, &events, direction, o.command[1],
                      direction == NRX_DOWNLOAD ? o.command[2] : std::string(), o.stopAt);
    }
    NRXC_CloseActiveApp(handle);
    NRXC_Close(handle);
    return rc == 0 ? 0 : 1;
}

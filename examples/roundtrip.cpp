// A round trip through libNorixKit's exported interface only: activate against a transfer
// server, make a package of the files named on the command line, upload them, download
// them into another folder, and check that every byte came back.
//
//   nrx-roundtrip --host H --port P --token T --work DIR [--https --ca FILE] FILE...
//
// The library log goes to DIR/kit.log. The library also writes console lines to standard
// output; the checks and the rates reached go to standard error.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "NorixKit.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8090;
    int protocol = 0;
    std::string token;
    std::string caFile;
    std::string work;
    std::vector<std::string> files;
};

// The file events the kit reports, by file id.
class Events {
public:
    static int Notify(void*, int event, void* info, void* user) {
        auto* self = static_cast<Events*>(user);
        auto* record = static_cast<EventInfo_t*>(info);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_[record->fileId].push_back({event, record->code});
        self->changed_.notify_all();
        return 0;
    }

    // Waits for one of the ends of a direction; answers the code of a stop, or 0.
    int WaitEnd(const std::string& fileId, int done, int stopped) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            for (const auto& [event, code] : seen_[fileId]) {
                if (event == done) return 0;
                if (event == stopped) return code == 0 ? -1 : code;
            }
            changed_.wait(lock);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::pair<int, int>>> seen_;
};

std::string Sha1(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EVP_DigestUpdate(ctx, chunk.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", digest[i]);
        hex += byte;
    }
    return hex;
}

FileEntity_t Entry(const std::string& path) {
    FileEntity_t entry;
    std::memset(&entry, 0, sizeof entry);
    std::string name = path.substr(path.rfind('/') + 1);
    struct stat st;
    stat(path.c_str(), &st);
    std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
    std::snprintf(entry.path, sizeof entry.path, "/");
    std::snprintf(entry.absolutePath, sizeof entry.absolutePath, "%s", path.c_str());
    entry.type = 1;
    entry.mode = static_cast<int>(st.st_mode & 0777);
    entry.size = st.st_size;
    entry.digestMethod = 2;
    std::snprintf(entry.digest, sizeof entry.digest, "%s", Sha1(path).c_str());
    return entry;
}

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string port;
        if (arg == "--host") {
            if (!value(&o->host)) return false;
        } else if (arg == "--port") {
            if (!value(&port)) return false;
            o->port = std::atoi(port.c_str());
        } else if (arg == "--token") {
            if (!value(&o->token)) return false;
        } else if (arg == "--ca") {
            if (!value(&o->caFile)) return false;
        } else if (arg == "--work") {
            if (!value(&o->work)) return false;
        } else if (arg == "--https") {
            o->protocol = 1;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            o->files.push_back(arg);
        }
    }
    return !o->token.empty() && !o->work.empty() && !o->files.empty();
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int Fail(NRXHandle_t* handle, const char* what, int code) {
    std::fprintf(stderr, "%s failed: %d\n", what, code);
    if (handle) NRXC_Close(handle);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: %s --host H --port P --token T --work DIR [--https --ca FILE] "
                     "FILE...\n",
                     argv[0]);
        return 2;
    }
    NRXHandle_t* handle = NRXC_Open(o.protocol, o.host.c_str(), o.port);
    if (!handle) return Fail(nullptr, "NRXC_Open", -1);
    if (!o.caFile.empty())
        NRXC_SetOpt(handle, NRXOPT_TLS_CA_FILE, o.caFile.c_str(),
                    static_cast<int>(o.caFile.size()));

    int rc = NRXC_ActiveApp(handle, o.token.c_str(), 0, "linux", "2.1.10", "nrx-roundtrip", "",
                            "00000000-0000-4000-8000-000000000001", 0, 1);
    if (rc != 0) return Fail(handle, "NRXC_ActiveApp", rc);
    // Set after activation: starting a session forgets the log file name.
    std::string log = o.work + "/kit.log";
    NRXC_SetOpt(handle, NRXOPT_LOG_FILE, log.c_str(), static_cast<int>(log.size()));
    std::string store = o.work + "/file_record.db";
    if ((rc = NRXC_RegistUsrDB(handle, store.c_str())) != 0)
        return Fail(handle, "NRXC_RegistUsrDB", rc);
    Events events;
    if ((rc = NRXC_RegistNotifier(handle, &Events::Notify, &events)) != 0)
        return Fail(handle, "NRXC_RegistNotifier", rc);

    std::vector<FileEntity_t> entries;
    uint64_t bytes = 0;
    for (const auto& path : o.files) {
        entries.push_back(Entry(path));
        bytes += static_cast<uint64_t>(entries.back().size);
    }
    PackageStat_t package;
    std::memset(&package, 0, sizeof package);
    rc = NRXC_CreatePackage(handle, "1", "round trip", "", nullptr, 0, entries.data(),
                            static_cast<int>(entries.size()), &package);
    if (rc != 0) return Fail(handle, "NRXC_CreatePackage", rc);
    std::vector<FileStat_t> files(entries.size());
    int count = static_cast<int>(files.size());
    rc = NRXC_GetPackageFileInfos(handle, NRX_UPLOAD, package.packageId, 0, 0, nullptr,
                                  files.data(), &count);
    if (rc != 0) return Fail(handle, "NRXC_GetPackageFileInfos", rc);

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if ((rc = NRXC_SendFile(handle, files[i].fileId, NRX_FLAG_POOL)) != 0)
            return Fail(handle, "NRXC_SendFile", rc);
    for (int i = 0; i < count; ++i)
        if ((rc = events.WaitEnd(files[i].fileId, NRXEVT_UPLOAD_VERIFIED, NRXEVT_UPLOAD_STOP)))
            return Fail(handle, "upload", rc);
    auto uploaded = std::chrono::steady_clock::now();

    std::string downloads = o.work + "/downloads";
    mkdir(downloads.c_str(), 0755);
    for (int i = 0; i < count; ++i)
        if ((rc = NRXC_ReceiveFile(handle, files[i].fileId, downloads.c_str(), NRX_FLAG_POOL)))
            return Fail(handle, "NRXC_ReceiveFile", rc);
    for (int i = 0; i < count; ++i)
        if ((rc = events.WaitEnd(files[i].fileId, NRXEVT_DOWNLOAD_VERIFIED, NRXEVT_DOWNLOAD_STOP)))
            return Fail(handle, "download", rc);
    auto downloaded = std::chrono::steady_clock::now();

    bool same = true;
    for (int i = 0; i < count; ++i) {
        std::string back = downloads + "/" + files[i].name;
        bool equal = Sha1(back) == entries[i].digest;
        same = same && equal;
        std::fprintf(stderr, "%-40s %s %s\n", files[i].name, entries[i].digest,
                     equal ? "ok" : "DIFFERS");
    }
    double mbit = static_cast<double>(bytes) * 8 / 1e6;
    // Verification included: the rate a user waits for.
    std::fprintf(stderr, "upload:   %.1f MiB in %.2f s, %.1f Mbit/s\n", bytes / 1048576.0,
                 Seconds(uploaded - start), mbit / Seconds(uploaded - start));
    std::fprintf(stderr, "download: %.1f MiB in %.2f s, %.1f Mbit/s\n", bytes / 1048576.0,
                 Seconds(downloaded - uploaded), mbit / Seconds(downloaded - uploaded));
    std::fprintf(stderr, "%s\n",
                 same ? "round trip verified: every byte came back" : "ROUND TRIP FAILED");

    NRXC_CloseActiveApp(handle);
    NRXC_Close(handle);
    return same ? 0 : 1;
}

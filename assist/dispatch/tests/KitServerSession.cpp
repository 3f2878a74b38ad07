#include "KitServerSession.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace {

FileEntity_t Entry(const std::string& path) {
    FileEntity_t entry;
    std::memset(&entry, 0, sizeof entry);
    const std::string name = path.substr(path.rfind('/') + 1);
    std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
    std::snprintf(entry.absolutePath, sizeof entry.absolutePath, "%s", path.c_str());
    std::snprintf(entry.path, sizeof entry.path, "/");
    entry.type = 1;
    entry.mode = 0640;
    struct stat st;
    entry.size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    return entry;
}

}  // namespace

bool WriteSeededFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

KitServerSession::KitServerSession(const std::string& folder, nrx::test::DevServerConfig config)
    : folder_(folder), server_(std::move(config)) {
    handle_ = NRXC_Open(0, "127.0.0.1", server_.RestPort());
    if (!handle_) return;
    ok_ = NRXC_ActiveApp(handle_, "demo-token", 2, "test os", "2.1.10", "assist-test", "key",
                         "uuid-1", 1, 0) == 0 &&
          NRXC_RegistUsrDB(handle_, StorePath().c_str()) == 0 &&
          NRXC_RegistNotifier(handle_, &KitServerSession::Notify, this) == 0;
}

KitServerSession::~KitServerSession() {
    if (handle_) {
        NRXC_CloseActiveApp(handle_);
        NRXC_Close(handle_);
    }
}

void KitServerSession::SetForward(std::function<void(int, const EventInfo_t&)> forward) {
    std::lock_guard<std::mutex> lock(mutex_);
    forward_ = std::move(forward);
}

int KitServerSession::Notify(void*, int event, void* info, void* user) {
    auto* self = static_cast<KitServerSession*>(user);
    const auto* record = static_cast<const EventInfo_t*>(info);
    std::function<void(int, const EventInfo_t&)> forward;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        forward = self->forward_;
    }
    if (forward) forward(event, *record);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.emplace_back(event, record->fileId);
    self->arrived_.notify_all();
    return 0;
}

std::vector<std::string> KitServerSession::Package(const std::vector<std::string>& paths) {
    std::vector<FileEntity_t> entries;
    for (const std::string& path : paths) entries.push_back(Entry(path));
    PackageStat_t package;
    const int count = static_cast<int>(entries.size());
    std::vector<std::string> ids;
    if (NRXC_CreatePackage(handle_, "project-1", "assist", "", nullptr, 0, entries.data(), count,
                           &package) != 0)
        return ids;
    std::vector<FileStat_t> stats(entries.size());
    int room = count;
    if (NRXC_GetPackageFileInfos(handle_, 0, package.packageId, 0, 0, nullptr, stats.data(),
                                 &room) != 0)
        return ids;
    for (int i = 0; i < room; ++i) ids.push_back(stats[static_cast<size_t>(i)].fileId);
    return ids;
}

bool KitServerSession::WaitFileEvent(const std::string& fileId, int event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::minutes(1), [&] {
        for (const auto& heard : events_)
            if (heard.first == event && heard.second == fileId) return true;
        return false;
    });
}

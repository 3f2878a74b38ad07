// The per-direction cache of shared file records (0 upload, 1 download): a file's record
// comes from memory, else from the transfer store, else from the server, and every user
// of a loaded file sees the same record. Any kit thread may call it; each direction has
// its own mutex, never held across a store or server query. Lock order: a direction's
// mutex, then a record's lock, then its segments'.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CDataStruct.h"
#include "filemem/file_memory.h"

namespace Norix {

class CCacheManage {
public:
    // Reaches the handle's store and REST session at each call; the handle outlives it.
    explicit CCacheManage(NRXHandle_t* handle);
    virtual ~CCacheManage();
    CCacheManage(const CCacheManage&) = delete;
    CCacheManage& operator=(const CCacheManage&) = delete;

    // The shared record of the file (owned by the cache; the caller must not free it), or
    // null when it is found nowhere. A record fetched from the server is also stored. The
    // server is asked up to 5 times while it times out; other loads of the same file wait
    // meanwhile, so concurrent loads of one file make one request, and the direction's
    // other calls go on.
    // Every successful load takes a reference that the loader gives back with UnloadFile;
    // the record lives while any reference is held, so one thread's unload never frees a
    // record another thread is using.
    NRXFile_t* LoadFile(int direction, const std::string& fileId);
    // Gives back one reference; the record is removed and freed with the last. 0, or -1
    // when the file is not cached.
    int UnloadFile(int direction, const std::string& fileId);
    // A private copy (freed with DestroyFile), or null; nothing is cached or stored.
    NRXFile_t* GetFileInfo(int direction, const std::string& fileId);
    // Private records of the files found, appended to files; -1 when the server request
    // for the rest fails, files then emptied and its records freed.
    int GetFileInfos(int direction, const std::vector<std::string>& fileIds, NRXFileList* files);
    // Private records of the files found in the cache or the store; missing receives the
    // ids found in neither. Always 0.
    int GetFileInfos_local(int direction, const std::vector<std::string>& fileIds,
                           NRXFileList* files, std::vector<std::string>* missing);
    // Frees every cached record of the direction.
    void ClearCache(int direction);

private:
    struct Entry {
        NRXFile_t* record;
        int references;
    };
    using Records = std::list<Entry>;
    // The ids of a direction whose load reads the store or the server now, and the signal
    // of a load's end; under the direction's mutex.
    struct Loads {
        std::set<std::string> underWay;
        std::condition_variable ended;
    };
    // The direction's list and mutex; false for a direction other than 0 or 1.
    bool Direction(int direction, Records** records, std::mutex** mutex);
    Loads& LoadsOf(int direction);
    // Reads the file's record from the store, else from the server (storing it); null
    // when it is found nowhere. Without the direction's mutex.
    NRXFile_t* ReadRecord(int direction, const std::string& fileId);
    static Records::iterator Find(Records& records, const std::string& fileId);
    // Moves deep copies of the cached ones among ids into files, dropping their ids.
    void TakeCachedCopies(int direction, std::vector<std::string>* ids, NRXFileList* files);
    // Moves the stored ones among ids into files, dropping their ids.
    void TakeStored(int direction, std::vector<std::string>* ids, NRXFileList* files);
    // The file's record from the store, or (not stored, or a read that failed half-way)
    // an empty record to be filled from the server; null when memory runs out.
    NRXFile_t* ReadStored(int direction, const std::string& fileId, bool* stored);

    NRXHandle_t* handle;
    Records uploadCache;
    Records downloadCache;
    std::mutex uploadMutex;
    std::mutex downloadMutex;
    Loads uploadLoads;
    Loads downloadLoads;
};

// A loaded record for the length of a scope: loads on construction, unloads on leaving.
class LoadedFile {
public:
    LoadedFile(CCacheManage* cache, NRXDirection direction, const std::string& fileId)
        : cache_(cache),
          direction_(direction),
          fileId_(fileId),
          file_(cache ? cache->LoadFile(direction, fileId) : nullptr) {}
    ~LoadedFile() {
        if (file_) cache_->UnloadFile(direction_, fileId_);
    }
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;
    NRXFile_t* get() const { return file_; }

private:
    CCacheManage* cache_;
    NRXDirection direction_;
    std::string fileId_;
    NRXFile_t* file_;
};

}  // namespace Norix

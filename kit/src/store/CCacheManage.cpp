/*
 * Hands out file records in two ways: LoadFile shares one counted record among its users until
 * UnloadFile gives back the last reference, while the GetFileInfo family returns records the
 * caller owns. Lookups try memory, then the store, then the server, except that GetFileInfos_local
 * stops at the store. The cached lists and the sets of loads under way change only under their
 * direction's mutex. Slow reads run without it, so LoadFile marks the id first to keep a second
 * load of the same file waiting.
 */
#include "store/CCacheManage.h"

#include <algorithm>
#include <unordered_map>

#include "base/KitHandle.h"
#include "base/KitLog.h"
#include "rest/CHttpSession.h"
#include "rest/TransferRetry.h"
#include "store/CSqlOperator.h"

namespace Norix {
namespace {

// For log lines only; its callers have already had the direction checked by Direction().
const char* DirectionWord(int direction) {
    return direction == NRX_UPLOAD ? "upload" : "download";
}

}  // namespace

CCacheManage::CCacheManage(NRXHandle_t* owner) : handle(owner) {}

// Frees the records whatever their reference counts, so pointers from LoadFile must be out of use
// by now.
CCacheManage::~CCacheManage() {
    ClearCache(0);
    ClearCache(1);
}

bool CCacheManage::Direction(int direction, Records** records, std::mutex** mutex) {
    if (direction == NRX_UPLOAD) {
        *records = &uploadCache;
        *mutex = &uploadMutex;
    } else if (direction == NRX_DOWNLOAD) {
        *records = &downloadCache;
        *mutex = &downloadMutex;
    } else {
        // Neither out pointer is written here, so callers must return at once on false.
        return false;
    }
    return true;
}

CCacheManage::Records::iterator CCacheManage::Find(Records& records, const std::string& fileId) {
    // An id does not change once a record is filled; no record lock is needed to read it.
    return std::find_if(records.begin(), records.end(),
                        [&fileId](const Entry& e) { return e.record->File_ID == fileId; });
}

// Null means no memory; otherwise *stored tells a filled record from an empty one that still needs
// the server's answer. Existence is asked first because CSqlConnect::GetFileInfo also succeeds
// when no row matches, which would pass an empty record off as a stored one.
NRXFile_t* CCacheManage::ReadStored(int direction, const std::string& fileId, bool* stored) {
    *stored = false;
    NRXFile_t* record = NewFileInfo();
    CSqlOperator* store = handle->store.get();
    bool exists = false;
    if (!record || !store ||
        !store->Query(&CSqlConnect::FileInfoExist, direction, fileId, &exists) || !exists)
        return record;
    if (store->GetFileInfo(direction, fileId, record)) {
        *stored = true;
        return record;
    }
    // The failed read may have left fields and segments behind; the server's answer
    // must not be added to them.
    DestroyFile(record);
    return NewFileInfo();
}

// Every direction but upload gets the download set, so Direction() has to be asked first, as
// LoadFile does.
CCacheManage::Loads& CCacheManage::LoadsOf(int direction) {
    return direction == NRX_UPLOAD ? uploadLoads : downloadLoads;
}

NRXFile_t* CCacheManage::ReadRecord(int direction, const std::string& fileId) {
    bool stored = false;
    NRXFile_t* record = ReadStored(direction, fileId, &stored);
    if (!record || stored) return record;
    CHttpSession* rest = handle->restSession.get();
    // Without a REST session the load fails at once instead of going through the retries.
    const int rc =
        rest ? RetryWhileTimedOut([&] { return rest->GetFileInfo(direction, fileId, record); })
             : kRestLocalFailure;
    if (rc != 0) {
        NRXLOG_ERROR("GetFileInfo error: %d, fileID: %s", rc, fileId.c_str());
        DestroyFile(record);
        return nullptr;
    }
    // Cached even when the store refuses it.
    if (CSqlOperator* store = handle->store.get()) store->AddFileInfo(direction, record);
    return record;
}

// The direction's mutex is released while the record is read: the server may take up to
// five request time-outs, and the direction's other records are read and given back
// meanwhile (by transfers, their verification and the progress queries).
NRXFile_t* CCacheManage::LoadFile(int direction, const std::string& fileId) {
    Records* records;
    std::mutex* mutex;
    if (!Direction(direction, &records, &mutex)) return nullptr;
    Loads& loads = LoadsOf(direction);
    std::unique_lock<std::mutex> lock(*mutex);
    // Loads of other ids do not wait here. When the awaited load succeeded, the search below finds
    // its record and takes a second reference; when it failed, nothing is found and this thread
    // makes its own attempt.
    loads.ended.wait(lock, [&] { return loads.underWay.count(fileId) == 0; });
    auto found = Find(*records, fileId);
    if (found != records->end()) {
        ++found->references;
        return found->record;
    }
    // Marked before the mutex is released; otherwise another thread could miss both the mark and
    // the record and load the file twice.
    loads.underWay.insert(fileId);
    lock.unlock();
    NRXFile_t* record = ReadRecord(direction, fileId);
    lock.lock();
    loads.underWay.erase(fileId);
    // All waiters are woken because they may wait for different ids. The mutex is still held, so
    // none can search the list before the new record has been added below.
    loads.ended.notify_all();
    if (!record) return nullptr;
    // The count of 1 is this caller's own reference.
    records->push_back({record, 1});
    NRXLOG_DEBUG("Load %s file:%s to cache", DirectionWord(direction), fileId.c_str());
    return record;
}

int CCacheManage::UnloadFile(int direction, const std::string& fileId) {
    Records* records;
    std::mutex* mutex;
    if (!Direction(direction, &records, &mutex)) return -1;
    std::lock_guard<std::mutex> lock(*mutex);
    auto found = Find(*records, fileId);
    if (found == records->end()) return -1;
    // After two loads the count is 2: the first unload leaves 1 and the record stays, the second
    // reaches 0 and frees it. Counting and freeing share one lock, so LoadFile cannot hand out a
    // record that is being freed.
    if (--found->references > 0) return 0;
    DestroyFile(found->record);
    records->erase(found);
    NRXLOG_DEBUG("Unload %s file:%s from cache", DirectionWord(direction), fileId.c_str());
    return 0;
}

NRXFile_t* CCacheManage::GetFileInfo(int direction, const std::string& fileId) {
    Records* records;
    std::mutex* mutex;
    if (!Direction(direction, &records, &mutex)) return nullptr;
    {
        // The copy is made under the mutex, so an unload in another thread cannot free the
        // original meanwhile.
        std::lock_guard<std::mutex> lock(*mutex);
        auto found = Find(*records, fileId);
        if (found != records->end()) return NewFileInfo(found->record);
    }
    bool stored = false;
    NRXFile_t* record = ReadStored(direction, fileId, &stored);
    if (!record || stored) return record;
    CHttpSession* rest = handle->restSession.get();
    // One request only: unlike LoadFile, this neither repeats a time-out nor waits for a load
    // under way.
    if (rest && rest->GetFileInfo(direction, fileId, record) == 0) return record;
    DestroyFile(record);
    return nullptr;
}

void CCacheManage::TakeCachedCopies(int direction, std::vector<std::string>* ids,
                                    NRXFileList* files) {
    Records* records;
    std::mutex* mutex;
    if (!Direction(direction, &records, &mutex)) return;
    std::lock_guard<std::mutex> lock(*mutex);
    for (auto id = ids->begin(); id != ids->end();) {
        auto found = Find(*records, *id);
        NRXFile_t* copy = found != records->end() ? NewFileInfo(found->record) : nullptr;
        // An id that is not cached, or whose copy could not be made, stays in the list for the
        // next source.
        if (!copy) {
            ++id;
            continue;
        }
        files->push_back(copy);
        id = ids->erase(id);
    }
}

void CCacheManage::TakeStored(int direction, std::vector<std::string>* ids, NRXFileList* files) {
    CSqlOperator* store = handle->store.get();
    NRXFileList stored;
    // A read that fails half-way gives up the records it had and leaves ids whole, so the caller
    // can look elsewhere for all of them.
    if (ids->empty() || !store || !store->GetFileInfos(direction, *ids, &stored)) {
        DestroyFileList(stored);
        return;
    }
    // Each record takes the first entry of its id off the list, the others keeping their
    // order; counted, so that a long list is not searched once a record.
    std::unordered_map<std::string, size_t> taken;
    for (NRXFile_t* record : stored) {
        ++taken[record->File_ID];
        files->push_back(record);
    }
    // With ids a, b, a and one record for a, the first a goes and b, a remain. The counts are
    // captured by reference, so copies of the predicate that remove_if makes share them.
    ids->erase(std::remove_if(ids->begin(), ids->end(),
                              [&taken](const std::string& id) {
                                  auto found = taken.find(id);
                                  if (found == taken.end() || found->second == 0) return false;
                                  --found->second;
                                  return true;
                              }),
               ids->end());
}

int CCacheManage::GetFileInfos(int direction, const std::vector<std::string>& fileIds,
                               NRXFileList* files) {
    if (direction != NRX_UPLOAD && direction != NRX_DOWNLOAD) return -1;
    // The working list shrinks with each source. Records therefore arrive grouped by source,
    // cached ones first, not in the order of fileIds.
    std::vector<std::string> rest = fileIds;
    TakeCachedCopies(direction, &rest, files);
    TakeStored(direction, &rest, files);
    if (rest.empty()) return 0;
    CHttpSession* session = handle->restSession.get();
    if (!session || session->GetFileInfos(direction, rest, files) != 0) {
        // This also frees records that were in files before the call, so callers should pass an
        // empty list.
        DestroyFileList(*files);
        files->clear();
        return -1;
    }
    return 0;
}

int CCacheManage::GetFileInfos_local(int direction, const std::vector<std::string>& fileIds,
                                     NRXFileList* files, std::vector<std::string>* missing) {
    // A caller may pass one vector as both; it then already holds the ids to look for.
    if (missing != &fileIds) *missing = fileIds;
    TakeCachedCopies(direction, missing, files);
    TakeStored(direction, missing, files);
    return 0;
}

// Reference counts are not looked at: pointers from earlier loads become invalid. A load under way
// still adds its record afterwards.
void CCacheManage::ClearCache(int direction) {
    Records* records;
    std::mutex* mutex;
    if (!Direction(direction, &records, &mutex)) return;
    std::lock_guard<std::mutex> lock(*mutex);
    while (!records->empty()) {
        DestroyFile(records->front().record);
        records->pop_front();
    }
}

}  // namespace Norix

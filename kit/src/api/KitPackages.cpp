// Package creation and the package and file queries of the exported interface.
#include <cstring>
#include <unordered_set>

#include "api/KitRecords.h"
#include "base/KitHandle.h"
#include "engine/DownloadPaths.h"
#include "file_identity.h"
#include "filemem/RecordStates.h"
#include "rest/CHttpSession.h"
#include "rest/PackageCreate.h"
#include "store/CCacheManage.h"

using namespace Norix;

namespace {

// Most files one create call accepts: 2000 pass and 2001 give NRX_E_TOO_MANY_FILES.
constexpr int kMaxPackageFiles = 2000;
constexpr size_t kReceiverSlot = 640;

// The package texts of the two file-list creators.
struct PackageTexts {
    const char* projectId;
    const char* title;
    const char* notes;
    const char* receivers;  // receiverCount slots of kReceiverSlot bytes, or null
    int receiverCount;
};

// Entities built for a request, freed on every way out.
struct OwnedEntities {
    NRXFileEntityList list;
    // The struct must not be copied, since each copy would delete the same entities again.
    ~OwnedEntities() { FreeFileEntityList(list); }
};

// Whether a text ends within its field: one that fills it to the last byte was cut.
template <size_t Width>
bool Ends(const char (&field)[Width]) {
    return std::memchr(field, '\0', Width) != nullptr;
}

// NRX_OK when the kit can move the file both ways: every text whole, a path in the package
// that a receiver can write below the shortest folder ("/") under the longest file id, and
// for a plain file the source the sender will read, a regular file (no link) of the
// recorded size at its path: a path cut to fit its field names none, or another file.
int CheckFile(const FileEntity_t& file) {
    // Has to come before BuildFileEntity, which accepts a field without a NUL as it stands, so a
    // cut text could no longer be told from a whole one.
    if (file.size < 0 || !Ends(file.name) || !Ends(file.path) || !Ends(file.absolutePath) ||
        !Ends(file.remotePath) || !Ends(file.digest))
        return NRX_E_BAD_ARG;
    NRXFileEntity_t entity;
    // The checks below run on the entity as FillPackage will build it, so they see the formatted
    // paths and not the caller's raw fields.
    BuildFileEntity(file, &entity);
    const bool regular = entity.type == kFileTypeRegular;
    // A regular file adds its name to the folder path, as "/docs/a/" and "b.txt" give
    // "/docs/a/b.txt"; any other type is tested by its path alone.
    const std::string packagePath = entity.path + (regular ? entity.name : std::string());
    // The record carries no file id at this point, so a run of kMaxIdLength letters takes its
    // place as the longest case.
    if (!PartialNameFits(packagePath, std::string(kMaxIdLength, 'i'))) return NRX_E_BAD_ARG;
    if (regular && entity.composition == kCompositionPlain) {
        const varn::FileIdentity source = varn::IdentifyFile(entity.absPath.c_str());
        // An unknown source and a changed size give the same code. With a recorded size of 100 and
        // 90 bytes on disk, the file is refused here, before the create request is made.
        if (!source.known || source.size != entity.size) return NRX_E_FILE_RECORD;
    }
    return NRX_OK;
}

int CheckCreate(NRXHandle_t* handle, const PackageTexts& texts, const FileEntity_t* files,
                int fileCount, const PackageStat_t* out) {
    if (!texts.projectId || !texts.title || !texts.notes) return NRX_E_BAD_ARG;
    // The order decides which code the caller sees: missing package texts are reported before an
    // unready session, and a bad file list after it.
    if (int rc = SessionReady(handle, handle->restSession != nullptr)) return rc;
    if (!out || !files || fileCount <= 0) return NRX_E_BAD_ARG;
    if (fileCount > kMaxPackageFiles) return NRX_E_TOO_MANY_FILES;
    for (int i = 0; i < fileCount; ++i) {
        // A negative size would reach the server as an enormous one; a file no call could
        // move would stay in the package for good.
        if (int rc = CheckFile(files[i])) return rc;
    }
    return NRX_OK;
}

// pkg describes every file; its list points into entities.
void FillPackage(const PackageTexts& texts, const FileEntity_t* files, int fileCount,
                 OwnedEntities* entities, NRXPKGEntity_t* pkg) {
    pkg->projectId = texts.projectId;
    pkg->title = texts.title;
    pkg->notes = texts.notes;
    // A null receivers gives a package without receivers, whatever receiverCount says; a zero or
    // negative count does the same.
    for (int i = 0; texts.receivers && i < texts.receiverCount; ++i) {
        // Slot 2 starts at byte 1280. The cast comes first so that the product is worked out in
        // size_t and not in int.
        const char* slot = texts.receivers + static_cast<size_t>(i) * kReceiverSlot;
        // A slot filled to its last byte is taken whole, 640 bytes, without reading into the next
        // one.
        pkg->receivers.emplace_back(slot, strnlen(slot, kReceiverSlot));
    }
    for (int i = 0; i < fileCount; ++i) {
        auto* entity = new NRXFileEntity_t;
        // Listed before it is filled, so that entities frees it even if copying its texts throws.
        entities->list.push_back(entity);
        BuildFileEntity(files[i], entity);
        pkg->totalSize += entity->size;
    }
    pkg->files = entities->list;
    pkg->fileCount = fileCount;
}

// Up to *count records of files into out; *count becomes the number written.
void FillFileStats(const NRXFileList& files, FileStat_t* out, int* count) {
    // On entry *count is the room in out, and a negative value counts as none. With 25 files and
    // *count at 10, the first 10 are written and *count stays 10; with 3 files it becomes 3.
    const size_t room = *count > 0 ? static_cast<size_t>(*count) : 0;
    size_t written = 0;
    for (; written < files.size() && written < room; ++written)
        FillFileStat(*files[written], &out[written]);
    *count = static_cast<int>(written);
}

// The caller's id array, or false when an entry is null.
bool IdList(const char** ids, int idCount, std::vector<std::string>* out) {
    for (int i = 0; i < idCount; ++i) {
        if (!ids[i]) return false;
        out->emplace_back(ids[i]);
    }
    return true;
}

struct OwnedFiles {
    NRXFileList list;
    // Frees what the request put into the list, also when the call then reports a failure.
    ~OwnedFiles() { DestroyFileList(list); }
};

struct OwnedSegments {
    NRXSegmentList list;
    ~OwnedSegments() { DestroySegmentList(list); }
};

// A local download record is offered when it is done or waits for verification, has no
// data, holds all its segments, or misses a segment the sender has uploaded meanwhile.
bool Downloadable(const NRXFile_t& file, const std::unordered_set<std::string>& uploaded) {
    if (file.FileState == kFileFinished || file.FileState == kFileTransferred) return true;
    if (file.FileType == kFileTypeFolder || file.FileSize == 0) return true;
    // Starts true, so a file with an empty SegmentList is offered.
    bool allHere = true;
    for (const NRXSegment_t* segment : file.SegmentList) {
        if (segment->SegState == kSegmentDone) continue;
        // One uploaded segment is enough. With segment A done and B missing, the file is offered
        // if B is in uploaded and held back if it is not.
        if (uploaded.count(segment->Segment_ID)) return true;
        allHere = false;
    }
    return allHere;
}

// A package of every file: the create request, then the further groups.
template <typename Entity>
int CreatePackage(NRXHandle_t* handle, const PackageTexts& texts, const FileEntity_t* files,
                  int fileCount, Entity* pkg, PackageStat_t* out) {
    if (int rc = CheckCreate(handle, texts, files, fileCount, out)) return rc;
    // Outlives the request but not this function: pkg belongs to the caller, and its file list
    // must not be used after the return.
    OwnedEntities entities;
    FillPackage(texts, files, fileCount, &entities, pkg);
    NRXPackageStat_t stat;
    const int rc = CreatePackageInGroups(*handle->restSession, *pkg, &stat);
    // On failure the function leaves before FillPackageStat, so out stays as it was.
    if (rc != 0) return ServerFailure(rc);
    FillPackageStat(stat, out);
    return NRX_OK;
}

int CreatePackage2(NRXHandle_t* handle, const char* projectId, const char** remotePaths, int count,
                   PackageStat_t* out) {
    if (!projectId || !remotePaths || count <= 0) return NRX_E_BAD_ARG;
    if (int rc = SessionReady(handle, handle->restSession != nullptr)) return rc;
    std::vector<std::string> paths;
    if (!out || !IdList(remotePaths, count, &paths)) return NRX_E_BAD_ARG;
    NRXPackageStat_t stat;
    const int rc = handle->restSession->CreatePKG2(projectId, paths, &stat);
    if (rc != 0) return ServerFailure(rc);
    // Leaves zeros in whatever FillPackageStat does not write.
    std::memset(out, 0, sizeof *out);
    FillPackageStat(stat, out);
    return NRX_OK;
}

int GetPackageInfo(NRXHandle_t* handle, int direction, const char* packageId, PackageStat_t* out) {
    if (!packageId) return NRX_E_BAD_ARG;
    if (int rc = SessionReady(handle, handle->restSession != nullptr)) return rc;
    if (!out) return NRX_E_BAD_ARG;
    NRXPackageStat_t stat;
    // Only NRX_DOWNLOAD maps to 1; every other direction is asked as 0.
    const int operation = direction == NRX_DOWNLOAD ? 1 : 0;
    // Unlike the file list queries, this one drops the returned code: each failure becomes
    // NRX_E_PACKAGE_QUERY.
    if (handle->restSession->GetPackageInfo(operation, packageId, &stat) != 0)
        return NRX_E_PACKAGE_QUERY;
    FillPackageStat(stat, out);
    return NRX_OK;
}

int GetPackageFileInfos(NRXHandle_t* handle, int direction, const char* packageId, int pageNumber,
                        int pageSize, int* total, FileStat_t* out, int* count) {
    if (!packageId) return NRX_E_BAD_ARG;
    if (int rc = SessionReady(handle, handle->restSession != nullptr)) return rc;
    if (!out || !count) return NRX_E_BAD_ARG;
    OwnedFiles files;
    // Kept aside so that *total changes only on success.
    int serverTotal = 0;
    const int rc = handle->restSession->GetFileInfos(direction, packageId, pageNumber, pageSize,
                                                     &serverTotal, &files.list);
    if (rc != 0) return ServerFailure(rc);
    // The page is cut to the caller's room: with a pageSize of 100 and *count at 20, at most 20
    // records are written, while *total still gets the server's number.
    FillFileStats(files.list, out, count);
    if (total) *total = serverTotal;
    return NRX_OK;
}

int GetFileInfos(NRXHandle_t* handle, int direction, const char** fileIds, int idCount,
                 FileStat_t* out, int* count) {
    if (int rc = SessionReady(handle, handle->restSession != nullptr)) return rc;
    std::vector<std::string> ids;
    // IdList stands last because it reads idCount entries of fileIds, which the earlier tests have
    // to allow first.
    if (idCount <= 0 || !fileIds || !out || !count || !IdList(fileIds, idCount, &ids))
        return NRX_E_BAD_ARG;
    OwnedFiles files;
    const int rc = handle->restSession->GetFileInfos(direction, ids, &files.list);
    if (rc != 0) return ServerFailure(rc);
    FillFileStats(files.list, out, count);
    return NRX_OK;
}

int GetFileInfo(NRXHandle_t* handle, int direction, const char* fileId, FileStat_t* out) {
    if (!fileId) return NRX_E_BAD_ARG;
    if (int rc = SessionReady(handle, handle->cache != nullptr)) return rc;
    if (!out) return NRX_E_BAD_ARG;
    // Looks only in the cache, with no request through restSession. The record is this function's
    // to free, which it does once the fields are copied to out.
    NRXFile_t* file = handle->cache->GetFileInfo(direction, fileId);
    if (!file) return NRX_E_FILE_RECORD;
    FillFileStat(*file, out);
    DestroyFile(file);
    return NRX_OK;
}

int GetDownloadableFileInfos(NRXHandle_t* handle, const char** fileIds, int idCount,
                             FileStat_t* out, int* count) {
    if (int rc = SessionReady(handle, handle->restSession && handle->cache)) return rc;
    std::vector<std::string> ids;
    if (idCount <= 0 || !fileIds || !out || !count || !IdList(fileIds, idCount, &ids))
        return NRX_E_BAD_ARG;
    OwnedFiles local;
    std::vector<std::string> missing;
    // local.list takes the cached records, and missing goes on to the server request below
    // together with the full id list.
    handle->cache->GetFileInfos_local(NRX_DOWNLOAD, ids, &local.list, &missing);
    OwnedFiles remote;
    OwnedSegments senderSegments;
    const int rc = handle->restSession->GetFilesSenderSegList(NRX_DOWNLOAD, ids, missing,
                                                              &remote.list, &senderSegments.list);
    if (rc != 0) return ServerFailure(rc);
    std::unordered_set<std::string> uploaded;
    for (const NRXSegment_t* segment : senderSegments.list)
        if (segment->SegState == kSegmentDone) uploaded.insert(segment->Segment_ID);

    NRXFileList offered;  // borrowed from local and remote
    for (NRXFile_t* file : local.list)
        if (Downloadable(*file, uploaded)) offered.push_back(file);
    // Records from the server are added without the Downloadable test. They come last, so they are
    // the first to go when out is short: 3 local and 2 remote files with *count at 4 lose the last
    // remote one.
    offered.insert(offered.end(), remote.list.begin(), remote.list.end());
    FillFileStats(offered, out, count);
    return NRX_OK;
}

}  // namespace

int NRXC_CreatePackage(NRXHandle_t* handle, const char* projectId, const char* title,
                       const char* notes, const char* receivers, int receiverCount,
                       FileEntity_t* files, int fileCount, PackageStat_t* out) {
    // A null handle returns by itself here and in the calls below, since SetLastError works on the
    // handle.
    if (!handle) return NRX_E_HANDLE;
    NRXPKGEntity_t pkg;
    return SetLastError(
        handle, CreatePackage(handle, {projectId, title, notes, receivers, receiverCount}, files,
                              fileCount, &pkg, out));
}

int NRXC_CreatePackageV3(NRXHandle_t* handle, const char* projectId, const char* title,
                         const char* notes, const char* receivers, int receiverCount,
                         FileEntity_t* files, int fileCount, int plainFileCount, int folderCount,
                         int emptyFolderCount, PackageStat_t* out) {
    if (!handle) return NRX_E_HANDLE;
    NRXPKGV3Entity_t pkg;
    // Set before CreatePackage, since FillPackage fills only the fields that both package types
    // have.
    pkg.plainFileCount = plainFileCount;
    pkg.folderCount = folderCount;
    pkg.emptyFolderCount = emptyFolderCount;
    return SetLastError(
        handle, CreatePackage(handle, {projectId, title, notes, receivers, receiverCount}, files,
                              fileCount, &pkg, out));
}

int NRXC_CreatePackage2(NRXHandle_t* handle, const char* projectId, const char** remotePaths,
                        int count, PackageStat_t* out) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, CreatePackage2(handle, projectId, remotePaths, count, out));
}

int NRXC_GetPackageInfo(NRXHandle_t* handle, int direction, const char* packageId,
                        PackageStat_t* out) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, GetPackageInfo(handle, direction, packageId, out));
}

int NRXC_GetPackageFileInfos(NRXHandle_t* handle, int direction, const char* packageId,
                             int pageNumber, int pageSize, int* total, FileStat_t* out,
                             int* count) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, GetPackageFileInfos(handle, direction, packageId, pageNumber,
                                                    pageSize, total, out, count));
}

int NRXC_GetFileInfos(NRXHandle_t* handle, int direction, const char** fileIds, int idCount,
                      FileStat_t* out, int* count) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, GetFileInfos(handle, direction, fileIds, idCount, out, count));
}

int NRXC_GetFileInfo(NRXHandle_t* handle, int direction, const char* fileId, FileStat_t* out) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, GetFileInfo(handle, direction, fileId, out));
}

int NRXC_GetDownloadableFileInfos(NRXHandle_t* handle, const char** fileIds, int idCount,
                                  FileStat_t* out, int* count) {
    if (!handle) return NRX_E_HANDLE;
    return SetLastError(handle, GetDownloadableFileInfos(handle, fileIds, idCount, out, count));
}

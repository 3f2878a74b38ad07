// File queries, sender segment lists and transfer sessions.
#include <algorithm>
#include <unordered_set>

#include "CDataStruct.h"
#include "filemem/RecordStates.h"
#include "rest/CHttpSession.h"
#include "rest/RestJson.h"

namespace Norix {
namespace {

constexpr size_t kIdsPerRequest = 200;
// The page size GetFileInfos uses when its caller leaves pageNumber or pageSize at 0 and so asks
// for every page.
constexpr int kAllPagesPageSize = 200;

// The op query value of the file URLs.
const char* OpOf(int direction) {
    // Anything but NRX_DOWNLOAD gives "upload", so the URLs always carry an op. The JSON bodies
    // use DirectionText instead and leave the field out when that gives null.
    return direction == NRX_DOWNLOAD ? "download" : "upload";
}

// One server segment object at its position; null when memory runs out.
NRXSegment_t* ParseSegment(const cJSON* item, int index, bool takeState, int* uploadState) {
    NRXSegment_t* segment = NewSegmentInfo();
    if (!segment) return nullptr;
    // The index is the element's place in the server's array, counted from 0 by the caller, so the
    // order of the array decides how segments are numbered.
    segment->SegIndex = index;
    TakeText(item, "id", &segment->Segment_ID);
    TakeUint64(item, "size", &segment->SegSize);
    *uploadState = IntOf(Member(item, "upload_state"));
    // The upload state goes out through uploadState either way, so a download can still learn that
    // the sender has uploaded a segment while SegState keeps its initial value.
    if (takeState) segment->SegState = *uploadState;
    return segment;
}

// Fills record from one server file object, appending its segments. A download takes no
// segment state from the server unless the whole file is finished. anyUploaded tells
// whether some segment says the sender uploaded it. False when memory runs out.
bool ParseFileObject(const cJSON* o, int direction, bool withRemotePath, NRXFile_t* record,
                     bool* anyUploaded) {
    TakeText(o, "id", &record->File_ID);
    TakeInt(o, "composition", &record->FileComposition);
    TakeText(o, "name", &record->FileName);
    TakeInt(o, "type", &record->FileType);
    TakeInt(o, "mode", &record->FileMode);
    TakeUint64(o, "size", &record->FileSize);
    TakeUint64(o, "origin_size", &record->FileOriginSize);
    TakeText(o, "path", &record->FilePath);
    TakeText(o, "abs_path", &record->FilePath_Abs);
    if (withRemotePath) TakeText(o, "remote_path", &record->RemotePath);
    TakeInt(o, "digest_method", &record->DigestMethod);
    TakeText(o, "digest", &record->Digest);
    TakeInt(o, "encryption_type", &record->EncryptionType);
    TakeInt(o, "encryption_block_size", &record->MtuSize);
    TakeText(o, "package_id", &record->Pkg_ID);
    TakeText(o, "project_id", &record->Project_ID);
    // FileState has to be read before the end of this function, where a finished download settles
    // the state of all its segments.
    if (const cJSON* state = Member(o, "state")) {
        TakeInt64(state, "start_time", &record->StartTime);
        TakeInt64(state, "finish_time", &record->FinishTime);
        TakeInt(state, "state", &record->FileState);
    }
    *anyUploaded = false;
    const cJSON* segments = Member(o, "segments");
    // A file object without a segments array is no failure: the record keeps an empty list, which
    // the offered filter lets through.
    if (cJSON_IsArray(segments)) {
        int index = 0;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, segments) {
            int uploadState = 0;
            NRXSegment_t* segment =
                ParseSegment(item, index++, direction == NRX_UPLOAD, &uploadState);
            // Segments appended so far stay in the record, which still belongs to the caller; on
            // false it is the caller that must dispose of it.
            if (!segment) return false;
            if (uploadState == kSegmentDone) *anyUploaded = true;
            record->SegmentList.push_back(segment);
        }
    }
    // The upload_state of a segment speaks of the sender's side, so it is not proof that a
    // download has the data. Once the file itself is finished, every segment counts as done,
    // whatever its own upload_state said.
    if (direction == NRX_DOWNLOAD && record->FileState == kFileFinished) {
        for (NRXSegment_t* segment : record->SegmentList) segment->SegState = kSegmentDone;
    }
    return true;
}

enum class Filter { None, Offered };

// One new record per element of array, appended to files. With the offered filter a
// record is kept only for a folder, a file without segments or with an uploaded segment.
bool ParseFileArray(const cJSON* array, int direction, bool withRemotePath, Filter filter,
                    NRXFileList* files) {
    // A missing or non-array value counts as an empty list, not as a failure, so an answer without
    // files succeeds and adds nothing.
    if (!cJSON_IsArray(array)) return true;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        NRXFile_t* record = NewFileInfo();
        bool anyUploaded = false;
        if (!record || !ParseFileObject(item, direction, withRemotePath, record, &anyUploaded)) {
            // This record is not in files yet, so nobody else would free it. The records added
            // before it stay in files, and the caller has to free them even though the result is
            // false.
            DestroyFile(record);
            return false;
        }
        // One uploaded segment is enough: a file with three segments, one of them at kSegmentDone,
        // is kept, while one with three segments and none done is dropped. A folder passes
        // whatever its segments say.
        const bool offered =
            record->FileType == kFileTypeFolder || anyUploaded || record->SegmentList.empty();
        if (filter == Filter::Offered && !offered) {
            DestroyFile(record);
            continue;
        }
        files->push_back(record);
    }
    return true;
}

bool AppendSegments(const cJSON* array, NRXSegmentList* segments) {
    if (!cJSON_IsArray(array)) return true;
    int index = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        int uploadState = 0;
        // The state is taken whatever the direction, unlike in ParseFileObject, because these
        // lists are meant to show how far the sender has got.
        NRXSegment_t* segment = ParseSegment(item, index++, true, &uploadState);
        if (!segment) return false;
        segments->push_back(segment);
    }
    return true;
}

// Hands over the pointers, not copies of the records. Clearing the source leaves each record with
// one owner, so destroying the source list later cannot free what the target now holds.
template <typename T>
void MoveAll(std::vector<T*>& from, std::vector<T*>* to) {
    to->insert(to->end(), from.begin(), from.end());
    from.clear();
}

}  // namespace

// Any nonzero withSegments is written as with_segs 1, and 0 leaves the field out. The body is
// printed only once every field has been added, so a half-built object is never sent.
bool CHttpSession::FileIDList2Json(int direction, const std::vector<std::string>& fileIds,
                                   int withSegments, std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    const char* op = DirectionText(direction);
    if (!root || (op && !cJSON_AddStringToObject(root.get(), "op", op)) ||
        (withSegments && !AddNumber(root.get(), "with_segs", 1)) ||
        !AddItem(root.get(), "fileids", TextArray(fileIds.data(), fileIds.size())))
        return false;
    return PrintJson(root.get(), body);
}

// Builds the body both for opening a transfer and for reporting a finished download. JSON numbers
// are doubles here, so max_bitrate is exact up to 2^53 and rounded above that.
bool CHttpSession::FileTransferParam2Json(int direction, const NRXTransferParam_t& param,
                                          std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    const char* op = DirectionText(direction);
    cJSON* o = root.get();
    if (!o || (op && !cJSON_AddStringToObject(o, "operation", op)) ||
        !AddItem(o, "segs", TextArray(param.segs.data(), param.segs.size())) ||
        !AddItem(o, "done_segs", TextArray(param.doneSegs.data(), param.doneSegs.size())) ||
        !AddNumber(o, "max_bitrate", static_cast<double>(param.maxBitrate)) ||
        !AddNumber(o, "reset", param.reset) || !AddNumber(o, "zelt_backend", param.backend))
        return false;
    return PrintJson(o, body);
}

// Takes the paged form, an object with total_num and files. When total_num is absent, *total keeps
// its value, so the page walk in GetFileInfos goes on with the total of an earlier page.
bool CHttpSession::ParseJson2FileList(const std::string& answer, int direction, int* total,
                                      NRXFileList* files) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    const cJSON* totalNum = Member(root.get(), "total_num");
    if (total && totalNum) *total = IntOf(totalNum);
    return ParseFileArray(Member(root.get(), "files"), direction, true, Filter::None, files);
}

// Takes the bare form, where the answer itself is the array of files; remote_path is not read from
// it.
bool CHttpSession::ParseJson2FileList(const std::string& answer, int direction,
                                      NRXFileList* files) {
    JsonPtr root = ParseJson(answer);
    return root && ParseFileArray(root.get(), direction, false, Filter::None, files);
}

bool CHttpSession::ParseJson2FileList_withUploadedSeg(const std::string& answer, int direction,
                                                      NRXFileList* files) {
    JsonPtr root = ParseJson(answer);
    return root && ParseFileArray(root.get(), direction, false, Filter::Offered, files);
}

// Fills the caller's own record and appends to its SegmentList, so a record that already has
// segments would keep them in front of the new ones. On false the record may be partly filled.
bool CHttpSession::ParseJson2FileInfo(const std::string& answer, int direction, NRXFile_t* file) {
    JsonPtr root = ParseJson(answer);
    bool anyUploaded = false;
    return root && ParseFileObject(root.get(), direction, true, file, &anyUploaded);
}

// Puts the segments of all files into one flat list. SegIndex starts again at 0 for each file: two
// files of two segments give 0, 1, 0, 1, so the index alone does not identify a segment here.
bool CHttpSession::ParseJson2FilesUploadSegList(const std::string& answer,
                                                NRXSegmentList* segments) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    if (!cJSON_IsArray(root.get())) return true;
    const cJSON* file = nullptr;
    cJSON_ArrayForEach(file, root.get()) {
        if (!AppendSegments(Member(file, "segments"), segments)) return false;
    }
    return true;
}

// Here the answer itself is the segment array, with no file object around it.
bool CHttpSession::ParseJson2FileUploadSegList(const std::string& answer,
                                               NRXSegmentList* segments) {
    JsonPtr root = ParseJson(answer);
    return root && AppendSegments(root.get(), segments);
}

bool CHttpSession::ParseJson2TransferSession(const std::string& answer,
                                             NRXTransferSession_t* session) const {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    const cJSON* o = root.get();
    // Cleared first so that a host left from an earlier use of the session cannot pass for the
    // server's answer. When the server names none, the transfer goes to address_, the address this
    // client was made with.
    session->host.clear();
    TakeText(o, "host", &session->host);
    if (session->host.empty()) session->host = address_;
    TakeInt(o, "port", &session->port);
    TakeText(o, "token", &session->token);
    const cJSON* segs = Member(o, "segs");
    if (cJSON_IsArray(segs)) {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, segs) {
            // Elements that are not strings are skipped, and the ids are added behind those the
            // session already holds.
            if (cJSON_IsString(item)) session->segs.emplace_back(item->valuestring);
        }
    }
    TakeUint64(o, "max_bitrate", &session->maxBitrate);
    // Set beforehand so that an answer without zelt_backend gives 0 and not the value of an
    // earlier session.
    session->backend = 0;
    TakeInt(o, "zelt_backend", &session->backend);
    return true;
}

int CHttpSession::GetFileInfos(int direction, const std::string& pkgId, int pageNumber,
                               int pageSize, int* total, NRXFileList* files) {
    // The id is percent-encoded because it stands inside the path, where a slash or question mark
    // in it would otherwise change which resource is asked for.
    const std::string base = baseUrl_ + "/norix/api/v1/packages/" + PercentEncode(pkgId) +
                             "/files?with_state=1&op=" + OpOf(direction);
    auto pageUrl = [&base](int size, int number) {
        return base + "&page_size=" + std::to_string(size) + "&page_num=" + std::to_string(number);
    };
    std::string answer;
    // Both values must be nonzero for a single page; a zero in either one asks for the whole
    // package and the other is then ignored.
    if (pageNumber != 0 && pageSize != 0) {
        const int rc = Request(Method::Get, pageUrl(pageSize, pageNumber), nullptr, &answer);
        if (rc != 0) return rc;
        return ParseJson2FileList(answer, direction, total, files) ? 0 : kRestLocalFailure;
    }
    // Every page. The walk ends when the count reaches the server's total, or at a page
    // that adds nothing, so a server whose pages never add up cannot keep it going.
    size_t count = 0;
    // Kept outside the loop so that the latest total survives a page that does not repeat it. If
    // no page gives one it stays 0, and the walk ends after the first page.
    int knownTotal = 0;
    for (int page = 1;; ++page) {
        const int rc = Request(Method::Get, pageUrl(kAllPagesPageSize, page), nullptr, &answer);
        if (rc != 0) return rc;
        NRXFileList pageFiles;
        if (!ParseJson2FileList(answer, direction, &knownTotal, &pageFiles)) {
            // Each page is parsed into its own list, so a failed page is freed whole. Pages
            // already moved to files stay there, as they also do when a request fails, and the
            // caller frees them.
            DestroyFileList(pageFiles);
            return kRestLocalFailure;
        }
        const bool added = !pageFiles.empty();
        count += pageFiles.size();
        MoveAll(pageFiles, files);
        // With a total of 450 the count goes 200, 400, 450 and the walk stops after page 3 without
        // asking for an empty fourth. A negative total is raised to 0 first, since the cast to
        // size_t would make it huge.
        if (!added || count >= static_cast<size_t>(std::max(knownTotal, 0))) {
            if (total) *total = knownTotal;
            return 0;
        }
    }
}

// Serves two kinds of query. With wantedIds null it appends every file and never touches segments,
// which may then be null. Otherwise it applies the offered filter, keeps only the wanted files and
// also collects segments.
int CHttpSession::FileGroups(int direction, const std::vector<std::string>& fileIds,
                             int withSegments, const std::vector<std::string>* wantedIds,
                             NRXFileList* files, NRXSegmentList* segments) {
    std::unordered_set<std::string> wanted;
    if (wantedIds) wanted.insert(wantedIds->begin(), wantedIds->end());
    const std::string url = baseUrl_ + "/norix/api/v1/files_bunch/get";
    // 450 ids go out as three requests of 200, 200 and 50; no ids means no request and a result of
    // 0. When a later group fails, what earlier groups added stays in the caller's lists.
    for (size_t start = 0; start < fileIds.size(); start += kIdsPerRequest) {
        const size_t end = std::min(fileIds.size(), start + kIdsPerRequest);
        const std::vector<std::string> group(fileIds.begin() + start, fileIds.begin() + end);
        std::string body, answer;
        if (!FileIDList2Json(direction, group, withSegments, &body)) return kRestLocalFailure;
        const int rc = Request(Method::Post, url, &body, &answer);
        if (rc != 0) return rc;
        NRXFileList groupFiles;
        const bool parsed = wantedIds
                                ? ParseJson2FileList_withUploadedSeg(answer, direction, &groupFiles)
                                : ParseJson2FileList(answer, direction, &groupFiles);
        if (!parsed) {
            DestroyFileList(groupFiles);
            return kRestLocalFailure;
        }
        // Without a wanted list this group is complete, so the rest of the loop body, which writes
        // to segments, must not be reached.
        if (!wantedIds) {
            MoveAll(groupFiles, files);
            continue;
        }
        // Each record is either handed to files or destroyed here. The pointers left in groupFiles
        // are no longer its own, so that list must not be destroyed after this loop, not even on
        // the failure path below.
        for (NRXFile_t* file : groupFiles) {
            if (wanted.count(file->File_ID)) {
                files->push_back(file);
            } else {
                DestroyFile(file);
            }
        }
        NRXSegmentList groupSegments;
        // Parses the same answer a second time to make separate segment records, so these are not
        // shared with the SegmentList of the files. It covers every file in the answer, including
        // those the loop above dropped.
        if (!ParseJson2FilesUploadSegList(answer, &groupSegments)) {
            DestroySegmentList(groupSegments);
            return kRestLocalFailure;
        }
        MoveAll(groupSegments, segments);
    }
    return 0;
}

int CHttpSession::GetFileInfos(int direction, const std::vector<std::string>& fileIds,
                               NRXFileList* files) {
    // Asks without segments, so the records come back with whatever list the server sends unasked,
    // and no filter applies.
    return FileGroups(direction, fileIds, 0, nullptr, files, nullptr);
}

int CHttpSession::GetFilesSenderSegList(int direction, const std::vector<std::string>& fileIds,
                                        const std::vector<std::string>& wantedIds,
                                        NRXFileList* files, NRXSegmentList* segments) {
    // A non-null wanted list selects the filtering mode even when it is empty; then no file is
    // kept, but the segments are still collected.
    return FileGroups(direction, fileIds, 1, &wantedIds, files, segments);
}

// Asks for state and segments together, because ParseFileObject needs both to mark the segments of
// a finished download.
int CHttpSession::GetFileInfo(int direction, const std::string& fileId, NRXFile_t* file) {
    std::string answer;
    const int rc = Request(Method::Get,
                           baseUrl_ + "/norix/api/v1/files/" + PercentEncode(fileId) +
                               "?with_state=1&with_segs=1&op=" + OpOf(direction),
                           nullptr, &answer);
    if (rc != 0) return rc;
    return ParseJson2FileInfo(answer, direction, file) ? 0 : kRestLocalFailure;
}

// With only_seg=1 the answer is expected to be the bare segment array that
// ParseJson2FileUploadSegList reads, not a file object.
int CHttpSession::GetFileSenderSegList(int direction, const std::string& fileId,
                                       NRXSegmentList* segments) {
    std::string answer;
    const int rc = Request(Method::Get,
                           baseUrl_ + "/norix/api/v1/files/" + PercentEncode(fileId) +
                               "?op=" + OpOf(direction) + "&only_seg=1",
                           nullptr, &answer, false, LastError::Left);
    if (rc != 0) return rc;
    return ParseJson2FileUploadSegList(answer, segments) ? 0 : kRestLocalFailure;
}

int CHttpSession::CreateTransferSession(int direction, const std::string& fileId,
                                        const NRXTransferParam_t& param,
                                        NRXTransferSession_t* session) {
    std::string body, answer;
    // The body is built before anything is sent, so running out of memory here opens no session on
    // the server.
    if (!FileTransferParam2Json(direction, param, &body)) return kRestLocalFailure;
    const int rc = Request(Method::Post, TransferUrl(fileId), &body, &answer);
    if (rc != 0) return rc;
    return ParseJson2TransferSession(answer, session) ? 0 : kRestLocalFailure;
}

// Posts to the same URL as CreateTransferSession, with the direction fixed to download. The
// answer's body is not parsed; only the result of the request tells whether it worked.
int CHttpSession::TellDownloadComplete(const std::string& fileId, const NRXTransferParam_t& param) {
    std::string body, answer;
    if (!FileTransferParam2Json(NRX_DOWNLOAD, param, &body)) return kRestLocalFailure;
    return Request(Method::Post, TransferUrl(fileId), &body, &answer, false, LastError::Left,
                   Lane::Aside);
}

// Shared by opening a transfer and reporting its end, so a change of this path affects both.
std::string CHttpSession::TransferUrl(const std::string& fileId) const {
    return baseUrl_ + "/norix/api/v1/files/" + PercentEncode(fileId) + "/transfer";
}

}  // namespace Norix

// The JSON of the file calls: the bodies they send and the file, segment and transfer
// session records read from the answers.
#include "CDataStruct.h"
#include "filemem/RecordStates.h"
#include "rest/RestFiles.h"
#include "rest/RestJson.h"

namespace Norix {
namespace {

// One server segment object at its position; null when memory runs out.
NRXSegment_t* ParseSegment(const cJSON* item, int index, bool takeState, int* uploadState) {
    // The new segment belongs to the caller once returned. The server's state is always reported
    // through uploadState, even when takeState is false and SegState keeps what NewSegmentInfo
    // gave it.
    NRXSegment_t* segment = NewSegmentInfo();
    if (!segment) return nullptr;
    // The index is the place in the array, not a field of the answer, so the server's order
    // decides it.
    segment->SegIndex = index;
    TakeText(item, "id", &segment->Segment_ID);
    TakeUint64(item, "size", &segment->SegSize);
    *uploadState = IntOf(Member(item, "upload_state"));
    if (takeState) segment->SegState = *uploadState;
    return segment;
}

// Fills record from one server file object, appending its segments. A download takes no
// segment state from the server unless the whole file is finished. anyUploaded tells
// whether some segment says the sender uploaded it. False when memory runs out.
bool ParseFileObject(const cJSON* o, int direction, bool withRemotePath, NRXFile_t* record,
                     bool* anyUploaded) {
    // These fields are written straight into the record, so a later failure leaves it partly
    // filled. Callers must discard it or ignore its contents.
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
    // The outer "state" is an object holding the times, and its own member "state" is the number
    // that goes into FileState.
    if (const cJSON* state = Member(o, "state")) {
        TakeInt64(state, "start_time", &record->StartTime);
        TakeInt64(state, "finish_time", &record->FinishTime);
        TakeInt(state, "state", &record->FileState);
    }
    *anyUploaded = false;
    const cJSON* segments = Member(o, "segments");
    if (cJSON_IsArray(segments)) {
        int index = 0;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, segments) {
            int uploadState = 0;
            NRXSegment_t* segment =
                ParseSegment(item, index++, direction == NRX_UPLOAD, &uploadState);
            // Segments appended before this point stay in the record and are freed with it, not
            // here.
            if (!segment) return false;
            // Noted for downloads as well, where SegState does not take the value; the offered
            // filter depends on it.
            if (uploadState == kSegmentDone) *anyUploaded = true;
            record->SegmentList.push_back(segment);
        }
    }
    // Must come after both the state object and the segments are read. A finished download with
    // three segments gets all three marked done, whatever upload_state each one carried.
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
    // A missing member or another JSON type counts as an empty list, not as a failure.
    if (!cJSON_IsArray(array)) return true;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        NRXFile_t* record = NewFileInfo();
        bool anyUploaded = false;
        if (!record || !ParseFileObject(item, direction, withRemotePath, record, &anyUploaded)) {
            // Only the current record is destroyed. Those already in files stay there, so the
            // caller must release them after a false result too.
            DestroyFile(record);
            return false;
        }
        // A file with three segments, none of them done, is dropped; one done segment is enough to
        // keep it. A file that lists no segments is kept, as nothing shows that its content is
        // still to come.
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

// Numbers segments from 0 on each call, whatever the list already holds, and takes the server's
// state for each. On false the segments added so far remain in the list for the caller to release.
bool AppendSegments(const cJSON* array, NRXSegmentList* segments) {
    if (!cJSON_IsArray(array)) return true;
    int index = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        int uploadState = 0;
        NRXSegment_t* segment = ParseSegment(item, index++, true, &uploadState);
        if (!segment) return false;
        segments->push_back(segment);
    }
    return true;
}

}  // namespace

// A direction other than upload or download leaves "op" out instead of failing, and "with_segs"
// appears only when asked for. The first addition that fails ends the chain, and the body is then
// not printed.
bool RestFiles::FileIDList2Json(int direction, const std::vector<std::string>& fileIds,
                                int withSegments, std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    const char* op = DirectionText(direction);
    if (!root || (op && !cJSON_AddStringToObject(root.get(), "op", op)) ||
        (withSegments && !AddNumber(root.get(), "with_segs", 1)) ||
        !AddItem(root.get(), "fileids", TextArray(fileIds.data(), fileIds.size())))
        return false;
    return PrintJson(root.get(), body);
}

// Both segment lists are sent even when empty. The bitrate goes through a double, the number type
// of cJSON, which is exact for whole numbers up to 2^53.
bool RestFiles::FileTransferParam2Json(int direction, const NRXTransferParam_t& param,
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

bool RestFiles::ParseJson2FileList(const std::string& answer, int direction, int* total,
                                   NRXFileList* files) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    const cJSON* totalNum = Member(root.get(), "total_num");
    // Stored before the files are parsed, so total may be set although the call then returns
    // false. Without "total_num" the caller's value stays.
    if (total && totalNum) *total = IntOf(totalNum);
    return ParseFileArray(Member(root.get(), "files"), direction, true, Filter::None, files);
}

// Here the answer itself is the array, with no object around it and no total, and remote_path is
// not read.
bool RestFiles::ParseJson2FileList(const std::string& answer, int direction, NRXFileList* files) {
    JsonPtr root = ParseJson(answer);
    return root && ParseFileArray(root.get(), direction, false, Filter::None, files);
}

// Same answer shape as the overload above, but files that have segments and none uploaded are left
// out, so the list can be shorter than the array.
bool RestFiles::ParseJson2FileList_withUploadedSeg(const std::string& answer, int direction,
                                                   NRXFileList* files) {
    JsonPtr root = ParseJson(answer);
    return root && ParseFileArray(root.get(), direction, false, Filter::Offered, files);
}

// Fills a record the caller already owns and appends to its SegmentList. Pass one without
// segments, or old and new ones mix; after a false result it may be half filled.
bool RestFiles::ParseJson2FileInfo(const std::string& answer, int direction, NRXFile_t* file) {
    JsonPtr root = ParseJson(answer);
    bool anyUploaded = false;
    return root && ParseFileObject(root.get(), direction, true, file, &anyUploaded);
}

// Joins the segments of several files in one list. Indexes restart with each file: files of two
// and three segments give 0, 1, 0, 1, 2, so SegIndex alone does not identify an entry.
bool RestFiles::ParseJson2FilesUploadSegList(const std::string& answer, NRXSegmentList* segments) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    if (!cJSON_IsArray(root.get())) return true;
    const cJSON* file = nullptr;
    cJSON_ArrayForEach(file, root.get()) {
        if (!AppendSegments(Member(file, "segments"), segments)) return false;
    }
    return true;
}

// For a single file, where the answer is the segment array itself.
bool RestFiles::ParseJson2FileUploadSegList(const std::string& answer, NRXSegmentList* segments) {
    JsonPtr root = ParseJson(answer);
    return root && AppendSegments(root.get(), segments);
}

bool RestFiles::ParseJson2TransferSession(const std::string& answer,
                                          NRXTransferSession_t* session) const {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    const cJSON* o = root.get();
    // Emptied first so that a host left from an earlier answer cannot hide the fallback to the
    // connection's address two steps below.
    session->host.clear();
    TakeText(o, "host", &session->host);
    if (session->host.empty()) session->host = connection_.Address();
    TakeInt(o, "port", &session->port);
    TakeText(o, "token", &session->token);
    const cJSON* segs = Member(o, "segs");
    if (cJSON_IsArray(segs)) {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, segs) {
            // Elements that are not strings are skipped. Ids are added behind those already in
            // session->segs, which is not cleared here.
            if (cJSON_IsString(item)) session->segs.emplace_back(item->valuestring);
        }
    }
    TakeUint64(o, "max_bitrate", &session->maxBitrate);
    // Set to 0 before reading, so a reused session does not carry over the backend of an earlier
    // answer.
    session->backend = 0;
    TakeInt(o, "zelt_backend", &session->backend);
    return true;
}

}  // namespace Norix

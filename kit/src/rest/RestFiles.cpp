// File queries, sender segment lists and transfer sessions.
#include <algorithm>
#include <unordered_set>

#include "CDataStruct.h"
#include "rest/RestFiles.h"

namespace Norix {
namespace {

// The most ids FileGroups puts in one request body; a longer list is split over further requests.
constexpr size_t kIdsPerRequest = 200;
constexpr int kAllPagesPageSize = 200;

// The op query value of the file URLs.
const char* OpOf(int direction) {
    return direction == NRX_DOWNLOAD ? "download" : "upload";
}

// Hands the pointers over without copying the records. Clearing from afterwards means that a later
// DestroyFileList or DestroySegmentList on it cannot free what the caller now holds.
template <typename T>
void MoveAll(std::vector<T*>& from, std::vector<T*>* to) {
    to->insert(to->end(), from.begin(), from.end());
    from.clear();
}

}  // namespace

// Asks for one page or walks them all, with the same base address and parser. When the walk fails
// at a later page, the records of the earlier pages are already in files and stay there for the
// caller to free, and total is left unwritten.
int RestFiles::GetFileInfos(int direction, const std::string& pkgId, int pageNumber, int pageSize,
                            int* total, NRXFileList* files) {
    const std::string base = connection_.BaseUrl() + "/norix/api/v1/packages/" +
                             PercentEncode(pkgId) + "/files?with_state=1&op=" + OpOf(direction);
    auto pageUrl = [&base](int size, int number) {
        return base + "&page_size=" + std::to_string(size) + "&page_num=" + std::to_string(number);
    };
    std::string answer;
    // A zero in either one selects the walk: page number 0 with page size 50 still fetches 200 a
    // page.
    if (pageNumber != 0 && pageSize != 0) {
        const int rc =
            connection_.Request(Method::Get, pageUrl(pageSize, pageNumber), nullptr, &answer);
        if (rc != 0) return rc;
        return ParseJson2FileList(answer, direction, total, files) ? 0 : kRestLocalFailure;
    }
    // Every page. The walk ends when the count reaches the server's total, or at a page
    // that adds nothing, so a server whose pages never add up cannot keep it going.
    size_t count = 0;
    int knownTotal = 0;
    for (int page = 1;; ++page) {
        const int rc =
            connection_.Request(Method::Get, pageUrl(kAllPagesPageSize, page), nullptr, &answer);
        if (rc != 0) return rc;
        NRXFileList pageFiles;
        if (!ParseJson2FileList(answer, direction, &knownTotal, &pageFiles)) {
            DestroyFileList(pageFiles);
            return kRestLocalFailure;
        }
        // Taken before MoveAll empties pageFiles; read afterwards it would be false and end the
        // walk at the first page.
        const bool added = !pageFiles.empty();
        count += pageFiles.size();
        MoveAll(pageFiles, files);
        // With a total of 450, full pages bring count to 200, 400 and 450, and the third ends the
        // walk. The clamp to 0 matters because a negative total cast to size_t would become a huge
        // number that count cannot reach, so that only an empty page or a failure would end the
        // walk.
        if (!added || count >= static_cast<size_t>(std::max(knownTotal, 0))) {
            if (total) *total = knownTotal;
            return 0;
        }
    }
}

// Shared body of the two calls that ask by id. wantedIds picks the mode: null keeps the plain
// records and does not touch segments, which may then be null; otherwise records are filtered and
// segments are read too. The first failure stops the loop, and what earlier groups appended stays
// in the caller's lists. An empty fileIds sends nothing and returns 0.
int RestFiles::FileGroups(int direction, const std::vector<std::string>& fileIds, int withSegments,
                          const std::vector<std::string>* wantedIds, NRXFileList* files,
                          NRXSegmentList* segments) {
    std::unordered_set<std::string> wanted;
    if (wantedIds) wanted.insert(wantedIds->begin(), wantedIds->end());
    const std::string url = connection_.BaseUrl() + "/norix/api/v1/files_bunch/get";
    for (size_t start = 0; start < fileIds.size(); start += kIdsPerRequest) {
        // 450 ids give the ranges 0 to 200, 200 to 400 and 400 to 450, the end excluded.
        const size_t end = std::min(fileIds.size(), start + kIdsPerRequest);
        const std::vector<std::string> group(fileIds.begin() + start, fileIds.begin() + end);
        std::string body, answer;
        if (!FileIDList2Json(direction, group, withSegments, &body)) return kRestLocalFailure;
        const int rc = connection_.Request(Method::Post, url, &body, &answer);
        if (rc != 0) return rc;
        NRXFileList groupFiles;
        const bool parsed = wantedIds
                                ? ParseJson2FileList_withUploadedSeg(answer, direction, &groupFiles)
                                : ParseJson2FileList(answer, direction, &groupFiles);
        if (!parsed) {
            DestroyFileList(groupFiles);
            return kRestLocalFailure;
        }
        if (!wantedIds) {
            MoveAll(groupFiles, files);
            continue;
        }
        for (NRXFile_t* file : groupFiles) {
            // A record goes either to the caller or to DestroyFile; one that got neither would
            // leak, since groupFiles holds bare pointers.
            if (wanted.count(file->File_ID)) {
                files->push_back(file);
            } else {
                DestroyFile(file);
            }
        }
        NRXSegmentList groupSegments;
        // The same answer is read a second time for its segments, which are not filtered by
        // wanted. The group's files have been handed over by now, so a failure here leaves them in
        // files.
        if (!ParseJson2FilesUploadSegList(answer, &groupSegments)) {
            DestroySegmentList(groupSegments);
            return kRestLocalFailure;
        }
        MoveAll(groupSegments, segments);
    }
    return 0;
}

int RestFiles::GetFileInfos(int direction, const std::vector<std::string>& fileIds,
                            NRXFileList* files) {
    return FileGroups(direction, fileIds, 0, nullptr, files, nullptr);
}

int RestFiles::GetFilesSenderSegList(int direction, const std::vector<std::string>& fileIds,
                                     const std::vector<std::string>& wantedIds, NRXFileList* files,
                                     NRXSegmentList* segments) {
    return FileGroups(direction, fileIds, 1, &wantedIds, files, segments);
}

int RestFiles::GetFileInfo(int direction, const std::string& fileId, NRXFile_t* file) {
    std::string answer;
    const int rc =
        connection_.Request(Method::Get,
                            connection_.BaseUrl() + "/norix/api/v1/files/" + PercentEncode(fileId) +
                                "?with_state=1&with_segs=1&op=" + OpOf(direction),
                            nullptr, &answer);
    if (rc != 0) return rc;
    return ParseJson2FileInfo(answer, direction, file) ? 0 : kRestLocalFailure;
}

int RestFiles::GetFileSenderSegList(int direction, const std::string& fileId,
                                    NRXSegmentList* segments) {
    std::string answer;
    const int rc =
        connection_.Request(Method::Get,
                            connection_.BaseUrl() + "/norix/api/v1/files/" + PercentEncode(fileId) +
                                "?op=" + OpOf(direction) + "&only_seg=1",
                            nullptr, &answer, false, RestConnection::LastError::Left);
    if (rc != 0) return rc;
    return ParseJson2FileUploadSegList(answer, segments) ? 0 : kRestLocalFailure;
}

// The URL does not carry the direction; it goes into FileTransferParam2Json, which writes the
// body.
int RestFiles::CreateTransferSession(int direction, const std::string& fileId,
                                     const NRXTransferParam_t& param,
                                     NRXTransferSession_t* session) {
    std::string body, answer;
    if (!FileTransferParam2Json(direction, param, &body)) return kRestLocalFailure;
    const int rc = connection_.Request(Method::Post, TransferUrl(fileId), &body, &answer);
    if (rc != 0) return rc;
    return ParseJson2TransferSession(answer, session) ? 0 : kRestLocalFailure;
}

// Success means that Request returned 0: the answer is not parsed, so no session comes back.
int RestFiles::TellDownloadComplete(const std::string& fileId, const NRXTransferParam_t& param) {
    std::string body, answer;
    if (!FileTransferParam2Json(NRX_DOWNLOAD, param, &body)) return kRestLocalFailure;
    return connection_.Request(Method::Post, TransferUrl(fileId), &body, &answer, false,
                               RestConnection::LastError::Left, RestConnection::Lane::Aside);
}

std::string RestFiles::TransferUrl(const std::string& fileId) const {
    return connection_.BaseUrl() + "/norix/api/v1/files/" + PercentEncode(fileId) + "/transfer";
}

}  // namespace Norix

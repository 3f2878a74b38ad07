// The REST client's file calls: file records, the sender's segment lists and transfer
// sessions, with the JSON they send and read (RestFileAnswers.cpp). direction 0 is upload,
// 1 download.
//
// Threading: any thread; the calls share nothing but the connection, which locks what it
// keeps. Ownership: the connection is borrowed and outlives this; records and segments
// appended to a caller's list belong to the caller.
#pragma once

#include <string>
#include <vector>

#include "filemem/file_memory.h"
#include "rest/RestConnection.h"
#include "rest/RestRecords.h"

namespace Norix {

class RestFiles {
public:
    explicit RestFiles(RestConnection& connection) : connection_(connection) {}
    RestFiles(const RestFiles&) = delete;
    RestFiles& operator=(const RestFiles&) = delete;

    // One page when pageNumber and pageSize are both non-zero, else every page (200 a page).
    int GetFileInfos(int direction, const std::string& pkgId, int pageNumber, int pageSize,
                     int* total, NRXFileList* files);
    // By id, 200 ids a request.
    int GetFileInfos(int direction, const std::vector<std::string>& fileIds, NRXFileList* files);
    // Fills a record no other thread can see yet.
    int GetFileInfo(int direction, const std::string& fileId, NRXFile_t* file);
    // The offered files among wantedIds, and every segment the sender uploaded of any file.
    int GetFilesSenderSegList(int direction, const std::vector<std::string>& fileIds,
                              const std::vector<std::string>& wantedIds, NRXFileList* files,
                              NRXSegmentList* segments);
    // Asked beside the file's record: its failure is answered, never kept as the last error.
    int GetFileSenderSegList(int direction, const std::string& fileId, NRXSegmentList* segments);
    int CreateTransferSession(int direction, const std::string& fileId,
                              const NRXTransferParam_t& param, NRXTransferSession_t* session);
    // The transfer request that tells the server a download's data is all here (empty
    // segment lists), its answer read only for the result. Sent while the next file's calls
    // begin, it goes on connections of its own, kept between such requests, so that it never
    // holds one of theirs; its failure is not kept as the last error.
    int TellDownloadComplete(const std::string& fileId, const NRXTransferParam_t& param);

    static bool FileIDList2Json(int direction, const std::vector<std::string>& fileIds,
                                int withSegments, std::string* body);
    static bool FileTransferParam2Json(int direction, const NRXTransferParam_t& param,
                                       std::string* body);
    static bool ParseJson2FileList(const std::string& answer, int direction, int* total,
                                   NRXFileList* files);
    static bool ParseJson2FileList(const std::string& answer, int direction, NRXFileList* files);
    static bool ParseJson2FileList_withUploadedSeg(const std::string& answer, int direction,
                                                   NRXFileList* files);
    static bool ParseJson2FileInfo(const std::string& answer, int direction, NRXFile_t* file);
    static bool ParseJson2FilesUploadSegList(const std::string& answer, NRXSegmentList* segments);
    static bool ParseJson2FileUploadSegList(const std::string& answer, NRXSegmentList* segments);
    // An answer without a host names the server's own address.
    bool ParseJson2TransferSession(const std::string& answer, NRXTransferSession_t* session) const;

private:
    using Method = RestConnection::Method;

    std::string TransferUrl(const std::string& fileId) const;
    int FileGroups(int direction, const std::vector<std::string>& fileIds, int withSegments,
                   const std::vector<std::string>* wantedIds, NRXFileList* files,
                   NRXSegmentList* segments);

    RestConnection& connection_;
};

}  // namespace Norix

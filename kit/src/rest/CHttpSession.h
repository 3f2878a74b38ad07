// The transfer server's REST client: one libcurl exchange per request, JSON in and out.
// The session's exchanges share one libcurl connection cache, so a request goes out on a
// kept-alive connection to the server when one is free and costs one round trip.
//
// Every request returns 0, the libcurl result code, the server's "errno", or
// kRestLocalFailure (a body that cannot be built, an answer that is not JSON or cannot be
// read). The HTTP status is never looked at; the answer body decides. Requests may come from
// several threads at once: each exchange has its own libcurl handle, and the session's
// lock guards only the header slots, flags, time-outs, TLS settings and the last error.
// Records appended to a caller's list belong to the caller.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "filemem/file_memory.h"
#include "rest/RestRecords.h"

namespace Norix {

using NRXPackageEventList = std::vector<NRXPackageEvent_t*>;

// A request's result when it failed here rather than at the server or in libcurl.
constexpr int kRestLocalFailure = 1;
// A request's result when it was cancelled: neither a libcurl code nor a server's errno.
constexpr int kRestCancelled = -1;
// The whole time the request that ends a session on the server may take.
constexpr int kSessionEndSeconds = 1;

// text with every byte but A-Z a-z 0-9 - . _ ~ written as %XX, for ids in paths and queries.
std::string PercentEncode(const std::string& text);
// The kit's code for a server request that failed with rc: NRX_E_CANCELLED for a cancelled
// one, NRX_E_SERVER_BASE + rc for any other.
int ServerFailure(int rc);
// "upload" for direction 0, "download" for 1, null for any other.
const char* DirectionText(int direction);

class CHttpSession {
public:
    virtual ~CHttpSession();
    CHttpSession(const CHttpSession&) = delete;
    CHttpSession& operator=(const CHttpSession&) = delete;

    // Time-outs in seconds for connecting and for the whole exchange (12 and 12 at first).
    void SetCgiConfig(int connectSeconds, int requestSeconds);
    // Server certificate and host name are verified against the system CAs unless
    // verification is switched off; a CA file replaces the system CAs.
    void SetTlsVerify(bool verify);
    void SetTlsCaFile(const std::string& path);
    // How long a looked-up server name is kept for later requests (60 s at first).
    void SetNameCacheSeconds(int seconds);
    int GetLastError();
    // Requests in flight, and any made later, end at once with kRestCancelled while
    // *cancelled is not 0 (the handle's flag, which outlives the session) or once
    // CancelRequests was called; the request that ends the session still goes out.
    void SetCancelFlag(const std::atomic<int>* cancelled);
    void CancelRequests();
    bool Cancelled() const;
    // Written only by the activation requests, before other threads use the session.
    const NRXUserSession_t& GetCurrentUserSession() const { return userSession_; }
    // The server never tells its version: always 0, text untouched.
    int GetServerVersion(std::string* version);
    const std::string& BaseUrl() const { return baseUrl_; }

    // Transport: 0 or the libcurl result; the answer text is handed back in every case.
    int Post(const std::string& url, const std::string& body, std::string* answer);
    // A Post allowed twice the request time-out.
    int PostKeepAlive(const std::string& url, const std::string& body, std::string* answer);
    int Put(const std::string& url, const std::string& body, std::string* answer);
    int Delete(const std::string& url, std::string* answer);
    int Get(const std::string& url, std::string* answer);
    static size_t write_callback(char* data, size_t size, size_t count, void* answer);

    // The result rule: kRestLocalFailure for an answer that is not JSON; else the member
    // "errno" (kept as the last error, 0 too); 0 without it.
    int ParseJson2Error(const std::string& answer);
    // The same rule, keeping nothing.
    static int AnswerError(const std::string& answer, bool* named);

    // User session. Logout and CloseActiveApp end it: they are never cancelled and take
    // kSessionEndSeconds at most.
    int Login(const NRXAccountEntity_t& account);
    int Logout();
    // Refused with kRestLocalFailure, nothing sent, when the token holds a control character.
    int ActiveApp(const NRXAppSession_t& app);
    int GetCurrentUserInfo(NRXUserSession_t* user);
    int CloseActiveApp();
    int KeepAlive(NRXPackageEventList* events);
    static bool AccountEntity2Json(const NRXAccountEntity_t& account, std::string* body);
    static bool AppSession2Json(const NRXAppSession_t& app, std::string* body);
    static bool ParseJson2UsrSession(const std::string& answer, NRXUserSession_t* user);
    static bool ParseJson2PkgEventList(const std::string& answer, NRXPackageEventList* events);

    // Packages (CHttpSessionPackages.cpp). A create answer without a package is a failure.
    int CreatePKG(const NRXPKGEntity_t& pkg, NRXPackageStat_t* stat);
    int CreatePKGV3(const NRXPKGV3Entity_t& pkg, NRXPackageStat_t* stat);
    int CreatePKG2(const std::string& projectId, const std::vector<std::string>& remotePaths,
                   NRXPackageStat_t* stat);
    int AddFile2PKG(const std::string& pkgId, const NRXFileEntityList& files);
    int DeletePKG(const std::string& pkgId);
    // operation 0 upload, 1 download; a deleted package is a failure.
    int GetPackageInfo(int operation, const std::string& pkgId, NRXPackageStat_t* stat);
    int GetProjectInfo(const std::string& projectId, NRXProjectStat_t* project);
    int GetCurrentUsrPermition(const std::string& projectId, UserPermission_t* permission);
    static bool PkgEntity2Json(const NRXPKGEntity_t& pkg, std::string* body);
    static bool PkgV3Entity2Json(const NRXPKGV3Entity_t& pkg, std::string* body);
    static bool PkgDownload2Json(const std::string& projectId,
                                 const std::vector<std::string>& remotePaths, std::string* body);
    static bool FileEntityList2Json(const NRXFileEntityList& files, std::string* body);
    bool ParseJson2NewPkgInfo(const std::string& answer, NRXPackageStat_t* stat) const;
    bool ParseJson2PkgInfo(const std::string& answer, int operation, NRXPackageStat_t* stat) const;
    static bool ParseJson2ProjectInfo(const std::string& answer, NRXProjectStat_t* project);
    static bool ParseJson2UsrPerssion(const std::string& answer, UserPermission_t* permission);

    // Files and transfer sessions (CHttpSessionFiles.cpp); direction 0 upload, 1 download.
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
    bool ParseJson2TransferSession(const std::string& answer, NRXTransferSession_t* session) const;

protected:
    // scheme is "http" or "https"; the base URL is scheme://host:port.
    CHttpSession(const char* scheme, std::string host, std::string address, int port);

private:
    enum class Method { Post, PostKeepAlive, PostSessionEnd, Put, Delete, Get };
    // Whether a request's failure becomes the session's last error. A request made beside
    // another (the sender's segment list while the file's record loads) leaves it alone, so
    // that the last error stays the one of the request whose caller reads it.
    enum class LastError { Kept, Left };
    // Connections, host names and TLS sessions kept between exchanges; libcurl takes
    // locks[kind] around each use, from any thread. A null share: every exchange opens its own.
    struct KeptConnections {
        CURLSH* share = nullptr;
        std::mutex locks[CURL_LOCK_DATA_LAST];
    };
    // Which kept connections an exchange uses: those of the calls, or those of requests no
    // caller waits on (TellDownloadComplete).
    enum class Lane { Calls, Aside };
    static void KeepConnections(KeptConnections* kept);
    std::string TransferUrl(const std::string& fileId) const;
    int Exchange(Method method, const std::string& url, const std::string* body,
                 std::string* answer, LastError keep = LastError::Kept, Lane lane = Lane::Calls);
    // The result rule on an answer; a refusal is logged at ERROR unless quiet.
    int CheckAnswer(const std::string& url, const std::string& answer, bool quiet = false,
                    LastError keep = LastError::Kept);
    // Exchange, then CheckAnswer.
    int Request(Method method, const std::string& url, const std::string* body, std::string* answer,
                bool quiet = false, LastError keep = LastError::Kept, Lane lane = Lane::Calls);
    void SetLanguageSlots(int language, int timeZone);
    template <typename Entity>
    int CreatePackage(const Entity& pkg, bool (*writer)(const Entity&, std::string*),
                      NRXPackageStat_t* stat);
    bool ParsePackage(const std::string& answer, bool created, int operation,
                      NRXPackageStat_t* stat) const;
    int FileGroups(int direction, const std::vector<std::string>& fileIds, int withSegments,
                   const std::vector<std::string>* wantedIds, NRXFileList* files,
                   NRXSegmentList* segments);

    const std::string host_;
    const std::string address_;  // resolved IPv4; the transfer host when an answer has none
    const int port_;
    const std::string baseUrl_;

    const std::atomic<int>* handleCancelled_ = nullptr;
    std::atomic<bool> cancelled_{false};

    KeptConnections calls_, aside_;

    std::mutex lock_;  // guards everything below but the user session
    int connectTimeout_ = 12;
    int requestTimeout_ = 12;
    int lastError_ = 0;
    bool authHeaders_ = false;      // all four header slots go out
    bool languageHeaders_ = false;  // slots 2 and 3 go out
    std::string headerSlots_[4];    // auth type, token, language, time zone
    bool tlsVerify_ = true;
    std::string tlsCaFile_;
    long nameCacheSeconds_ = 60;

    NRXUserSession_t userSession_;
};

// Plain HTTP to http://host:port.
class CHttpSessionConnect : public CHttpSession {
public:
    CHttpSessionConnect(std::string host, std::string address, int port)
        : CHttpSession("http", std::move(host), std::move(address), port) {}
};

// HTTPS to https://host:port.
class CHttpsSessionConnect : public CHttpSession {
public:
    CHttpsSessionConnect(std::string host, std::string address, int port)
        : CHttpSession("https", std::move(host), std::move(address), port) {}
};

}  // namespace Norix

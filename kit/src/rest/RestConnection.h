// The REST client's connection to the transfer server: one libcurl exchange per request,
// its settings, the headers every request carries, and the result rule on the answer.
//
// Threading: requests may come from several threads at once. Each exchange has its own
// libcurl handle; the kept connections lock themselves; lock_
// guards the header slots, flags, time-outs, TLS settings and the last error. The cancel
// flags are atomics. Ownership: the connection owns its kept connections and closes them
// when destroyed, after every exchange has returned; a caller owns the answer it passes in.
//
// Every request returns 0, the libcurl result code, the server's "errno", or
// kRestLocalFailure (a body that cannot be built, an answer that is not JSON or cannot be
// read). The HTTP status is never looked at; the answer body decides.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "rest/KeptConnections.h"

namespace Norix {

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

class RestConnection {
public:
    // scheme is "http" or "https"; the base URL is scheme://host:port.
    RestConnection(const char* scheme, std::string host, std::string address, int port);
    virtual ~RestConnection();
    RestConnection(const RestConnection&) = delete;
    RestConnection& operator=(const RestConnection&) = delete;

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
    // *cancelled is not 0 (the handle's flag, which outlives the connection) or once
    // CancelRequests was called; the request that ends the session still goes out.
    void SetCancelFlag(const std::atomic<int>* cancelled);
    void CancelRequests();
    bool Cancelled() const;
    // The server never tells its version: always 0, text untouched.
    int GetServerVersion(std::string* version);
    const std::string& BaseUrl() const { return baseUrl_; }
    // The server's resolved IPv4 address: the transfer host when an answer names none.
    const std::string& Address() const { return address_; }

    // The headers sent beside the fixed content type. Language and time zone go out once
    // set; the token and its type go out with them once set, until dropped.
    void SetLanguageHeaders(std::string language, std::string timeZone);
    void SetTokenHeaders(std::string authType, std::string token, std::string language,
                         std::string timeZone);
    void DropTokenHeaders(bool languageToo);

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

    // PostSessionEnd is never cancelled and takes kSessionEndSeconds at most.
    enum class Method { Post, PostKeepAlive, PostSessionEnd, Put, Delete, Get };
    // Whether a request's failure becomes the last error. A request made beside another
    // (the sender's segment list while the file's record loads) leaves it alone, so that
    // the last error stays the one of the request whose caller reads it.
    enum class LastError { Kept, Left };
    // Which kept connections an exchange uses: those of the calls, or those of requests no
    // caller waits on (a download's completion), so that these never hold one of theirs.
    enum class Lane { Calls, Aside };
    int Exchange(Method method, const std::string& url, const std::string* body,
                 std::string* answer, LastError keep = LastError::Kept, Lane lane = Lane::Calls);
    // The result rule on an answer; a refusal is logged at ERROR unless quiet.
    int CheckAnswer(const std::string& url, const std::string& answer, bool quiet = false,
                    LastError keep = LastError::Kept);
    // Exchange, then CheckAnswer.
    int Request(Method method, const std::string& url, const std::string* body, std::string* answer,
                bool quiet = false, LastError keep = LastError::Kept, Lane lane = Lane::Calls);

private:
    const std::string host_;
    const std::string address_;
    const int port_;
    const std::string baseUrl_;

    const std::atomic<int>* handleCancelled_ = nullptr;
    std::atomic<bool> cancelled_{false};

    KeptConnections calls_, aside_;  // Lane::Calls, Lane::Aside

    std::mutex lock_;  // guards everything below
    int connectTimeout_ = 12;
    int requestTimeout_ = 12;
    int lastError_ = 0;
    bool authHeaders_ = false;      // all four header slots go out
    bool languageHeaders_ = false;  // slots 2 and 3 go out
    std::string headerSlots_[4];    // auth type, token, language, time zone
    bool tlsVerify_ = true;
    std::string tlsCaFile_;
    long nameCacheSeconds_ = 60;
};

}  // namespace Norix

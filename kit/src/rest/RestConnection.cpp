// Construction, settings, the libcurl exchange and the result rule of the REST client.
#include "rest/RestConnection.h"

#include <curl/curl.h>

#include <algorithm>

#include "CDataStruct.h"
#include "base/KitLog.h"
#include "rest/RestJson.h"

namespace Norix {
namespace {

// Lets unique_ptr release the handle on each early return of Exchange.
struct CurlEasyDelete {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDelete {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Indexed by the value of RestConnection::Method, so the words must stay in the order of that
// enum: three kinds of POST, then PUT, DELETE and GET.
const char* MethodWord(int method) {
    static const char* const kWords[] = {"POST", "POST", "POST", "PUT", "DELETE", "GET"};
    return kWords[method];
}

// How often a request in flight looks whether it was cancelled.
constexpr int kCancelCheckMs = 50;

struct CurlMultiDelete {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the exchange as curl_easy_perform does, but gives up within kCancelCheckMs once
// cancelled() holds, whatever the server does: the libcurl result, or kRestCancelled.
template <typename Cancelled>
int PerformUnlessCancelled(CURL* c, Cancelled cancelled) {
    std::unique_ptr<CURLM, CurlMultiDelete> multi(curl_multi_init());
    // The easy handle stays the caller's. It is only lent to the multi handle and must be taken
    // out again before either is cleaned up.
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    int result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        // Looked at before the cancel check, so an exchange that has already finished reports its
        // real result even if a cancel arrives in the same round.
        if (running == 0) {
            int left = 0;
            const CURLMsg* done = curl_multi_info_read(multi.get(), &left);
            // The transfer's own result comes only through this message; curl_multi_perform
            // reports just the state of the multi handle.
            result = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
            break;
        }
        if (cancelled()) {
            result = kRestCancelled;
            break;
        }
        // Wakes early on socket activity, so the 50 ms bound only the wait between two cancel
        // checks and do not slow a busy transfer.
        curl_multi_poll(multi.get(), nullptr, 0, kCancelCheckMs, nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

}  // namespace

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: a negative char shifted right would index before kHex. A slash,
    // 0x2F, gives the digits 2 and 15 and becomes %2F; a two-byte UTF-8 letter becomes two such
    // groups.
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Meant for failures only: an rc of 0 would come out as NRX_E_SERVER_BASE itself, not as success.
int ServerFailure(int rc) {
    return rc == kRestCancelled ? NRX_E_CANCELLED : NRX_E_SERVER_BASE + rc;
}

const char* DirectionText(int direction) {
    return direction == NRX_UPLOAD ? "upload" : direction == NRX_DOWNLOAD ? "download" : nullptr;
}

// baseUrl_ is built from the members host_ and port_, because the host parameter has been moved
// from by then. This relies on both being declared before baseUrl_ in the class.
RestConnection::RestConnection(const char* scheme, std::string host, std::string address, int port)
    : host_(std::move(host)),
      address_(std::move(address)),
      port_(port),
      baseUrl_(std::string(scheme) + "://" + host_ + ":" + std::to_string(port_)) {}

// Every exchange has returned: the kept connections close as the members go.
RestConnection::~RestConnection() = default;

// Exchange copies the time-outs into its handle under lock_, so a change reaches later requests
// and leaves running ones as they are.
void RestConnection::SetCgiConfig(int connectSeconds, int requestSeconds) {
    std::lock_guard<std::mutex> lock(lock_);
    connectTimeout_ = connectSeconds;
    requestTimeout_ = requestSeconds;
}

void RestConnection::SetTlsVerify(bool verify) {
    std::lock_guard<std::mutex> lock(lock_);
    tlsVerify_ = verify;
}

// An empty path leaves CURLOPT_CAINFO unset, so libcurl keeps its default CAs.
void RestConnection::SetTlsCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(lock_);
    tlsCaFile_ = path;
}

void RestConnection::SetNameCacheSeconds(int seconds) {
    std::lock_guard<std::mutex> lock(lock_);
    nameCacheSeconds_ = seconds;
}

// Keeps the pointer, not the value, and takes no lock: set it before other threads make requests.
// With null only CancelRequests can cancel.
void RestConnection::SetCancelFlag(const std::atomic<int>* cancelled) {
    handleCancelled_ = cancelled;
}

// Nothing in this class sets the flag back, so the cancel is final for this connection, whereas
// the handle's flag may return to 0.
void RestConnection::CancelRequests() {
    cancelled_.store(true);
}

bool RestConnection::Cancelled() const {
    return cancelled_.load() || (handleCancelled_ && handleCancelled_->load() != 0);
}

// Success in transport does not reset this value. Only an answer whose "errno" is 0 does, so read
// it right after a request that failed.
int RestConnection::GetLastError() {
    std::lock_guard<std::mutex> lock(lock_);
    return lastError_;
}

int RestConnection::GetServerVersion(std::string*) {
    return 0;
}

// Each slot holds a whole header line, name included, since Exchange passes it to libcurl
// unchanged.
void RestConnection::SetLanguageHeaders(std::string language, std::string timeZone) {
    std::lock_guard<std::mutex> lock(lock_);
    headerSlots_[2] = std::move(language);
    headerSlots_[3] = std::move(timeZone);
    languageHeaders_ = true;
}

// Overwrites the language slots too but leaves languageHeaders_ alone. After
// DropTokenHeaders(false) they therefore still go out only if SetLanguageHeaders was called at
// some time.
void RestConnection::SetTokenHeaders(std::string authType, std::string token, std::string language,
                                     std::string timeZone) {
    std::lock_guard<std::mutex> lock(lock_);
    headerSlots_[0] = std::move(authType);
    headerSlots_[1] = std::move(token);
    headerSlots_[2] = std::move(language);
    headerSlots_[3] = std::move(timeZone);
    authHeaders_ = true;
}

void RestConnection::DropTokenHeaders(bool languageToo) {
    std::lock_guard<std::mutex> lock(lock_);
    authHeaders_ = false;
    if (languageToo) languageHeaders_ = false;
}

// libcurl may call this several times for one answer, hence the append. Returning anything but the
// full byte count would make it abort the transfer with a write error.
size_t RestConnection::write_callback(char* data, size_t size, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(data, size * count);
    return size * count;
}

// Runs one request on a fresh handle: checks for cancellation, copies the shared settings under
// lock_, then transfers without the lock. The return value covers transport only; CheckAnswer
// judges the text. When it fails before the transfer starts, answer is empty.
int RestConnection::Exchange(Method method, const std::string& url, const std::string* body,
                             std::string* answer, LastError keep, Lane lane) {
    answer->clear();
    const bool endsSession = method == Method::PostSessionEnd;
    if (!endsSession && Cancelled()) {
        if (keep == LastError::Kept) {
            std::lock_guard<std::mutex> lock(lock_);
            lastError_ = kRestCancelled;
        }
        return kRestCancelled;
    }
    std::unique_ptr<CURL, CurlEasyDelete> curl(curl_easy_init());
    std::unique_ptr<curl_slist, CurlListDelete> headers(
        curl_slist_append(nullptr, "Content-Type:application/json"));
    CURL* c = curl.get();
    {
        // Held only while settings are read. Keeping it during the transfer would make other
        // requests and the setters wait for the server.
        std::lock_guard<std::mutex> lock(lock_);
        bool made = c && headers;
        // The start slot picks the headers: 0 sends all four, 2 only language and time zone, and 4
        // skips the loop.
        const int first = authHeaders_ ? 0 : languageHeaders_ ? 2 : 4;
        for (int slot = first; made && slot < 4; ++slot) {
            // An empty slot (a language without a name) sends no header.
            if (!headerSlots_[slot].empty())
                made = curl_slist_append(headers.get(), headerSlots_[slot].c_str()) != nullptr;
        }
        if (!made) {
            if (keep == LastError::Kept) lastError_ = CURLE_OUT_OF_MEMORY;
            return CURLE_OUT_OF_MEMORY;
        }
        // With the initial 12 s a keep-alive gets 24 s, while a session end is cut to 1 s for both
        // connecting and the whole exchange.
        long timeout = method == Method::PostKeepAlive ? 2L * requestTimeout_ : requestTimeout_;
        long connectTimeout = connectTimeout_;
        if (endsSession) {
            timeout = std::min<long>(timeout, kSessionEndSeconds);
            connectTimeout = std::min<long>(connectTimeout, kSessionEndSeconds);
        }
        // libcurl does not copy this list, so headers must live until the transfer has returned.
        // The CA path and URL strings, by contrast, are copied.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tlsVerify_ ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tlsVerify_ ? 2L : 0L);
        if (!tlsCaFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tlsCaFile_.c_str());
        // Time-outs run on worker threads; signals would hit the wrong thread.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
        curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, nameCacheSeconds_);
    }
    // A request given up (cancelled, timed out) leaves its name lookup to end on its own
    // instead of waiting for it: a resolver that answers nothing would hold the caller for
    // the system's own time-outs, 10 s and more.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);

    // Each lane has its own share, so the two never use each other's connections. The share also
    // outlives the handle and the multi handle, which is what lets a later request reuse a
    // connection.
    CURLSH* share = (lane == Lane::Aside ? aside_ : calls_).Share();
    if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &RestConnection::write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Replaces only the word in the request line. A PUT is thus sent through the POSTFIELDS path
    // below, with its word changed here.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, MethodWord(static_cast<int>(method)));
    if (method == Method::Post || method == Method::PostKeepAlive || endsSession) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (method == Method::Get) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // The body is not copied either; the caller's string must stay unchanged until Exchange
    // returns. The explicit size makes libcurl send the whole string, even past a zero byte.
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    }

    NRXLOG_DEBUG("request:%s", url.c_str());
    if (body) NRXLOG_DEBUG("dataField:%s", RedactSecrets(*body).c_str());
    // The session end usually matters just when requests are being cancelled, so it goes through
    // the plain call, which never asks Cancelled().
    const int rc = endsSession ? curl_easy_perform(c)
                               : PerformUnlessCancelled(c, [this] { return Cancelled(); });
    const bool isPost = method == Method::Post || method == Method::PostKeepAlive || endsSession;
    if (isPost) {
        NRXLOG_DEBUG("CURLcode:%d response:%s", rc, RedactSecrets(*answer).c_str());
    } else {
        NRXLOG_DEBUG("response:%s", RedactSecrets(*answer).c_str());
    }
    // A cancel is recorded here as -1 like any libcurl failure; a success leaves the older error
    // standing.
    if (rc != 0 && keep == LastError::Kept) {
        std::lock_guard<std::mutex> lock(lock_);
        lastError_ = rc;
    }
    return rc;
}

int RestConnection::Post(const std::string& url, const std::string& body, std::string* answer) {
    return Exchange(Method::Post, url, &body, answer);
}

int RestConnection::PostKeepAlive(const std::string& url, const std::string& body,
                                  std::string* answer) {
    return Exchange(Method::PostKeepAlive, url, &body, answer);
}

int RestConnection::Put(const std::string& url, const std::string& body, std::string* answer) {
    return Exchange(Method::Put, url, &body, answer);
}

int RestConnection::Delete(const std::string& url, std::string* answer) {
    return Exchange(Method::Delete, url, nullptr, answer);
}

int RestConnection::Get(const std::string& url, std::string* answer) {
    return Exchange(Method::Get, url, nullptr, answer);
}

// named separates an answer that says "errno": 0 from one without the member, as both return 0.
int RestConnection::AnswerError(const std::string& answer, bool* named) {
    *named = false;
    JsonPtr root = ParseJson(answer);
    if (!root) return kRestLocalFailure;
    const cJSON* code = Member(root.get(), "errno");
    if (!code) return 0;
    *named = true;
    return IntOf(code);
}

// Takes lock_ itself, so it must not be called with the lock held. Text that is not JSON returns
// kRestLocalFailure but leaves the last error unchanged, since no code was named.
int RestConnection::ParseJson2Error(const std::string& answer) {
    bool named = false;
    const int rc = AnswerError(answer, &named);
    if (named) {
        std::lock_guard<std::mutex> lock(lock_);
        lastError_ = rc;
    }
    return rc;
}

// keep chooses between the two forms of the rule: with LastError::Left the static one runs and the
// shared last error is not touched.
int RestConnection::CheckAnswer(const std::string& url, const std::string& answer, bool quiet,
                                LastError keep) {
    bool named = false;
    const int rc = keep == LastError::Kept ? ParseJson2Error(answer) : AnswerError(answer, &named);
    if (rc != 0 && !quiet) {
        NRXLOG_ERROR("request: %s", url.c_str());
        NRXLOG_ERROR("response: %s", RedactSecrets(answer).c_str());
    }
    return rc;
}

// A transport failure returns at once, and its partial answer is not parsed. Callers can't tell
// from the number alone whether libcurl or the server produced it.
int RestConnection::Request(Method method, const std::string& url, const std::string* body,
                            std::string* answer, bool quiet, LastError keep, Lane lane) {
    const int rc = Exchange(method, url, body, answer, keep, lane);
    return rc != 0 ? rc : CheckAnswer(url, *answer, quiet, keep);
}

}  // namespace Norix

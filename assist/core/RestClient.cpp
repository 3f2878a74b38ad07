#include "core/RestClient.h"

#include "core/RestJson.h"

#include <QDebug>

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

namespace {

constexpr long kTimeoutSeconds = 12;

std::atomic<bool> g_cancelled{false};

// The requests in flight, each on a multi handle of its own that the cancel wakes: libcurl
// asks a progress callback only about once a second while no byte moves, which held the
// program's exit that long on a silent server.
std::mutex g_flightMutex;
std::set<CURLM*> g_inFlight;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs `c` as curl_easy_perform would, but ends it with CURLE_ABORTED_BY_CALLBACK as soon as
// requests are cancelled.
CURLcode PerformUnlessCancelled(CURL* c) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    {
        std::lock_guard<std::mutex> lock(g_flightMutex);
        g_inFlight.insert(multi.get());
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        // Looked at after the registration: a cancel from then on also wakes the poll.
        if (g_cancelled.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int left = 0;
            const CURLMsg* done = curl_multi_info_read(multi.get(), &left);
            result = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
            break;
        }
        // libcurl shortens the wait to its own next time-out.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(g_flightMutex);
        g_inFlight.erase(multi.get());
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

enum class Method { kGet, kPost, kDelete };

const char* MethodName(Method method) {
    switch (method) {
        case Method::kPost:
            return "POST";
        case Method::kDelete:
            return "DELETE";
        case Method::kGet:
        default:
            return "GET";
    }
}

const char* LanguageTag(int32_t language) {
    switch (language) {
        case 0:
            return "en";
        case 1:
            return "zh-cn";
        case 2:
            return "zh-tw";
        default:
            return nullptr;
    }
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Connections, host names and TLS sessions kept between requests of any thread. Made once
// and never freed: a request may still be running on another thread when the process ends.
CURLSH* SharedConnections() {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    static CURLSH* const share = [] {
        CURLSH* made = curl_share_init();
        if (!made) return made;  // every request then opens its own connection
        curl_share_setopt(
            made, CURLSHOPT_LOCKFUNC,
            +[](CURL*, curl_lock_data kind, curl_lock_access, void*) { locks[kind].lock(); });
        curl_share_setopt(
            made, CURLSHOPT_UNLOCKFUNC,
            +[](CURL*, curl_lock_data kind, void*) { locks[kind].unlock(); });
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return made;
    }();
    return share;
}

// The request path of an id: percent-encoded, so an id can never add path parts or a query.
std::string Escaped(CURL* curl, const std::string& id) {
    char* escaped = curl_easy_escape(curl, id.c_str(), static_cast<int>(id.size()));
    if (!escaped) return {};
    std::string text(escaped);
    curl_free(escaped);
    return text;
}

std::string BaseAddress(const RestServer& server) {
    return std::string(server.protocol == 1 ? "https://" : "http://") + server.host + ":" +
           std::to_string(server.port);
}

const char* OpQuery(NRXDirection direction) {
    return direction == NRX_UPLOAD ? "upload" : "download";
}

// One request: the URL is built by `makeUrl` from the base address and a handle that can
// escape ids; the reply text is kept whatever the outcome.
struct Exchange {
    std::string url;
    std::string body;
    std::string reply;
};

template <typename MakeUrl>
int Perform(const RestServer& server, const AppSession& session, Method method, Exchange& exchange,
            MakeUrl makeUrl) {
    if (g_cancelled.load()) return CURLE_ABORTED_BY_CALLBACK;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return CURLE_FAILED_INIT;
    exchange.url = makeUrl(curl.get(), BaseAddress(server));

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    add("Content-Type:application/json");
    add("x-us-authtype:1");
    add("x-us-token:" + session.token);
    if (const char* tag = LanguageTag(session.language)) {
        add(std::string("accept-language:") + tag);
    }
    add("time-zone:" + std::to_string(static_cast<int32_t>(session.time_zone)));
    std::unique_ptr<curl_slist, HeaderDeleter> headers(list);

    CURL* c = curl.get();
    const bool verify = session.tls_verify != 0;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!session.tls_ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, session.tls_ca_file.c_str());
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (CURLSH* share = SharedConnections()) curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    // A request given up (cancelled, timed out) leaves its name lookup to end on its own:
    // waiting for a resolver that answers nothing would hold the exit 10 s and more.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange.reply);
    curl_easy_setopt(c, CURLOPT_URL, exchange.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, MethodName(method));
    if (method == Method::kGet) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(exchange.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, exchange.body.c_str());
    }
    return static_cast<int>(PerformUnlessCancelled(c));
}

// The body carries the app key and the user's token: only its size is printed.
void PrintFailure(const Exchange& exchange, bool withBody) {
    std::printf("request:%s", exchange.url.c_str());
    if (withBody) std::printf("dataField:%zu bytes", exchange.body.size());
    std::printf("response:%s", exchange.reply.c_str());
    std::fflush(stdout);
}

// The common ending of the four queries: the exchange's code, then the reply's "errno",
// then the parser's verdict.
template <typename Parser>
int QueryOutcome(int code, const Exchange& exchange, bool withBody, Parser parse) {
    if (code != 0) {
        PrintFailure(exchange, withBody);
        return code;
    }
    if (int serverErrno = ParseJson2Error(exchange.reply)) {
        PrintFailure(exchange, withBody);
        return serverErrno;
    }
    if (int failure = parse()) {
        PrintFailure(exchange, withBody);
        return failure;
    }
    return 0;
}

}  // namespace

size_t write_callback(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

void CancelRestRequests(bool cancelled) {
    g_cancelled.store(cancelled);
    if (!cancelled) return;
    std::lock_guard<std::mutex> lock(g_flightMutex);
    for (CURLM* multi : g_inFlight) curl_multi_wakeup(multi);
}

int Active(const RestServer& server, const AppSession& session) {
    Exchange exchange;
    if (!AppSession2Json(session, exchange.body)) return 1;
    int code =
        Perform(server, session, Method::kPost, exchange,
                [](CURL*, const std::string& base) { return base + "/norix/api/v1/active_app"; });
    // A registration the server refuses is a failure, whatever the transport says.
    return QueryOutcome(code, exchange, true, [] { return 0; });
}

int ResetDownloadPKG(const RestServer& server, const AppSession& session,
                     const std::string& packageId) {
    Exchange exchange;
    if (!DownloadOperation2Json(exchange.body)) return 1;
    int code =
        Perform(server, session, Method::kPost, exchange, [&](CURL* curl, const std::string& base) {
            return base + "/norix/api/v1/packages/" + Escaped(curl, packageId) + "/transfer";
        });
    if (code != 0) PrintFailure(exchange, true);
    return code;
}

int GetPackageInfo(const RestServer& server, const AppSession& session, NRXDirection direction,
                   const std::string& packageId, PackageStat_t* package) {
    Exchange exchange;
    int code =
        Perform(server, session, Method::kGet, exchange, [&](CURL* curl, const std::string& base) {
            return base + "/norix/api/v1/packages/" + Escaped(curl, packageId) +
                   "?op=" + OpQuery(direction);
        });
    return QueryOutcome(code, exchange, false, [&] {
        qDebug() << "request" << QString::fromStdString(exchange.url);
        int32_t deleted = 0;
        if (ParseJson2PkgInfo(exchange.reply, &deleted, package)) return 0;
        return deleted == -1 ? 171 : 1;
    });
}

int GetFileInfo(const RestServer& server, const AppSession& session, NRXDirection direction,
                const std::string& fileId, FileStat_t* file) {
    Exchange exchange;
    int code =
        Perform(server, session, Method::kGet, exchange, [&](CURL* curl, const std::string& base) {
            return base + "/norix/api/v1/files/" + Escaped(curl, fileId) +
                   "?op=" + OpQuery(direction);
        });
    return QueryOutcome(code, exchange, false,
                        [&] { return ParseJson2FileInfo(exchange.reply, file) ? 0 : 1; });
}

int GetPackageFileInfos(const RestServer& server, const AppSession& session, NRXDirection direction,
                        const std::string& packageId, int pageNum, int pageSize, int32_t* total,
                        QList<FileStat_t>& files) {
    Exchange exchange;
    int code =
        Perform(server, session, Method::kGet, exchange, [&](CURL* curl, const std::string& base) {
            return base + "/norix/api/v1/packages/" + Escaped(curl, packageId) +
                   "/files?op=" + OpQuery(direction) + "&page_size=" + std::to_string(pageSize) +
                   "&page_num=" + std::to_string(pageNum);
        });
    return QueryOutcome(code, exchange, false, [&] {
        return ParseJson2FileList_with_totalNum(exchange.reply, total, files) ? 0 : 1;
    });
}

int GetFileInfos(const RestServer& server, const AppSession& session, NRXDirection direction,
                 const std::vector<std::string>& fileIds, QList<FileStat_t>& files) {
    Exchange exchange;
    if (!FileIDList2Json(direction, fileIds, 0, exchange.body)) return 1;
    int code = Perform(
        server, session, Method::kPost, exchange,
        [](CURL*, const std::string& base) { return base + "/norix/api/v1/files_bunch/get"; });
    return QueryOutcome(code, exchange, true,
                        [&] { return ParseJson2FileList(exchange.reply, files) ? 0 : 1; });
}

int ReportTransferInterrupt(const RestServer& server, const AppSession& session,
                            const std::string& packageId, const std::string& operation,
                            int32_t errorNumber) {
    Exchange exchange;
    if (!TransferInterrupt2Json(packageId, operation, errorNumber, exchange.body)) return 1;
    int code = Perform(
        server, session, Method::kPost, exchange,
        [](CURL*, const std::string& base) { return base + "/norix/api/v1/transfer_error"; });
    std::fflush(stdout);
    return code;
}

int DeletePkgs(const RestServer& server, const AppSession& session,
               const std::vector<std::string>& packageIds) {
    Exchange exchange;
    if (!DeletePkgID2Json(packageIds, exchange.body)) return 1;
    return Perform(server, session, Method::kDelete, exchange,
                   [](CURL*, const std::string& base) { return base + "/norix/api/v1/packages"; });
}

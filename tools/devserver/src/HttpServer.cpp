/*
 * Runs an HTTP or HTTPS listener on libmicrohttpd and turns its repeated callbacks into one
 * handler call per request. OnUri creates an Exchange when the request line arrives, OnAccess
 * passes it to OnRequest for the headers, each piece of the body and the final answer, and
 * OnCompleted frees it. The Exchange is the only state carried between those calls, so requests on
 * different threads share just the handler and the configuration.
 */
#include "HttpServer.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <stdexcept>

namespace devserver {

// One request in flight; made when its request line arrives, freed when it completes.
struct HttpServer::Exchange {
    HttpRequest request;
    // Tells the first access callback, which brings only the headers, from the later ones.
    bool started = false;
};

std::string HttpRequest::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    }
    return std::string();
}

const std::string* HttpRequest::Query(const std::string& name) const {
    auto found = query.find(name);
    return found == query.end() ? nullptr : &found->second;
}

namespace {

// The returned pointer becomes the request's context, which the later callbacks receive. This is
// also the place where the target is still undecoded, with its query.
void* OnUri(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new HttpServer::Exchange;
    exchange->request.target = uri ? uri : "";
    return exchange;
}

// Called however the request ended, so an aborted one is freed too.
void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<HttpServer::Exchange*>(*context);
    *context = nullptr;
}

MHD_Result OnAccess(void* self, MHD_Connection* connection, const char* url, const char* method,
                    const char*, const char* uploadData, size_t* uploadSize, void** context) {
    auto* exchange = static_cast<HttpServer::Exchange*>(*context);
    bool ok = static_cast<HttpServer*>(self)->OnRequest(connection, url, method, uploadData,
                                                        uploadSize, exchange);
    // MHD_NO makes the library close the connection without an answer.
    return ok ? MHD_YES : MHD_NO;
}

// Repeated headers are all kept, in order; Header returns the first.
MHD_Result CollectHeader(void* target, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(target);
    headers->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// Returns 0 when the address is unavailable or is neither IPv4 nor IPv6. The port is stored in
// network byte order, hence ntohs.
int ClientPort(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return 0;
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

MHD_Result CollectQuery(void* target, MHD_ValueKind, const char* key, const char* value) {
    auto* query = static_cast<std::map<std::string, std::string>*>(target);
    // emplace keeps the first value of a repeated parameter: "a=1&a=2" yields "1". A parameter
    // without a value is stored as empty text, so Query can tell it from an absent one.
    if (key) query->emplace(key, value ? value : "");
    return MHD_YES;
}

}  // namespace

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    Stop();
}

// Resolves the host, assembles the daemon's options and starts it. The configuration is copied
// first because the TLS options point into its strings and OnRequest reads the body limit from it.
void HttpServer::Start(const HttpConfig& config) {
    config_ = config;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* address = nullptr;
    const std::string port = std::to_string(config_.port);
    // Only the first address found is used, and its family decides whether the socket is IPv6.
    int rc = getaddrinfo(config_.host.c_str(), port.c_str(), &hints, &address);
    if (rc != 0)
        throw std::runtime_error("cannot resolve " + config_.host + ": " + gai_strerror(rc));

    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG;
    if (address->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    const bool tls = !config_.certPem.empty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            // Nothing owns the address list, so it is freed by hand before this throw and again on
            // the normal path.
            freeaddrinfo(address);
            throw std::runtime_error("libmicrohttpd was built without TLS");
        }
        flags |= MHD_USE_TLS;
    }
    // Callbacks travel in the integer slot of an option item, pointers in the last one. The
    // timeout is in seconds and closes idle connections.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, address->ai_addr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(config_.keyPem.c_str())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(config_.certPem.c_str())});
    }
    // The library reads the array up to this end marker, so it must stay last.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnAccess, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    // Not earlier: the socket address option points into this list while the daemon starts.
    freeaddrinfo(address);
    if (!daemon_) {
        throw std::runtime_error("cannot listen on " + config_.host + " port " + port);
    }
    // With port 0 the system picks a free port, so the real number has to be asked for.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : config_.port;
}

void HttpServer::Stop() {
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        // Clearing the pointer makes a second Stop, such as the destructor's, do nothing.
        daemon_ = nullptr;
    }
}

// Called several times per request: first with the headers, then once for each piece of the body,
// and at last with no data, when the handler runs. Returning true without queueing an answer asks
// for the next call.
bool HttpServer::OnRequest(MHD_Connection* connection, const char* url, const char* method,
                           const char* uploadData, size_t* uploadSize, Exchange* exchange) {
    if (!exchange) return false;
    HttpRequest& request = exchange->request;
    if (!exchange->started) {
        exchange->started = true;
        request.method = method;
        request.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request.query);
        request.clientPort = ClientPort(connection);
        return true;
    }
    if (*uploadSize > 0) {
        // Past the limit the rest is dropped; the handler answers the request as malformed.
        if (request.body.size() + *uploadSize <= config_.maxBody) {
            // A piece is kept whole or dropped whole, so the body is incomplete once bodyTooLarge
            // is set.
            request.body.append(uploadData, *uploadSize);
        } else {
            request.bodyTooLarge = true;
        }
        *uploadSize = 0;
        // The size was set to zero to tell the library that the piece is consumed, dropped or not.
        return true;
    }

    HttpResponse answer = handler_(request);
    // The library must copy the body, since answer is gone when this method returns and sending
    // may still be going on.
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    for (const auto& header : answer.headers) {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    // This gives up only our own reference; a queued response is kept by the library until it is
    // sent.
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

}  // namespace devserver

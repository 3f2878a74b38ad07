#include "httpd/HttpsDaemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "httpd/PeerOwner.h"

// One request in flight: made on the first call for it, freed by the completion callback.
struct HttpsDaemon::Exchange {
    connection_info_struct request;
    quint64 announcedLength = 0;
};

namespace {

// Another OS user's connection is closed before TLS, and before it takes a place among the
// daemon's connections.
MHD_Result AcceptOwnUser(void* self, const sockaddr* peer, socklen_t length) {
    uid_t owner = 0;
    const auto port = static_cast<uint16_t>(static_cast<HttpsDaemon*>(self)->Port());
    return LoopbackPeerOwner(peer, length, port, &owner) && owner == ::geteuid() ? MHD_YES : MHD_NO;
}

int SocketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

// libmicrohttpd answers a Content-Length it cannot read (no plain number, or past 64 bits)
// with a 400 or 413 of its own whose status line and headers it writes twice. It logs the
// refusal on the connection's thread just before, so the daemon answers there itself, once,
// and ends the connection before the library's reply can go out.
thread_local MHD_Connection* t_request = nullptr;

void* RequestStarts(void*, const char*, MHD_Connection* connection) {
    t_request = connection;
    return nullptr;  // the exchange is made on the first access call
}

void RefuseAndClose(MHD_Connection* connection, const char* statusLine) {
    const MHD_ConnectionInfo* tls =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    const int fd = SocketOf(connection);
    if (!tls || fd < 0) return;
    const auto session = static_cast<gnutls_session_t>(tls->tls_session);
    const QByteArray reply =
        QByteArray(statusLine) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    gnutls_record_send(session, reply.constData(), static_cast<size_t>(reply.size()));
    gnutls_bye(session, GNUTLS_SHUT_WR);
    ::shutdown(fd, SHUT_RDWR);
}

bool StartsWith(const char* text, const char* start) {
    return std::strncmp(text, start, std::strlen(start)) == 0;
}

void LibraryLog(void*, const char* format, va_list) {
    if (!t_request) return;
    if (StartsWith(format, "Failed to parse `Content-Length'")) {
        RefuseAndClose(t_request, "HTTP/1.1 400 Bad Request");
    } else if (StartsWith(format, "Too large value of 'Content-Length'")) {
        RefuseAndClose(t_request, "HTTP/1.1 413 Content Too Large");
    }
}

MHD_Result Access(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* uploadData, size_t* uploadSize, void** slot) {
    auto** exchange = reinterpret_cast<HttpsDaemon::Exchange**>(slot);
    const bool ok = static_cast<HttpsDaemon*>(self)->OnAccess(connection, url, method, uploadData,
                                                              uploadSize, exchange);
    return ok ? MHD_YES : MHD_NO;
}

void ConnectionChanged(void* self, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode code) {
    static_cast<HttpsDaemon*>(self)->OnConnection(connection,
                                                  code == MHD_CONNECTION_NOTIFY_STARTED);
}

// True once the peer has closed its side (or the socket failed); data still unread does not
// count.
bool PeerClosed(int fd) {
    pollfd probe{fd, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Two Content-Length headers that disagree leave the body's end in doubt.
bool ContentLengthsAgree(const HeaderList& headers) {
    QByteArray first;
    bool seen = false;
    for (const auto& header : headers) {
        if (qstricmp(header.first.constData(), "Content-Length") != 0) continue;
        if (seen && header.second.trimmed() != first) return false;
        first = header.second.trimmed();
        seen = true;
    }
    return true;
}

void Completed(void*, MHD_Connection*, void** slot, MHD_RequestTerminationCode) {
    delete static_cast<HttpsDaemon::Exchange*>(*slot);
    *slot = nullptr;
}

MHD_Result CollectHeader(void* target, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HeaderList*>(target)->append(
        {QByteArray(key ? key : ""), QByteArray(value ? value : "")});
    return MHD_YES;
}

// With their decoded lengths, so that an encoded zero byte stays in the value for the routes
// to see and refuse, instead of cutting the value short.
MHD_Result CollectQuery(void* target, MHD_ValueKind, const char* key, size_t keySize,
                        const char* value, size_t valueSize) {
    auto* query = static_cast<QMap<QString, QString>*>(target);
    const QString name = QString::fromUtf8(key ? key : "", key ? int(keySize) : 0);
    if (!query->contains(name)) {
        query->insert(name, QString::fromUtf8(value ? value : "", value ? int(valueSize) : 0));
    }
    return MHD_YES;
}

bool Send(MHD_Connection* connection, const ApiReply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        static_cast<size_t>(reply.body.size()), const_cast<char*>(reply.body.constData()),
        MHD_RESPMEM_MUST_COPY);
    if (!response) return false;
    for (const auto& header : reply.headers) {
        MHD_add_response_header(response, header.first.constData(), header.second.constData());
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

bool SendStatus(MHD_Connection* connection, int status) {
    ApiReply reply;
    reply.status = status;
    return Send(connection, reply);
}

// MHD_stop_daemon joins every connection thread. It runs on a thread of its own, so that
// a handler stuck in a system call holds the caller `limit` at most; that thread then
// finishes the stop if the handler ever comes back.
bool StopWithin(MHD_Daemon* daemon, std::chrono::milliseconds limit) {
    if (limit == std::chrono::milliseconds::max()) {
        MHD_stop_daemon(daemon);
        return true;
    }
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    try {
        std::thread([daemon, stopped] {
            MHD_stop_daemon(daemon);
            stopped->set_value();
        }).detach();
    } catch (const std::system_error&) {
        MHD_stop_daemon(daemon);
        return true;
    }
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace

bool ParseContentLength(const QByteArray& text, quint64* length) {
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty() || digits.size() > 20) return false;
    quint64 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const quint64 digit = static_cast<quint64>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
}

HttpsDaemon::HttpsDaemon(RequestHandler handler) : handler_(std::move(handler)) {}

HttpsDaemon::~HttpsDaemon() {
    Stop();
}

bool HttpsDaemon::Listen(int port) {
    Stop();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    listenSocket_ = fd;
    port_ = ntohs(address.sin_port);
    return true;
}

bool HttpsDaemon::Start(const HttpsDaemonConfig& config) {
    if (listenSocket_ < 0 || daemon_) return false;
    config_ = config;
    connections_ = std::make_unique<IdleConnections>(config_.connectionLimit);
    // poll(), not select(): a socket numbered past 1023 must still be served.
    const unsigned flags = MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC | MHD_USE_POLL |
                           MHD_USE_ERROR_LOG;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LibraryLog), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&RequestStarts), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, listenSocket_, nullptr},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(config_.keyPem.constData())},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(config_.certPem.constData())},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Completed), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionChanged), this},
        {MHD_OPTION_CONNECTION_LIMIT,
         static_cast<intptr_t>(config_.connectionLimit + kClosingPlaces), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(config_.connectionTimeoutSeconds),
         nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    daemon_ = MHD_start_daemon(flags, 0, &AcceptOwnUser, this, &Access, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (!daemon_) return false;
    listenSocket_ = -1;  // the daemon's now: it closes it when stopped
    return true;
}

bool HttpsDaemon::Stop(std::chrono::milliseconds limit) {
    bool ended = true;
    if (daemon_) {
        ended = StopWithin(daemon_, limit);
        daemon_ = nullptr;
    }
    if (listenSocket_ >= 0) {
        ::close(listenSocket_);
        listenSocket_ = -1;
    }
    return ended;
}

bool HttpsDaemon::Begin(MHD_Connection* connection, const char* url, const char* method,
                        Exchange** slot) {
    auto exchange = std::make_unique<Exchange>();
    connection_info_struct& request = exchange->request;
    request.method = ParseHttpMethod(QByteArray(method));
    request.url = QByteArray(url ? url : "").left(1023);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request.query);

    QByteArray lengthText;
    if (!ContentLengthsAgree(request.headers) ||
        (request.HeaderAnyCase("Content-Length", &lengthText) &&
         !ParseContentLength(lengthText, &exchange->announcedLength))) {
        return SendStatus(connection, 400);
    }
    // Refused before a byte of the body is read. The body's memory then grows with what
    // arrives, never with what is announced.
    if (exchange->announcedLength > config_.maxBody) return SendStatus(connection, 413);
    const int fd = SocketOf(connection);
    request.clientGone = [fd] { return fd >= 0 && PeerClosed(fd); };
    *slot = exchange.release();
    return true;
}

void HttpsDaemon::OnConnection(MHD_Connection* connection, bool opened) {
    if (!connections_) return;
    if (opened) {
        connections_->Opened(connection, SocketOf(connection));
    } else {
        connections_->Closed(connection);
    }
}

bool HttpsDaemon::OnAccess(MHD_Connection* connection, const char* url, const char* method,
                           const char* uploadData, size_t* uploadSize, Exchange** slot) {
    connections_->Used(connection);
    if (!*slot) return Begin(connection, url, method, slot);
    Exchange& exchange = **slot;
    if (*uploadSize > 0) {
        // A body sent without a length (chunked) still stops at the cap: the connection closes.
        if (exchange.request.request_body.size() + *uploadSize > config_.maxBody) return false;
        exchange.request.request_body.append(uploadData, static_cast<int>(*uploadSize));
        *uploadSize = 0;
        return true;
    }
    connections_->Busy(connection);
    const bool sent = Send(connection, handler_(exchange.request));
    connections_->Used(connection);
    return sent;
}

// The listening side of the local API: libmicrohttpd with GnuTLS on 127.0.0.1 only, one thread
// per connection, answering connections of this program's own OS user only. It collects each
// request into a record (path, headers, query, body up to a cap) and writes the reply the
// request handler gives. A connection idle for the time-out is closed, and past connectionLimit
// open connections the one idle the longest is closed, so idle connections never keep a real
// request out.
#pragma once

#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>

#include "httpd/ApiRequest.h"
#include "httpd/IdleConnections.h"

struct MHD_Daemon;
struct MHD_Connection;

struct HttpsDaemonConfig {
    QByteArray keyPem;
    QByteArray certPem;
    quint64 maxBody = 8u * 1024 * 1024;
    unsigned connectionLimit = 64;
    unsigned connectionTimeoutSeconds = 60;
};

// Places beyond connectionLimit for connections that are being closed to make way: their
// threads end a moment later, and until then the daemon counts them.
constexpr unsigned kClosingPlaces = 448;

class HttpsDaemon {
public:
    using RequestHandler = std::function<ApiReply(connection_info_struct& request)>;

    // The handler runs on connection threads, several at once.
    explicit HttpsDaemon(RequestHandler handler);
    ~HttpsDaemon();
    HttpsDaemon(const HttpsDaemon&) = delete;
    HttpsDaemon& operator=(const HttpsDaemon&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and listens; Port() then names it, before
    // any request can arrive. False when the port cannot be bound; errno then tells why
    // (EADDRINUSE: another program listens on it).
    bool Listen(int port);
    // Serves on the socket of Listen. False when the key or certificate is refused.
    bool Start(const HttpsDaemonConfig& config);
    // Closes the listening socket and every connection, and joins their threads, waiting
    // `limit` at most for handlers still running. False when one still runs then (stuck in
    // a system call, as on a disk that does not answer): the stop goes on on a thread of its
    // own, and this object and whatever the handlers reach must stay alive. Safe to call
    // more than once.
    bool Stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    bool IsRunning() const { return daemon_ != nullptr; }
    int Port() const { return port_; }

    // libmicrohttpd's access callback; public only for the C trampoline.
    struct Exchange;
    bool OnAccess(MHD_Connection* connection, const char* url, const char* method,
                  const char* uploadData, size_t* uploadSize, Exchange** exchange);
    // libmicrohttpd's connection callback; public only for the C trampoline.
    void OnConnection(MHD_Connection* connection, bool opened);

private:
    bool Begin(MHD_Connection* connection, const char* url, const char* method, Exchange** slot);

    RequestHandler handler_;
    HttpsDaemonConfig config_;
    std::unique_ptr<IdleConnections> connections_;
    MHD_Daemon* daemon_ = nullptr;
    int listenSocket_ = -1;
    int port_ = 0;
};

// The request's Content-Length as an unsigned 64-bit number; false when the text is not a
// plain decimal number that fits.
bool ParseContentLength(const QByteArray& text, quint64* length);

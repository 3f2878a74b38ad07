// An HTTP(S) listener over libmicrohttpd: it collects each request (method, target,
// headers, query, body) and hands it to one handler, on a thread per connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace devserver {

struct HttpRequest {
    std::string method;
    std::string path;                                          // decoded, without the query
    std::string target;                                        // as received: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::map<std::string, std::string> query;                  // decoded
    std::string body;
    bool bodyTooLarge = false;  // the body was cut off at the configured limit
    int clientPort = 0;         // the connection's port on the client's side

    // The first header of that name, compared without regard to case; empty if absent.
    std::string Header(const std::string& name) const;
    // The query value, or null when the parameter is absent.
    const std::string* Query(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // sent after Content-Type
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpConfig {
    std::string host;
    int port = 0;         // 0: any free port
    std::string certPem;  // both empty: plain HTTP
    std::string keyPem;
    size_t maxBody = 16 * 1024 * 1024;
};

class HttpServer {
public:
    // The handler runs on connection threads, several at once.
    explicit HttpServer(HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving. Throws std::runtime_error with the reason.
    void Start(const HttpConfig& config);
    // The port actually bound.
    int Port() const { return port_; }
    // Stops accepting, closes connections and joins their threads. Idempotent.
    void Stop();

    // libmicrohttpd's callbacks; public only so the C trampolines can reach them.
    struct Exchange;
    bool OnRequest(MHD_Connection* connection, const char* url, const char* method,
                   const char* uploadData, size_t* uploadSize, Exchange* exchange);

private:
    HttpHandler handler_;
    HttpConfig config_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};

}  // namespace devserver

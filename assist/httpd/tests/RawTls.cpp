#include "RawTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace nrx::test {

namespace {

constexpr int kSafetySeconds = 30;

void SetReadLimit(int fd) {
    timeval limit{kSafetySeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

int ConnectIdle(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ServerCloses(int fd) {
    SetReadLimit(fd);
    // What the server says on closing (a TLS alert) is read and dropped.
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    return got == 0 || errno == ECONNRESET;
}

std::string RawTlsExchange(int port, const std::string& bytes) {
    const int fd = ConnectIdle(port);
    if (fd < 0) return std::string();
    SetReadLimit(fd);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                               &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(tls.get(), fd);
    std::string received;
    if (SSL_connect(tls.get()) == 1 &&
        SSL_write(tls.get(), bytes.data(), static_cast<int>(bytes.size())) ==
            static_cast<int>(bytes.size())) {
        char buffer[4096];
        int read = 0;
        while ((read = SSL_read(tls.get(), buffer, sizeof buffer)) > 0) received.append(buffer, read);
    }
    ::close(fd);
    return received;
}

}  // namespace nrx::test

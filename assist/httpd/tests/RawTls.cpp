/*
 * Opens plain or TLS connections to the loopback address and reports what the server does with
 * them: the bytes it sends, the text it answers or the closing itself. The calls that read set a
 * receive limit first, so a silent server can't hang a test. ConnectIdle leaves its socket to the
 * caller, ServerCloses leaves it open, and the two TLS calls close theirs.
 */
#include "RawTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

namespace nrx::test {

namespace {

constexpr int kSafetySeconds = 30;

void SetReadLimit(int fd) {
    // The limit holds for each single read, not for the whole exchange; a read that runs out fails
    // with -1.
    timeval limit{kSafetySeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A TLS client on a connected socket that checks no certificate.
struct TlsClient {
    explicit TlsClient(int fd)
        : context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free),
          tls(SSL_new(context.get()), &SSL_free) {
        // SSL_set_fd doesn't take the socket over, so the functions below close it themselves.
        SSL_set_fd(tls.get(), fd);
    }
    // Declared before `tls`, whose initializer uses it; members are built in this order.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context;
    std::unique_ptr<SSL, decltype(&SSL_free)> tls;
};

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
    // 0 is an orderly end and ECONNRESET an abrupt one; a timeout leaves another errno and gives
    // false.
    return got == 0 || errno == ECONNRESET;
}

size_t TlsHandshakeBytes(int fd) {
    if (fd < 0) return 0;
    // A server that closes at once makes the handshake's write fail instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    SetReadLimit(fd);
    TlsClient client(fd);
    // The result is ignored because the count matters even when the handshake fails.
    SSL_connect(client.tls.get());
    const size_t received = BIO_number_read(SSL_get_rbio(client.tls.get()));
    ::close(fd);
    return received;
}

std::string RawTlsExchange(int port, const std::string& bytes) {
    const int fd = ConnectIdle(port);
    if (fd < 0) return std::string();
    SetReadLimit(fd);
    TlsClient client(fd);
    SSL* tls = client.tls.get();
    std::string received;
    // Reading starts only after the whole text was written.
    if (SSL_connect(tls) == 1 && SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) ==
                                     static_cast<int>(bytes.size())) {
        char buffer[4096];
        int read = 0;
        while ((read = SSL_read(tls, buffer, sizeof buffer)) > 0) received.append(buffer, read);
    }
    ::close(fd);
    return received;
}

}  // namespace nrx::test

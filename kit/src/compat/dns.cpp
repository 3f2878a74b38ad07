#include "compat/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

int gethostbydomain(const char* host, char* out, size_t length) {
    if (out && length > 0) std::memset(out, 0, length);
    if (!host || !out || length == 0) return -1;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* results = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &results);
    if (rc != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return -1;
    }
    int answer = -1;
    for (struct addrinfo* ai = results; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[NI_MAXHOST];
        rc =
            getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            std::fprintf(stderr, "error in getnameinfo: %s \n", gai_strerror(rc));
            continue;
        }
        std::strncpy(out, text, length - 1);
        answer = 0;
        break;
    }
    freeaddrinfo(results);
    return answer;
}

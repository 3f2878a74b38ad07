#include "httpd/PeerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An address and port as the kernel writes them in its tables: each 32-bit word of the
// address in hexadecimal as it lies in memory, the port as a number.
std::string TableAddress(const uint32_t* words, int count, uint16_t port) {
    std::string text;
    char part[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, "%08X", words[i]);
        text += part;
    }
    std::snprintf(part, sizeof part, ":%04X", port);
    return text + part;
}

// The uid column of the table's row for the socket `local` → `remote`.
bool FindOwner(const char* table, const std::string& local, const std::string& remote,
               uid_t* owner) {
    FILE* file = std::fopen(table, "re");
    if (!file) return false;
    char line[512];
    char rowLocal[64];
    char rowRemote[64];
    unsigned uid = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        // The first line names the columns and has no number where the uid stands:
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        const int read =
            std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %u", rowLocal, rowRemote, &uid);
        found = read == 3 && local == rowLocal && remote == rowRemote;
    }
    std::fclose(file);
    if (found) *owner = static_cast<uid_t>(uid);
    return found;
}

}  // namespace

bool LoopbackPeerOwner(const sockaddr* peer, socklen_t length, uint16_t serverPort, uid_t* owner) {
    if (peer->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        return false;
    }
    sockaddr_in client;
    std::memcpy(&client, peer, sizeof client);
    const uint16_t clientPort = ntohs(client.sin_port);
    const uint32_t server = htonl(INADDR_LOOPBACK);
    if (FindOwner("/proc/net/tcp", TableAddress(&client.sin_addr.s_addr, 1, clientPort),
                  TableAddress(&server, 1, serverPort), owner)) {
        return true;
    }
    // A client's IPv6 socket reaches the IPv4 server under IPv4-mapped addresses.
    const uint32_t mappedClient[4] = {0, 0, htonl(0xFFFF), client.sin_addr.s_addr};
    const uint32_t mappedServer[4] = {0, 0, htonl(0xFFFF), server};
    return FindOwner("/proc/net/tcp6", TableAddress(mappedClient, 4, clientPort),
                     TableAddress(mappedServer, 4, serverPort), owner);
}

/*
 * Works out which local address, interface and link speed a connection to a server would use,
 * names the path after them, and decides whether a stored estimate of it still holds. The address
 * is found first, the interface from the address and the link rate from the interface, so a step
 * that fails leaves the later fields at their defaults. The key needs only the address, and the
 * link rate caps the stored rate.
 */
#include "rate/KeptPath.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace Norix {
namespace {

constexpr int64_t kBitsPerMbit = 1000000;

// What the interface's link carries, as the kernel reports it (Mbit/s); 0 when it reports none
// (loopback, most virtual links, a link that is down).
int64_t LinkRateOf(const std::string& interface) {
    // The name becomes part of a file path, so a slash or a leading dot, which could lead to
    // another folder, is refused.
    if (interface.empty() || interface.size() >= IF_NAMESIZE ||
        interface.find('/') != std::string::npos || interface[0] == '.')
        return 0;
    const std::string path = "/sys/class/net/" + interface + "/speed";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    // Parsing stops at the newline: "1000" gives 1000000000 bits per second, while "-1" or text
    // without digits gives 0.
    const long long mbit = std::strtoll(text, nullptr, 10);
    return mbit > 0 ? static_cast<int64_t>(mbit) * kBitsPerMbit : 0;
}

}  // namespace

LocalEnd LocalEndTo(const std::string& host, int port) {
    LocalEnd end;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1)
        return end;
    // A datagram socket's connect only asks the routing table.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return end;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Connecting makes the kernel choose the source address, which getsockname then reads back.
    const bool routed = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    close(fd);
    char text[INET_ADDRSTRLEN] = {};
    if (!routed || !inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return end;
    end.address = text;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return end;
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (address->sin_addr.s_addr != local.sin_addr.s_addr) continue;
        end.interface = i->ifa_name;
        break;
    }
    freeifaddrs(interfaces);
    end.linkRate = LinkRateOf(end.interface);
    return end;
}

std::string KeptPathKey(const std::string& host, int port, const LocalEnd& local) {
    if (local.address.empty()) return std::string();
    return host + ":" + std::to_string(port) + " from " + local.address + " (" + local.interface +
           ")";
}

SavedPath FreshPath(const StoredPath& stored, int64_t now, int64_t linkRate) {
    // Both age limits are inclusive: a row saved exactly 3600 seconds ago still holds, one of 3601
    // does not.
    if (stored.savedTime > now || stored.savedTime < now - kKeptPathLifeSeconds ||
        stored.rate <= 0 || stored.rate > kKeptPathMostRate || stored.minRtt <= 0 ||
        stored.minRtt > kKeptPathMostRtt)
        return SavedPath{};
    // A stored 2 Gbit/s on a 1 Gbit/s link starts from 1 Gbit/s; with the link rate unknown it
    // stays 2 Gbit/s.
    return SavedPath{linkRate > 0 ? std::min(stored.rate, linkRate) : stored.rate, stored.minRtt};
}

}  // namespace Norix

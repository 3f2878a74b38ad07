#include "SilentResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nrx::test {
namespace {

// The hosts file of the namespaces, written through this descriptor only: never through
// the path, which outside them is the system's own file.
int g_hosts = -1;
// The name server's socket.
int g_nameServer = -1;

bool LoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return up;
}

// A name server that takes every query and answers none: the queries find a port that is
// open, so that no refusal ends a lookup early. Open for the rest of the process.
bool SilentNameServer() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    g_nameServer = s;
    return true;
}

// The name a query's first question asks about, dotted; empty when the datagram holds none.
std::string QuestionName(const unsigned char* query, size_t size) {
    std::string name;
    size_t at = 12;  // past the header
    while (at < size && query[at] != 0) {
        const size_t length = query[at++];
        if (length > 63 || at + length > size) return std::string();
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at), length);
        at += length;
    }
    return at < size ? name : std::string();
}

bool WriteAll(int fd, const std::string& text) {
    if (ftruncate(fd, 0) != 0) return false;
    return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// A new file holding text, bound over target; its descriptor, or -1. The file itself is
// removed at once: the mount keeps it for as long as the namespaces live.
int BindFileOver(const char* target, const std::string& text) {
    char path[] = "/tmp/nrx-resolver.XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return -1;
    const bool bound = WriteAll(fd, text) && fchmod(fd, 0644) == 0 &&
                       mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    if (!bound) {
        close(fd);
        return -1;
    }
    return fd;
}

const char kBaseHosts[] = "127.0.0.1 localhost\n";

}  // namespace

bool EnterSilentResolver() {
    if (g_hosts >= 0) return true;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    // From here on the process is in the namespaces: a failure leaves it with no network.
    // Nothing mounted here reaches the system's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !LoopbackUp() ||
        !SilentNameServer())
        return false;
    // The longest waits the system's resolver knows (30 s a try, two tries): only a lookup
    // waited out fails a test's limit, never a busy machine.
    const int resolvConf =
        BindFileOver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
    if (resolvConf < 0) return false;
    close(resolvConf);
    g_hosts = BindFileOver("/etc/hosts", kBaseHosts);
    return g_hosts >= 0;
}

bool InSilentResolver() {
    return g_hosts >= 0;
}

bool ListHostName(const std::string& name, bool listed) {
    if (g_hosts < 0) return false;
    std::string text = kBaseHosts;
    if (listed) text += "127.0.0.1 " + name + "\n";
    return WriteAll(g_hosts, text);
}

bool AwaitQuestionFor(const std::string& name, std::chrono::milliseconds limit) {
    if (g_nameServer < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{g_nameServer, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        unsigned char query[512];
        const ssize_t size = recv(g_nameServer, query, sizeof query, 0);
        if (size > 0 &&
            strcasecmp(QuestionName(query, static_cast<size_t>(size)).c_str(), name.c_str()) == 0)
            return true;
    }
}

}  // namespace nrx::test

#include "httpd/PeerOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

bool LoopbackPeerOwner(const sockaddr* peer, socklen_t length, uint16_t serverPort, uid_t* owner) {
    if (peer->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        return false;
    }
    sockaddr_in client;
    std::memcpy(&client, peer, sizeof client);

    // One socket asked for by its four addresses, as the client side sees them: the kernel's
    // socket diagnostics find it at once, however many sockets there are.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = client.sin_port;
    query.request.id.idiag_dport = htons(serverPort);
    query.request.id.idiag_src[0] = client.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    const timeval limit{1, 0};  // the kernel answers at once; this only bounds a surprise
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    alignas(nlmsghdr) char answer[8192];
    ssize_t got = -1;
    if (::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        got = ::recv(fd, answer, sizeof answer, 0);
    }
    ::close(fd);
    // One message: the socket, or an error (none such).
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got < 0 || !NLMSG_OK(header, static_cast<unsigned>(got)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return false;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A socket its process has closed already has no file: the kernel then reports owner 0
    // for what has become a time-wait entry, which must not pass for root's.
    if (found->idiag_inode == 0) return false;
    *owner = static_cast<uid_t>(found->idiag_uid);
    return true;
}

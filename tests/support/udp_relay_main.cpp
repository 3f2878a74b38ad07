// nrx-udp-relay: the tests' lossy UDP link (udp_relay.h) as a program, for scripts that
// put it between kit clients and a development server. It prints "relay LISTEN to PORT"
// and relays until it is ended by a signal.
//
//   nrx-udp-relay [--to PORT] [--drop SHARE] [--seed N]
//     --to: the server's UDP port; 0 or absent: a free one, for the server to take
//     --drop: share of datagrams lost each way (0 to 1)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "udp_relay.h"

int main(int argc, char** argv) {
    long to = 0;
    nrx_test::UdpRelay::Impairments impairments;
    // Options come in pairs.
    bool ok = argc % 2 == 1;
    for (int i = 1; ok && i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        if (std::strcmp(argv[i], "--to") == 0) {
            to = std::strtol(value, nullptr, 10);
            ok = to >= 0 && to <= 65535;
        } else if (std::strcmp(argv[i], "--drop") == 0) {
            impairments.drop = std::strtod(value, nullptr);
            ok = impairments.drop >= 0 && impairments.drop <= 1;
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            impairments.seed = std::strtoull(value, nullptr, 10);
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "usage: %s [--to PORT] [--drop SHARE] [--seed N]\n", argv[0]);
        return 2;
    }
    const uint16_t port = to != 0 ? static_cast<uint16_t>(to) : nrx_test::FreeUdpPort();
    nrx_test::UdpRelay relay(port, impairments);
    std::printf("relay %u to %u\n", relay.port(), port);
    std::fflush(stdout);
    for (;;) pause();
}

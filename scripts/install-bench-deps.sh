#!/bin/sh
# Installs the Debian packages the benchmarks need beyond the build: the baseline tools
# (iperf3, uftp, ngtcp2's example client and server, nginx for the HTTP rows), tcpdump for
# the timeline of one file (bench/timeline.sh), ethtool for the emulated link and heaptrack
# for where the program's heap goes (attached to it as it runs, bench/HISTORY.md).
# Not needed by `make test`.
exec "$(dirname "$0")/install-deps.sh" iperf3 uftp ngtcp2-client ngtcp2-server nginx tcpdump ethtool iproute2 \
    heaptrack

#!/bin/sh
# Installs the Debian packages the benchmarks need beyond the build: the baseline tools
# (iperf3, uftp, ngtcp2's example client and server, nginx for the HTTP rows), tcpdump for
# the timeline of one file (bench/timeline.sh) and ethtool for the emulated link.
# Not needed by `make test`.
exec "$(dirname "$0")/install-deps.sh" iperf3 uftp ngtcp2-client ngtcp2-server nginx tcpdump ethtool iproute2

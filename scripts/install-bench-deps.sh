#!/bin/sh
# Installs the Debian packages the benchmarks need beyond the build: the baseline tools
# (iperf3, uftp, ngtcp2's example client and server) and ethtool for the emulated link.
# Not needed by `make test`.
exec "$(dirname "$0")/install-deps.sh" iperf3 uftp ngtcp2-client ngtcp2-server ethtool iproute2

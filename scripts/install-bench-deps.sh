#!/bin/sh
# Installs the Debian packages the benchmarks need beyond the build: the baseline tools
# (iperf3, uftp, ngtcp2's example client and server) and ethtool for the emulated link.
# Not needed by `make test`. Idempotent and non-interactive.
set -eu

PACKAGES="iperf3 uftp ngtcp2-client ngtcp2-server ethtool iproute2 openssl libbenchmark-dev"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-bench-deps: installing$missing"
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing

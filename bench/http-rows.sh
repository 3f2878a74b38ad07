#!/bin/bash
# Rows 10 and 11 of the benchmark table, beside the kit's row 9 in the same run:
#   10: plain HTTP (curl against nginx) moving one file of SIZE MiB up (PUT) and down (GET)
#       on each link of KIT_LINKS;
#   11: small files: SMALL_FILES files of 64 KiB through the kit (nrx-kitperf: NRXC_SendFile
#       one after another, then NRXC_ReceiveFile of each) and through curl/nginx (one curl
#       for all files, so one kept-alive connection, up then down).
# Called by bench/run.sh with the namespaces made; prints Markdown rows.
#
#   bench/http-rows.sh BUILD_DIR SIZE_MIB TIME_LIMIT_S ROWS
#
# Settings (environment): KIT_LINKS="2 3 loopback"; SMALL_FILES=100; HTTP_RUNS=2 (runs of
# row 10 per link, each shown; "*": cut off at the time limit).
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.."

BIG=$2
LIMIT=$3
ROWS=$4
LINKS=${KIT_LINKS:-2 3 loopback}
SMALL=${SMALL_FILES:-100}
RUNS=${HTTP_RUNS:-2}
WWW=/dev/shm/nrx-bench-www

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh

per_file_ms() { awk -v n="$1" -v s="$2" 'BEGIN { if (s == "-" || n + 0 == 0) print "-"; else printf "%.1f", s * 1000 / n }'; }
# files per second from a mean of seconds per file
rate() { awk -v s="$1" 'BEGIN { if (s == "-" || s + 0 == 0) print "-"; else printf "%.1f", 1 / s }'; }
# ms per file from a mean of seconds per file
ms() { awk -v s="$1" 'BEGIN { if (s == "-") print "-"; else printf "%.0f", s * 1000 }'; }

# http_big NS HOST: HTTP_RUNS downloads and uploads of one BIG MiB file; sets H_UP H_DOWN
# (Mbit/s of each run, comma separated; "*": cut off at LIMIT seconds).
http_big() {
    local ns=$1 host=$2 i
    H_UP= H_DOWN=
    rm -rf "$WWW" && mkdir -p "$WWW"
    fallocate -l "${BIG}M" "$WWW/big.bin"
    nginx_start "$ns" "$host" $HTTP_PORT "$WWW" || { H_UP=failed H_DOWN=failed; nginx_stop; return; }
    for i in $(seq 1 "$RUNS"); do
        H_DOWN+="${H_DOWN:+, }$(curl_rate ip netns exec "$LINK_SND" curl -o /dev/null \
            "http://$host:$HTTP_PORT/big.bin")"
        H_UP+="${H_UP:+, }$(curl_rate ip netns exec "$LINK_SND" curl -o /dev/null \
            -T "$WWW/big.bin" "http://$host:$HTTP_PORT/up/big-$i.bin")"
        rm -f "$WWW/up/big-$i.bin"
    done
    nginx_stop
    rm -rf "$WWW"
}

# http_small NS HOST: SMALL files of 64 KiB up and down with one curl each way; sets
# S_UP S_DOWN (ms per file).
http_small() {
    local ns=$1 host=$2 start end
    S_UP=- S_DOWN=-
    rm -rf "$WWW" && mkdir -p "$WWW/small" "$WWW/got"
    for i in $(seq 1 "$SMALL"); do head -c 65536 /dev/urandom >"$WWW/small/f$i.bin"; done
    nginx_start "$ns" "$host" $HTTP_PORT "$WWW" || { nginx_stop; return; }
    start=$(date +%s.%N)
    ip netns exec "$LINK_SND" curl -s -S --fail -T "$WWW/small/f[1-$SMALL].bin" \
        "http://$host:$HTTP_PORT/up/" 2>>"$LOG" && end=$(date +%s.%N) &&
        S_UP=$(per_file_ms "$SMALL" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
    start=$(date +%s.%N)
    ip netns exec "$LINK_SND" curl -s -S --fail "http://$host:$HTTP_PORT/small/f[1-$SMALL].bin" \
        -o "$WWW/got/f#1.bin" 2>>"$LOG" && end=$(date +%s.%N) &&
        S_DOWN=$(per_file_ms "$SMALL" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
    nginx_stop
    rm -rf "$WWW"
}

# verified_count DIR: the transfers of one direction that ended verified.
verified_count() {
    grep "dir=$1 " "$RUN/kit-results.txt" | grep -vc "verified_s=-"
}

wants() { [[ " $ROWS " == *" $1 "* ]]; }

if wants 10; then
    echo "| # | HTTP (curl / nginx), ${BIG} MiB file | TCP client / server |" \
        "upload Mbit/s | download Mbit/s | load |"
    echo "|---|---|---|---|---|---|"
    for link in $LINKS; do
        link_for "$link" || continue
        l=$(load)
        http_big "$ns" "$host"
        echo "| 10 | $title | $(tcp_of "$LINK_SND") / $(tcp_of "$LINK_RCV") | $H_UP | $H_DOWN | $l |"
        [ "$link" != loopback ] && "$LINK" stop >>"$LOG" 2>&1
    done
    echo
fi
if wants 11; then
    echo "| # | ${SMALL} files of 64 KiB | kit NRXC_SendFile ms per file to verified, cold / later |" \
        "kit NRXC_ReceiveFile ms per file to verified, cold / later | kit files/s up / down |" \
        "curl/nginx ms per file up / down | load | note |"
    echo "|---|---|---|---|---|---|---|---|"
    SIZE=0.0625 FILES=$SMALL
    for link in $LINKS; do
        [ "$link" = 3 ] && continue  # the fixed cost is the point here, not loss
        link_for "$link" || continue
        l=$(load)
        kit_run "$ns" "$host" 64 0 "$dev"
        up=$(average verified_s up 4) down=$(average verified_s down 4)
        http_small "$ns" "$host"
        echo "| 11 | $title | $(ms "$(cold verified_s up)") / $(ms "$up") |" \
            "$(ms "$(cold verified_s down)") / $(ms "$down") | $(rate "$up") / $(rate "$down") |" \
            "$S_UP / $S_DOWN | $l | slowest: $(ms "$(highest verified_s up)") /" \
            "$(ms "$(highest verified_s down)") ms; $(verified_count up) / $(verified_count down) verified |"
        [ "$link" != loopback ] && "$LINK" stop >>"$LOG" 2>&1
    done
fi
measured_or_fail http-rows "$LOG"

#!/bin/bash
# One small file at a time on the link of row 2 (1 Gbit/s, 50 ms), the kit beside curl in
# the same run: RUNS runs, each one nrx-kitperf process (SMALL_COUNT uploads of one file of
# SMALL_KIB KiB, one after another, each from its call to its verification, then their
# downloads alike; the first of each direction is the process's cold start), then as many
# curl PUTs and as many curl GETs of a file of the same size to nginx on the same link,
# each its own curl process and so its own connection. Prints a Markdown table: ms per file
# as "median (min–max)", and the kit's median over curl's. Needs root.
#
#   bench/small-file.sh [BUILD_DIR]     SMALL_KIB=64 SMALL_COUNT=5 RUNS=3 (KIT_LIB: another
#                                       library, as bench/kit-run.sh takes it)
set -uo pipefail
# A build folder named relative to where this was called from, or the checkout's own.
BUILD=$(realpath -e -- "${1:-$(dirname "$0")/../build}") || exit 1
cd "$(dirname "$0")/.." || exit 1

KIB=${SMALL_KIB:-64}
COUNT=${SMALL_COUNT:-5}
RUNS=${RUNS:-3}
LIMIT=20
FILES=$COUNT
SIZE=$(awk -v k="$KIB" 'BEGIN { print k / 1024 }')

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh
export NRX_LINKEMU=$BIN/nrx-linkemu NRX_BENCH_RUN=$RUN
WWW=$DATA-www

cleanup() {
    nginx_stop
    rm -rf "$WWW"
    "$LINK" destroy >/dev/null 2>&1
}

# spread VALUES...: "median (min–max)" in whole ms of values in seconds; "-" without any.
spread() {
    printf '%s\n' "$@" | sort -g | awk '
        NF { v[++n] = $1 * 1000 }
        END {
            if (!n) { print "-"; exit }
            m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            printf "%.0f (%.0f–%.0f)\n", m, v[1], v[n]
        }'
}
median() { spread "$@" | cut -d' ' -f1; }

# seconds from the call to the verification of each transfer of one direction (cold: the
# first; later: the others), one a line; a transfer not verified gives none.
verified() {
    local line
    grep "dir=$1 " "$RUN/kit-results.txt" | while read -r line; do
        if [ "$2" = cold ] && [ "$(field run "$line")" != 1 ]; then continue; fi
        if [ "$2" = later ] && [ "$(field run "$line")" = 1 ]; then continue; fi
        [ "$(field verified_s "$line")" != -1.000 ] && field verified_s "$line"
    done
}

# curl_seconds CURL_ARGS...: curl's whole time for one transfer in seconds, or nothing.
curl_seconds() {
    ip netns exec "$LINK_SND" curl -s -S --fail --max-time "$LIMIT" -w '%{time_total}\n' "$@" \
        2>>"$LOG"
}

main() {
    mkdir -p "$RUN"
    : >"$LOG"
    "$LINK" create >>"$LOG" 2>&1 || { echo "small-file: cannot make the namespaces (root?)" >&2; exit 1; }
    trap cleanup EXIT
    "$LINK" start 50 0 1000 6104 >>"$LOG" 2>&1
    rm -rf "$WWW" && mkdir -p "$WWW"
    head -c $((KIB * 1024)) /dev/urandom >"$WWW/file.bin"
    nginx_start "$LINK_RCV" 198.18.0.2 "$HTTP_PORT" "$WWW" || { echo "small-file: nginx did not start" >&2; exit 1; }

    local up_cold=() up_later=() down_cold=() down_later=() put=() get=() loads=() n i s
    for n in $(seq 1 "$RUNS"); do
        loads+=("$(load)")
        kit_run "$LINK_RCV" 198.18.0.2 64 0 "$LINK_DEV"
        echo "small-file run=$n: $K_NOTE" >>"$LOG"
        mapfile -t -O "${#up_cold[@]}" up_cold < <(verified up cold)
        mapfile -t -O "${#up_later[@]}" up_later < <(verified up later)
        mapfile -t -O "${#down_cold[@]}" down_cold < <(verified down cold)
        mapfile -t -O "${#down_later[@]}" down_later < <(verified down later)
        for i in $(seq 1 "$COUNT"); do
            s=$(curl_seconds -o /dev/null -T "$WWW/file.bin" "http://198.18.0.2:$HTTP_PORT/up/f-$n-$i.bin")
            [ -n "$s" ] && put+=("$s")
        done
        for i in $(seq 1 "$COUNT"); do
            s=$(curl_seconds -o "$WWW/got.bin" "http://198.18.0.2:$HTTP_PORT/file.bin")
            [ -n "$s" ] && get+=("$s")
        done
        rm -rf "$WWW/up" "$WWW/got.bin"
    done
    loads+=("$(load)")

    local kup kdown
    kup=$(median "${up_cold[@]}" "${up_later[@]}")
    kdown=$(median "${down_cold[@]}" "${down_later[@]}")
    echo "One file of $KIB KiB on the link of row 2, $(date -u '+%Y-%m-%d %H:%M UTC'), the kit of" \
        "${KIT_LIB:-commit $(git rev-parse --short HEAD)}, load $(printf '%s ' "${loads[@]}");" \
        "$RUNS runs of $COUNT files each way; ms from the call to \"verified\" (kit) or to curl's end"
    echo
    echo "| direction | kit cold | kit later | curl | kit ÷ curl (medians, all kit files) |"
    echo "|---|---|---|---|---|"
    echo "| up | $(spread "${up_cold[@]}") | $(spread "${up_later[@]}") | $(spread "${put[@]}") |" \
        "$(ratio "$kup" "$(median "${put[@]}")") |"
    echo "| down | $(spread "${down_cold[@]}") | $(spread "${down_later[@]}") | $(spread "${get[@]}") |" \
        "$(ratio "$kdown" "$(median "${get[@]}")") |"
    measured "${up_cold[@]}" "${up_later[@]}" "${down_cold[@]}" "${down_later[@]}"
    measured_or_fail small-file "$LOG"
}

main

#!/bin/bash
# The timeline of small files through the kit on the link of row 2: nrx-kitperf sends
# TIMELINE_FILES files of 64 KiB one after another with NRXC_SendFile and receives them
# back with NRXC_ReceiveFile, while tcpdump captures the client's interface. Prints, for
# each transfer, in ms from the call: every REST request and its answer, each new TCP
# connection, each protocol session's first and last datagram, and the end the kit
# reported (its event). Needs root and tcpdump (scripts/install-bench-deps.sh).
#
#   bench/timeline.sh [BUILD_DIR]        TIMELINE_FILES=3
set -uo pipefail
# A build folder named relative to where this was called from, or the checkout's own.
BUILD=$(realpath -e -- "${1:-$(dirname "$0")/../build}") || exit 1
cd "$(dirname "$0")/.."

SIZE=0.0625
FILES=${TIMELINE_FILES:-3}
LIMIT=60

source bench/common.sh
source bench/kit-run.sh
export NRX_LINKEMU=$BIN/nrx-linkemu NRX_BENCH_RUN=$RUN

# The capture as "epoch what" lines: each new REST connection, each request (method and
# path) and answer (status), and per protocol session (the client's port) the first and
# last datagram of each kind in each direction.
capture_lines() {
    tcpdump -r "$RUN/timeline.pcap" -tt -n -A tcp 2>/dev/null | awk '
        /^[0-9]+\.[0-9]+ IP / {
            t = $1
            if ($0 ~ /Flags \[S\]/ && $5 ~ /\.'"$REST_PORT"':$/) print t, "REST connection opened"
            next
        }
        match($0, /(GET|POST|PUT|DELETE) \/[^ ]* HTTP\/1\.1/) {
            line = substr($0, RSTART, RLENGTH); sub(/ HTTP\/1\.1/, "", line)
            sub(/\/norix\/api\/v1\//, "", line); print t, "REST request " line
        }
        match($0, /HTTP\/1\.1 [0-9]+/) { print t, "REST answer " substr($0, RSTART + 9, 3) }'
    # The packet type is the low half of the second payload byte: IP byte 29 without options.
    tcpdump -r "$RUN/timeline.pcap" -tt -n -x udp 2>/dev/null | awk '
        BEGIN { split("data handshake ack FIN", kind, " ") }
        /^[0-9]+\.[0-9]+ IP / {
            t = $1; n = split($3, a, "."); sport = a[n]
            up = sport != '"$UDP_PORT"'
            flow = up ? sport : substr($5, 1, length($5) - 1)
            if (!up) { n = split(flow, b, "."); flow = b[n] }
            next
        }
        $1 == "0x0010:" {
            type = kind[index("0123", substr($8, 4, 1))]
            key = flow " " (up ? "client sends" : "server sends") " " type
            if (!(key in first)) { first[key] = t; keys[++count] = key }
            last[key] = t; seen[key]++
        }
        END {
            for (i = 1; i <= count; i++) {
                k = keys[i]
                if (seen[k] == 1) { print first[k], "session " k; continue }
                print first[k], "session " k ", first of " seen[k]
                print last[k], "session " k ", last"
            }
        }'
}

main() {
    mkdir -p "$RUN"
    : >"$LOG"
    "$LINK" create >>"$LOG" 2>&1 || { echo "timeline: cannot make the namespaces (root?)" >&2; exit 1; }
    trap '"$LINK" destroy >/dev/null 2>&1' EXIT
    "$LINK" start 50 0 1000 6104 >>"$LOG" 2>&1
    ip netns exec "$LINK_SND" tcpdump -i "$LINK_DEV" -s 300 -U -w "$RUN/timeline.pcap" \
        "tcp port $REST_PORT or udp port $UDP_PORT" 2>"$RUN/tcpdump.out" &
    local capture=$!
    wait_for "$RUN/tcpdump.out" listening
    kit_run "$LINK_RCV" 198.18.0.2 64 0 "$LINK_DEV"
    kill -INT "$capture" 2>/dev/null
    wait "$capture" 2>/dev/null
    "$LINK" stop >>"$LOG" 2>&1
    capture_lines | sort -n >"$RUN/timeline-capture.txt"

    echo "Timeline of ${FILES} files of 64 KiB on the link of row 2, $(date -u '+%Y-%m-%d %H:%M UTC'), load $(load)"
    local line dir run start wall verified
    while read -r line; do
        dir=$(field dir "$line") run=$(field run "$line") start=$(field start_epoch "$line")
        wall=$(field wall_s "$line") verified=$(field verified_s "$line")
        echo
        echo "$dir, file $run: event $(field event "$line") at $(awk -v w="$wall" \
            'BEGIN { printf "%.0f", w * 1000 }') ms, verified at $(awk -v w="$verified" \
            'BEGIN { printf "%.0f", w * 1000 }') ms"
        awk -v s="$start" -v w="$verified" '$1 >= s && $1 <= s + w + 0.001 {
            t = $1; $1 = ""; printf "%8.1f ms %s\n", (t - s) * 1000, $0 }' "$RUN/timeline-capture.txt"
        [ "$verified" != -1.000 ] && measured "$verified"
    done <"$RUN/kit-results.txt"
    measured_or_fail timeline "$LOG"
}

main

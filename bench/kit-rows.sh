#!/bin/bash
# Row 9 of the benchmark table: the kit end to end (nrx-kitperf: NRXC_SendFile of
# KIT_FILES files one after another, then NRXC_ReceiveFile of each) against the
# development server, for each segment size, link and server cap of the settings below.
# The first transfer of each direction is the process's cold start, the later ones are
# averaged. Beside it the protocol alone moving the same segments one session after
# another (nrx-zeltperf --repeat), which shows what each segment's start costs. Called by
# bench/run.sh with the namespaces made; prints Markdown rows.
#
#   bench/kit-rows.sh BUILD_DIR SIZE_MIB TIME_LIMIT_S
#
# Settings (environment):
#   KIT_SEGMENTS="4 64"              segment sizes in MiB the server hands out
#   KIT_LINKS="2 3 loopback"         the links of rows 2 and 3, and loopback
#   KIT_CAPS="0 1000000000"          server caps in bit/s (0: none announced)
#   KIT_FILES=2                      files per run: one cold transfer, the rest later ones
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.."

SIZE=$2
LIMIT=$3
SEGMENTS=${KIT_SEGMENTS:-4 64}
LINKS=${KIT_LINKS:-2 3 loopback}
CAPS=${KIT_CAPS:-0 1000000000}
FILES=${KIT_FILES:-2}

source bench/common.sh
source bench/kit-run.sh

# zelt_segments NS HOST SEGMENT_MB CAP_MBIT: the protocol alone moving SEGMENT_MB files
# one session after another for up to LIMIT seconds, in the blocks the kit uses (the
# development server records files without a block size, for which the kit leaves the
# protocol its default MTU option, 1316-byte blocks); sets S_RATE.
zelt_segments() {
    local ns=$1 host=$2 segment=$3 cap=$4 opts=()
    S_RATE=-
    [ "$cap" != 0 ] && opts=(--rate-cap "$cap")
    ip netns exec "$ns" "$BIN/nrx-zeltperf" server --bind "$host" --port $UDP_PORT \
        --transfers 0 "${opts[@]}" >"$RUN/zelt-seg-server.out" 2>&1 &
    local server=$!
    wait_for "$RUN/zelt-seg-server.out" listening
    ip netns exec "$SND_NS" timeout $((LIMIT + 30)) "$BIN/nrx-zeltperf" client --host "$host" \
        --port $UDP_PORT --size "$segment" --repeat $((SIZE / segment)) \
        --time-limit "$LIMIT" "${opts[@]}" >"$RUN/zelt-seg-client.out" 2>&1
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    echo "zelt segments ${segment}MiB cap=$cap host=$host" >>"$LOG"
    cat "$RUN/zelt-seg-client.out" >>"$LOG"
    local line
    line=$(grep '^repeat' "$RUN/zelt-seg-client.out" | tail -1)
    [ -n "$line" ] && S_RATE=$(field goodput_mbit "$line")
}

rm -f "$RUN/kit.log"  # the library's own log of every run below, at debug level
echo "| # | kit end to end, ${SIZE} MiB files | segments | server cap |" \
    "NRXC_SendFile Mbit/s, cold | later | NRXC_ReceiveFile Mbit/s, cold | later |" \
    "highest 1-s rate up / down | client CPU s/Gbit up / down |" \
    "zelt alone, one session per segment: Mbit/s | load | note |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for link in $LINKS; do
    link_for "$link" || { echo "kit-rows: unknown link $link" >&2; continue; }
    for segment in $SEGMENTS; do
        for cap in $CAPS; do
            l=$(load)
            kit_run "$ns" "$host" "$segment" "$cap" "$dev"
            zelt_segments "$ns" "$host" "$segment" $((cap / 1000000))
            label="none"
            [ "$cap" != 0 ] && label="$((cap / 1000000)) Mbit/s"
            echo "| 9 | $title | $segment MiB | $label | $(cold goodput_mbit up) |" \
                "$(average goodput_mbit up) | $(cold goodput_mbit down) |" \
                "$(average goodput_mbit down) | $(highest peak_mbit up) / $(highest peak_mbit down) |" \
                "$(average cpu_s_per_gbit up) / $(average cpu_s_per_gbit down) | $S_RATE | $l |" \
                "$K_NOTE |"
        done
    done
    [ "$link" != loopback ] && "$LINK" stop >>"$LOG" 2>&1
done
measured_or_fail kit-rows "$LOG"

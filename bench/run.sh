#!/bin/bash
# The benchmark tables (`make bench`): first the kit against curl/nginx (row K, T:
# transfers side by side, bench/kit-together.sh, and M: resident size), then the
# protocol against TCP (iperf3, CUBIC and BBR), QUIC (ngtcp2's example client and server,
# BBR) and uftp (fixed rate) on the emulated link of bench/link.sh, one row per scenario.
# Prints the tables in Markdown on standard output; every tool's own output goes to
# $NRX_BENCH_RUN/bench.log. Needs root and the tools of scripts/install-bench-deps.sh.
#
#   bench/run.sh [BUILD_DIR]        BENCH_QUICK=1: smaller files and shorter runs (not K)
#   BENCH_ROWS="K T 1 2 ..."        runs only these rows (default: all)
#   NRX_BENCH_NS                    names the link's namespaces (bench/link.sh)
#   KIT_HTTP_CASES, KIT_HTTP_SIZES, KIT_HTTP_RUNS, KIT_HTTP_SEGMENT, NRX_BENCH_DISK: row K,
#                                   the kit against curl/nginx (bench/kit-http.sh)
#   KIT_TOGETHER_CASES, KIT_TOGETHER_SIZE, KIT_TOGETHER_RUNS: row T (bench/kit-together.sh)
#   KIT_MEMORY_LIBS, KIT_MEMORY_CASES, KIT_MEMORY_RUNS, KIT_MEMORY_FILES, KIT_MEMORY_SIZE: row
#                                   M, the kit's resident size beside curl's
#                                   (bench/kit-memory.sh)
#   DIGEST_WITHOUT, DIGEST_SIZES, DIGEST_RUNS, DIGEST_SEGMENT: row D, only when asked for,
#                                   the cost of a download's check against the kit's own
#                                   digests beside curl GET (bench/digest-check.sh)
#   KIT_SEGMENTS, KIT_LINKS, KIT_CAPS, KIT_FILES: the runs of row 9 (bench/kit-rows.sh)
#   SMALL_FILES, HTTP_RUNS: rows 10 (curl/nginx) and 11 (small files) (bench/http-rows.sh)
#   MANY_FILES, MANY_WAYS, MANY_HISTORY: row 12, many small files through the kit, the
#                                   program and tar | curl (bench/many-files.sh)
#   CORE_MEMORY_TRANSFERS, CORE_MEMORY_SIZE, CORE_MEMORY_IDLE, CORE_MEMORY_RUNS: row 13, the
#                                   program's resident size around transfers (bench/core-memory.sh)
set -uo pipefail
# A build folder named relative to where this was called from, or the checkout's own.
BUILD=$(realpath -e -- "${1:-$(dirname "$0")/../build}") || exit 1
cd "$(dirname "$0")/.."

BIN=$BUILD/bench
QUICK=${BENCH_QUICK:-0}
ROWS=${BENCH_ROWS:-K T M 1 2 3 4 5 6 7 8 9 10 11 12 13}
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}
export NRX_LINKEMU=$BIN/nrx-linkemu NRX_BENCH_RUN=$RUN
LINK=bench/link.sh
LOG=$RUN/bench.log
DATA=/dev/shm/nrx-bench  # tmpfs: the disk is not what is measured
SND_IP=198.18.0.1
RCV_IP=198.18.0.2
ZPORT=47100
WSPORT=47101

if [ "$QUICK" = 1 ]; then
    LOOP_MB=256 GIG_MB=128 SLOW_MB=32 CAP_MB=64 TCP_S=5 KIT_MB=256 KIT_S=10 LIMIT_S=30
else
    LOOP_MB=1024 GIG_MB=512 SLOW_MB=128 CAP_MB=256 TCP_S=15 KIT_MB=1024 KIT_S=20 LIMIT_S=60
fi

source bench/common.sh
log() { echo "$*" >>"$LOG"; }
# CPU seconds per gigabit of file: cpu bytes
per_gbit() { awk -v c="$1" -v b="$2" 'BEGIN { if (c == "" || b + 0 == 0) print "-"; else printf "%.2f", c / (b * 8 / 1e9) }'; }

# Starts a command in a namespace in the background; BG_PID is its process.
start_bg() {
    local out=$1 ns=$2
    shift 2
    ip netns exec "$ns" "$@" >"$out" 2>&1 &
    BG_PID=$!
}

# Waits up to $2 seconds for process $1 to end, then ends it.
reap() {
    local pid=$1 limit=$2 waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((limit * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# zelt_run SERVER_NS HOST SIZE_MB [tool options...]: one put from the sender's namespace.
# Sets Z_GOOD Z_STEADY Z_WIRE Z_CPU_SND Z_CPU_RCV (CPU seconds per gigabit) and Z_NOTE.
zelt_run() {
    local ns=$1 host=$2 size=$3
    shift 3
    local port=$ZPORT
    [[ " $* " == *" ws "* ]] && port=$WSPORT
    Z_GOOD=- Z_STEADY=- Z_WIRE=- Z_CPU_SND=- Z_CPU_RCV=- Z_NOTE=
    start_bg "$RUN/zelt-server.out" "$ns" "$BIN/nrx-zeltperf" server --bind "$host" --port "$port" "$@"
    local server=$BG_PID
    if ! wait_for "$RUN/zelt-server.out" listening; then
        Z_NOTE="server did not start: $(head -c 200 "$RUN/zelt-server.out")"
        reap "$server" 1
        log "zelt $* : $Z_NOTE"
        return
    fi
    ip netns exec "$LINK_SND" timeout $((LIMIT_S + 30)) "$BIN/nrx-zeltperf" client --host "$host" \
        --port "$port" --size "$size" --time-limit "$LIMIT_S" "$@" >"$RUN/zelt-client.out" 2>&1
    reap "$server" 10
    log "zelt size=${size}MiB $*"
    cat "$RUN/zelt-client.out" "$RUN/zelt-server.out" >>"$LOG"
    local client serverline
    client=$(grep '^client' "$RUN/zelt-client.out" | tail -1)
    serverline=$(grep '^server' "$RUN/zelt-server.out" | tail -1)
    if [ -z "$client" ]; then
        Z_NOTE="client failed: $(head -c 200 "$RUN/zelt-client.out")"
        return
    fi
    if [ "$(field result "$client")" != 0 ] && [ "$(field stopped "$client")" != 1 ]; then
        Z_NOTE="failed with $(field result "$client")"
        return
    fi
    [ "$(field stopped "$client")" = 1 ] && Z_NOTE="stopped after ${LIMIT_S} s"
    local moved
    moved=$(field size_bytes "$client")
    Z_GOOD=$(field goodput_mbit "$client")
    Z_STEADY=$(field steady_mbit "$client")
    Z_WIRE=$(field wire_ratio "$client")
    Z_CPU_SND=$(per_gbit "$(field cpu_s "$client")" "$moved")
    Z_CPU_RCV=$(per_gbit "$(field cpu_s "$serverline")" "$moved")
}

# tcp_run SERVER_NS HOST CC: one iperf3 stream of TCP_S seconds; T_RATE is the
# receiver's average in Mbit/s.
tcp_run() {
    local ns=$1 host=$2 cc=$3
    T_RATE=-
    start_bg "$RUN/iperf-server.out" "$ns" iperf3 -s -1 -p 5201
    local server=$BG_PID
    sleep 0.5
    ip netns exec "$LINK_SND" timeout $((TCP_S + 30)) iperf3 -c "$host" -p 5201 -t "$TCP_S" \
        -C "$cc" -f m >"$RUN/iperf-client.out" 2>&1
    reap "$server" 5
    log "iperf3 $cc -t $TCP_S"
    cat "$RUN/iperf-client.out" >>"$LOG"
    T_RATE=$(awk '/receiver/ { print $(NF-2) }' "$RUN/iperf-client.out" | tail -1)
    [ -z "$T_RATE" ] && T_RATE=-
}

# quic_run SERVER_NS HOST SIZE_MB: one download of SIZE_MB from ngtcp2's example server
# (BBR); Q_RATE is size / wall time of the client in Mbit/s.
quic_run() {
    local ns=$1 host=$2 size=$3
    Q_RATE=-
    start_bg "$RUN/quic-server.out" "$ns" gtlsserver -q --no-quic-dump --no-http-dump --cc=bbr \
        --max-dyn-length=4G -d "$DATA" "$host" 4433 "$DATA/key.pem" "$DATA/cert.pem"
    local server=$BG_PID
    sleep 0.5
    local bytes=$((size * 1048576)) start end
    start=$(date +%s.%N)
    if ip netns exec "$LINK_SND" timeout "$LIMIT_S" gtlsclient -q --no-quic-dump --no-http-dump \
        --cc=bbr --exit-on-all-streams-close --max-window=64M --max-stream-window=64M \
        "$host" 4433 "https://$host:4433/$bytes" >"$RUN/quic-client.out" 2>&1; then
        end=$(date +%s.%N)
        Q_RATE=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b * 8 / (e - s) / 1e6 }')
    else
        Q_RATE="timeout"
    fi
    reap "$server" 1
    log "quic ${size}MiB: $Q_RATE"
}

# uftp_run SERVER_NS HOST SIZE_MB RATE_KBPS: one file sent at a fixed rate; U_RATE is
# uftp's own throughput figure for the transfer in Mbit/s.
uftp_run() {
    local ns=$1 host=$2 size=$3 rate=$4
    U_RATE=-
    rm -rf "$DATA/uftp-in" && mkdir -p "$DATA/uftp-in"
    [ -f "$DATA/uftp-$size" ] || fallocate -l "${size}M" "$DATA/uftp-$size"
    start_bg "$RUN/uftpd.out" "$ns" uftpd -d -q -x 1 -D "$DATA/uftp-in" -B 33554432 -p 1044
    local receiver=$BG_PID
    sleep 0.5
    ip netns exec "$LINK_SND" timeout "$LIMIT_S" uftp -M "$host" -R "$rate" -Y none -x 2 \
        -B 33554432 -p 1044 "$DATA/uftp-$size" 2>&1 | grep -v "Sending section" >"$RUN/uftp.out"
    reap "$receiver" 1
    log "uftp ${size}MiB -R $rate"
    cat "$RUN/uftp.out" >>"$LOG"
    if grep -q "Status: Completed" "$RUN/uftp.out"; then
        U_RATE=$(awk '/Overall throughput/ { printf "%.1f", $3 * 8 * 1024 / 1e6 }' "$RUN/uftp.out")
    else
        U_RATE="failed"
    fi
    rm -rf "$DATA/uftp-in"
}

link_up() {  # RTT_MS LOSS_PPM RATE_MBIT QUEUE_KB
    log "link rtt=$1ms loss=$2ppm rate=$3Mbit queue=$4KiB"
    "$LINK" start "$@" >>"$LOG" 2>&1
}
link_down() {
    "$LINK" stop >>"$LOG" 2>&1
}

# Each row once, on standard output as it is measured; the table's head comes with the
# first row, so a run of row 9 alone prints no empty table.
HEAD_SHOWN=0
row() {
    if [ "$HEAD_SHOWN" = 0 ]; then
        echo "| # | scenario | zelt Mbit/s | zelt steady | wire/file | zelt CPU s/Gbit snd / rcv |" \
            "TCP CUBIC | TCP BBR | QUIC | uftp | zelt / TCP BBR | load | note |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        HEAD_SHOWN=1
    fi
    echo "$*"
    measured "$Z_GOOD"
}

# One scenario of every tool. scenario NUMBER TITLE SERVER_NS HOST SIZE_MB UFTP_KBPS
scenario() {
    local n=$1 title=$2 ns=$3 host=$4 size=$5 urate=$6 l
    l=$(load)
    zelt_run "$ns" "$host" "$size"
    tcp_run "$ns" "$host" cubic
    local cubic=$T_RATE
    tcp_run "$ns" "$host" bbr
    local bbr=$T_RATE
    quic_run "$ns" "$host" "$size"
    uftp_run "$ns" "$host" "$size" "$urate"
    row "| $n | $title | $Z_GOOD | $Z_STEADY | $Z_WIRE | $Z_CPU_SND / $Z_CPU_RCV | $cubic | $bbr |" \
        "$Q_RATE | $U_RATE | $(ratio "$Z_GOOD" "$bbr") | $l | $Z_NOTE |"
}

# Only the protocol. zelt_row NUMBER TITLE SIZE_MB [tool options...]
zelt_row() {
    local n=$1 title=$2 size=$3 l
    shift 3
    l=$(load)
    zelt_run "$LINK_RCV" "$RCV_IP" "$size" "$@"
    # The WebSocket client's progress counts bytes handed to TCP, not bytes that arrived.
    [[ " $* " == *" ws "* ]] && Z_STEADY=-
    row "| $n | $title | $Z_GOOD | $Z_STEADY | $Z_WIRE | $Z_CPU_SND / $Z_CPU_RCV | | | | | | $l | $Z_NOTE |"
}

wants() { [[ " $ROWS " == *" $1 "* ]]; }

main() {
    mkdir -p "$RUN" "$DATA"
    : >"$LOG"
    [ -f "$DATA/key.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
        -nodes -keyout "$DATA/key.pem" -out "$DATA/cert.pem" -days 30 -subj "/CN=nrx-bench" \
        >/dev/null 2>&1
    "$LINK" create >>"$LOG" 2>&1 || { echo "bench: cannot make the namespaces (root?)" >&2; exit 1; }
    trap '"$LINK" destroy >/dev/null 2>&1; rm -rf "$DATA"' EXIT
    local started=$SECONDS q=6104 l

    echo "Benchmarks on $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'), BENCH_QUICK=$QUICK"
    echo
    if wants K; then
        bench/kit-http.sh "$BUILD" && measured 1
        echo
    fi
    if wants T; then
        bench/kit-together.sh "$BUILD" && measured 1
        echo
    fi
    if wants M; then
        bench/kit-memory.sh "$BUILD" && measured 1
        echo
    fi
    if wants D; then
        bench/digest-check.sh "$BUILD" && measured 1
        echo
    fi
    if wants 1; then
        scenario 1 "loopback, ${LOOP_MB} MiB" "$LINK_SND" 127.0.0.1 "$LOOP_MB" 3000000
        # The data path without the start from 5 MiB/s: a sender that starts at 2 Gbit/s.
        l=$(load)
        zelt_run "$LINK_SND" 127.0.0.1 "$LOOP_MB" --init-rate 2000
        row "| 1 | loopback, starting at 2 Gbit/s | $Z_GOOD | $Z_STEADY | $Z_WIRE |" \
            "$Z_CPU_SND / $Z_CPU_RCV | | | | | | $l | $Z_NOTE |"
    fi
    if wants 2; then
        link_up 50 0 1000 $q
        scenario 2 "1 Gbit/s, 50 ms, 0%" "$LINK_RCV" "$RCV_IP" "$GIG_MB" 940000
        link_down
    fi
    if wants 3 || wants 6 || wants 8; then
        link_up 50 10000 1000 $q
        wants 3 && scenario 3 "1 Gbit/s, 50 ms, 1%" "$LINK_RCV" "$RCV_IP" "$GIG_MB" 940000
        wants 6 && zelt_row 6 "row 3, encryption type 5" "$GIG_MB" --encryption 5
        wants 8 && zelt_row 8 "row 3, WebSocket backend" "$GIG_MB" --backend ws
        link_down
    fi
    if wants 4; then
        link_up 50 30000 1000 $q
        scenario 4 "1 Gbit/s, 50 ms, 3%" "$LINK_RCV" "$RCV_IP" "$GIG_MB" 940000
        link_down
    fi
    if wants 5; then
        link_up 200 10000 100 2441
        scenario 5 "100 Mbit/s, 200 ms, 1%" "$LINK_RCV" "$RCV_IP" "$SLOW_MB" 94000
        link_down
    fi
    if wants 7 || wants 8; then
        link_up 50 0 1000 $q
        wants 7 && zelt_row 7 "row 2, rate cap 200 Mbit/s" "$CAP_MB" --rate-cap 200
        wants 8 && zelt_row 8 "row 2, WebSocket backend" "$GIG_MB" --backend ws
        link_down
    fi
    if wants 9; then
        [ "$HEAD_SHOWN" = 1 ] && echo
        bench/kit-rows.sh "$BUILD" "$KIT_MB" "$KIT_S" && measured 1
    fi
    if wants 10 || wants 11; then
        echo
        bench/http-rows.sh "$BUILD" "$KIT_MB" "$KIT_S" "$ROWS" && measured 1
    fi
    if wants 12; then
        echo
        bench/many-files.sh "$BUILD" && measured 1
    fi
    if wants 13; then
        echo
        bench/core-memory.sh "$BUILD" && measured 1
    fi
    echo
    echo "Took $((SECONDS - started)) s; the tools' output is in $LOG."
    measured_or_fail bench "$LOG"
}

main

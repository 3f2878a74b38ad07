#!/bin/bash
# Row 9 of the benchmark table: the kit end to end (nrx-kitperf: NRXC_SendFile, then
# NRXC_ReceiveFile of the same file) against the development server in the receiver's
# namespace, 4 MiB segments, on the links of rows 2 and 3, with the server announcing no
# bit-rate cap and then 1 Gbit/s. Beside it the protocol alone moving the same segments
# one session after another (nrx-zeltperf --repeat), which shows what each segment's start
# costs. Called by bench/run.sh with the namespaces made; prints Markdown rows.
#
#   bench/kit-rows.sh BUILD_DIR SIZE_MIB TIME_LIMIT_S
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=$1
SIZE=$2
LIMIT=$3
BIN=$PWD/$BUILD/bench
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}
LOG=$RUN/bench.log
LINK=bench/link.sh
DATA=/dev/shm/nrx-bench-kit
RCV_IP=198.18.0.2
REST_PORT=47200
UDP_PORT=47201
WS_PORT=47202
SEGMENT_MB=4

source bench/common.sh

# kit_run CAP_BPS: one send and one receive; sets K_UP K_DOWN K_UP_SEG K_DOWN_SEG K_NOTE.
kit_run() {
    local cap=$1
    K_UP=- K_DOWN=- K_UP_SEG=- K_DOWN_SEG=- K_NOTE=
    rm -rf "$DATA" && mkdir -p "$DATA/server" "$DATA/client"
    local args=(--data "$DATA/server" --host "$RCV_IP" --port $REST_PORT --udp-port $UDP_PORT
        --ws-port $WS_PORT --user bench:bench:bench-token --segment-size $((SEGMENT_MB << 20)))
    [ "$cap" != 0 ] && args+=(--max-bitrate "$cap")
    ip netns exec nrxb-rcv "$PWD/$BUILD/tools/devserver/nrx-devserver" "${args[@]}" \
        >"$RUN/devserver.out" 2>&1 &
    local server=$!
    if ! wait_for "$RUN/devserver.out" "listening rest="; then
        K_NOTE="server did not start: $(head -c 200 "$RUN/devserver.out")"
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
        return
    fi
    ip netns exec nrxb-snd timeout $((LIMIT * 2 + 60)) "$BIN/nrx-kitperf" \
        --lib "$PWD/$BUILD/kit/libNorixKit.so" --host "$RCV_IP" --port $REST_PORT \
        --token bench-token --folder "$DATA/client" --size "$SIZE" \
        --segment "$SEGMENT_MB" --time-limit "$LIMIT" --log "$RUN/kit.log" \
        >"$RUN/kitperf.out" 2>&1
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    echo "kit cap=$cap" >>"$LOG"
    grep -v '^ *$' "$RUN/kitperf.out" >>"$LOG"
    rm -rf "$DATA"
    if grep -q "not_run=1" "$RUN/kitperf.out"; then
        K_NOTE=$(sed -n 's/.*why="\(.*\)"/\1/p' "$RUN/kitperf.out")
        K_NOTE="not run: $K_NOTE"
        return
    fi
    local up down
    up=$(grep 'dir=up' "$RUN/kitperf.out")
    down=$(grep 'dir=down' "$RUN/kitperf.out")
    if [ -z "$up" ]; then
        K_NOTE="failed: $(head -c 200 "$RUN/kitperf.out")"
        return
    fi
    K_UP=$(field goodput_mbit "$up")
    K_UP_SEG=$(field segment_ms "$up")
    K_DOWN=$(field goodput_mbit "$down")
    K_DOWN_SEG=$(field segment_ms "$down")
    K_NOTE="upload: $(how_it_ended "$up" 18); download: $(how_it_ended "$down" 34)"
}

# how_it_ended LINE DONE_EVENT: a few words on how one direction of nrx-kitperf ended.
how_it_ended() {
    local event code
    event=$(field event "$1")
    code=$(field code "$1")
    if [ -z "$1" ]; then
        echo "no result"
    elif [ "$(field stopped "$1")" = 1 ]; then
        echo "stopped at ${LIMIT} s"
    elif [ "$event" = "$2" ]; then
        echo "complete"
    elif [ "$code" = 21 ]; then
        # The download asked for more segments than the stopped upload had moved.
        echo "all uploaded segments"
    else
        echo "ended with event $event, code $code"
    fi
}

# zelt_segments CAP_MBIT: the protocol alone moving SEGMENT_MB files one session after
# another for up to LIMIT seconds, in the kit's 992-byte blocks (MTU option 1024: the
# development server records files without a block size, which leaves the protocol its
# default); sets S_RATE and S_SEG (ms per segment).
zelt_segments() {
    local cap=$1 opts=()
    S_RATE=- S_SEG=-
    [ "$cap" != 0 ] && opts=(--rate-cap "$cap")
    ip netns exec nrxb-rcv "$BIN/nrx-zeltperf" server --bind "$RCV_IP" --port $UDP_PORT \
        --transfers 0 "${opts[@]}" >"$RUN/zelt-seg-server.out" 2>&1 &
    local server=$!
    wait_for "$RUN/zelt-seg-server.out" listening
    ip netns exec nrxb-snd timeout $((LIMIT + 30)) "$BIN/nrx-zeltperf" client --host "$RCV_IP" \
        --port $UDP_PORT --size $SEGMENT_MB --repeat $((SIZE / SEGMENT_MB)) --mtu 1024 \
        --time-limit "$LIMIT" "${opts[@]}" >"$RUN/zelt-seg-client.out" 2>&1
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    echo "zelt segments cap=$cap" >>"$LOG"
    cat "$RUN/zelt-seg-client.out" >>"$LOG"
    local line
    line=$(grep '^repeat' "$RUN/zelt-seg-client.out" | tail -1)
    [ -n "$line" ] || return
    S_RATE=$(field goodput_mbit "$line")
    S_SEG=$(field transfer_ms "$line")
}

rm -f "$RUN/kit.log"  # the library's own log of every run below, at debug level
echo "| # | kit end to end, ${SIZE} MiB, ${SEGMENT_MB} MiB segments | server cap |" \
    "NRXC_SendFile Mbit/s | ms per segment | NRXC_ReceiveFile Mbit/s | ms per segment |" \
    "zelt alone, one session per segment: Mbit/s | ms per segment | load | note |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for scenario in "2 50 0" "3 50 10000"; do
    set -- $scenario
    "$LINK" start "$2" "$3" 1000 6104 >>"$LOG" 2>&1
    for cap in 0 1000000000; do
        load=$(load)
        kit_run "$cap"
        zelt_segments $((cap / 1000000))
        label="none"
        [ "$cap" != 0 ] && label="1 Gbit/s"
        echo "| 9 | link of row $1 | $label | $K_UP | $K_UP_SEG | $K_DOWN | $K_DOWN_SEG |" \
            "$S_RATE | $S_SEG | $load | $K_NOTE |"
    done
    "$LINK" stop >>"$LOG" 2>&1
done

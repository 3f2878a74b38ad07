#!/bin/bash
# A link whose rate changes while a file moves: the kit (nrx-kitperf, one upload then one
# download, each its pool's cold start) and curl (PUT, then GET to nginx) in the same runs on
# the emulated link (50 ms, a drop-tail queue of one path volume of the rate in force). Each
# transfer starts on a link of FROM Mbit/s; RATE_CHANGE_AT seconds after its data starts the
# link becomes TO Mbit/s (bench/link.sh toggle), and once the transfer is over it is set back.
# Per transfer, from what the sender put on the link, in windows of 500 ms that start every
# 50 ms: "settled", the first time after the change after which every window stays within
# ±10 % of the new link for 3 s (a window that averages an overshoot and an undershoot cannot
# pass, as it could over a single second); from what reached the receiver: the time until a
# window reaches 90 % of the new link, and the longest stretch, after the change, covered by
# windows below half of it; what the sender offered from 0.3 s to 1.3 s after the change, as a
# part of the new link; the frames the link's queue dropped from the change to the end, and
# those as a part of the frames the sender sent meanwhile. Called with the namespaces made
# (bench/link.sh create); prints a Markdown table, the runs' lines go to
# $NRX_BENCH_RUN/rate-change.txt.
#
#   bench/rate-change.sh BUILD_DIR
#
# Settings (environment):
#   RATE_CHANGE_CASES="1000:500 1000:250 1000:100 100:1000"   FROM:TO in Mbit/s
#   RATE_CHANGE_RUNS=3                               runs per case, kit and curl taking turns
#   RATE_CHANGE_SIZE=768                             file size in MiB
#   RATE_CHANGE_AT=4                                 seconds after the data starts
#   KIT_LIB                                          the kit library (the build's unless told)
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.." || exit 1

CASES=${RATE_CHANGE_CASES:-1000:500 1000:250 1000:100 100:1000}
RUNS=${RATE_CHANGE_RUNS:-3}
SIZE=${RATE_CHANGE_SIZE:-768}
AT=${RATE_CHANGE_AT:-4}
FILES=1
LIMIT=180

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh
export NRX_LINKEMU=$BIN/nrx-linkemu NRX_BENCH_RUN=$RUN
OUT=$RUN/rate-change.txt
export LINK RUN AT NRX_BENCH_NS
WWW=$DATA-www
RCV_IP=198.18.0.2

# The link's queue: one path volume (50 ms) of RATE Mbit/s, in KiB.
queue_kb() { echo $(($1 * 1000 * 50 / 8 / 1024)); }

# sample DIR: every 50 ms "seconds bytes" of the data's direction (up: the client sends), what
# the sender put on the link ($RUN/rate-tx.txt, with its frames: "seconds bytes frames") and
# what reached the receiver ($RUN/rate-rx.txt). The receiver's reader also drives the link: at the data's start, then
# RATE_CHANGE_AT s later the link changes, and at the end (0.3 s without data: the kit's download
# follows its upload within a second, and must start on the link it starts from) it changes
# back and the reader ends (follow waits for it); each event appends "start|change|end SECONDS
# A2B_DROPS B2A_DROPS" to $RUN/rate-events. Each namespace shows only its own devices.
sample() {
    local snd_ns=$LINK_SND snd_dev=$LINK_DEV rcv_ns=$LINK_RCV rcv_dev=$LINK_RCV_DEV
    if [ "$1" = down ]; then
        snd_ns=$LINK_RCV snd_dev=$LINK_RCV_DEV rcv_ns=$LINK_SND rcv_dev=$LINK_DEV
    fi
    : >"$RUN/rate-tx.txt"
    : >"$RUN/rate-rx.txt"
    ip netns exec "$snd_ns" bash -c "while :; do read -r b </sys/class/net/$snd_dev/statistics/tx_bytes
        read -r p </sys/class/net/$snd_dev/statistics/tx_packets
        echo \$EPOCHREALTIME \$b \$p; sleep 0.05; done" >"$RUN/rate-tx.txt" &
    SAMPLER=$!
    DEV=$rcv_dev LINK=$PWD/$LINK ip netns exec "$rcv_ns" bash -c '
        event() {
            [ "$1" = start ] || "$LINK" toggle
            local counts
            counts=$("$LINK" counts 2>/dev/null | sed -n "s/.*queue_full=\([0-9]*\).*/\1/p" | tr "\n" " ")
            echo "$1 $EPOCHREALTIME $counts" >>"$RUN/rate-events"
        }
        start=0 changed=0 quiet=0 prev=0 then=0
        while :; do
            read -r b <"/sys/class/net/$DEV/statistics/rx_bytes"
            now=${EPOCHREALTIME/./}
            echo "$EPOCHREALTIME $b" >>"$RUN/rate-rx.txt"
            if [ $then -gt 0 ]; then
                rate=$(((b - prev) * 8 / (now - then)))  # Mbit/s
                if [ $start = 0 ] && [ $rate -gt 20 ]; then start=$now; event start; fi
                if [ $start != 0 ] && [ $changed = 0 ] && [ $((now - start)) -ge $((AT * 1000000)) ]; then
                    changed=$now
                    event change
                fi
                if [ $changed != 0 ] && [ $rate -lt 1 ]; then quiet=$((quiet + now - then)); else quiet=0; fi
                if [ $quiet -ge 300000 ]; then event end; exit 0; fi
            fi
            prev=$b then=$now
            sleep 0.05
        done' &
    FOLLOWER=$!
}

# follow: until the transfer's end; then the sender's reader stops.
follow() {
    wait "$FOLLOWER"
    kill "$SAMPLER" 2>/dev/null
    wait "$SAMPLER" 2>/dev/null
}

# measure TOOL DIR FROM TO: one result line from a transfer's samples and events.
measure() {
    local tool=$1 dir=$2 from=$3 to=$4 t0 a0 b0 a1 b1
    read -r _ t0 a0 b0 <<<"$(grep '^change ' "$RUN/rate-events" | tail -1)"
    read -r _ _ a1 b1 <<<"$(grep '^end ' "$RUN/rate-events" | tail -1)"
    [ -n "${t0:-}" ] && [ -n "${b1:-}" ] || { echo "tool=$tool dir=$dir from=$from to=$to settled_s=- to90_s=- below_half_s=- offered=- drops=- drop_share=- load=$(load)" >>"$OUT"; return; }
    local drops=$((a1 - a0))
    [ "$dir" = down ] && drops=$((b1 - b0))
    awk -v t0="$t0" -v link="$to" -v tool="$tool" -v dir="$dir" -v from="$from" \
        -v drops="$drops" -v load="$(load)" '
        FNR == 1 { f++ }
        f == 1 && NF == 3 { tt[m] = $1; tx[m] = $2; tp[m] = $3; m++ }
        f == 2 && NF == 2 { ts[n] = $1; rx[n] = $2; n++ }
        # The window of 500 ms that starts at sample i of a series ("t" times, "v" bytes, "c"
        # samples): its end sample in we, its rate in Mbit/s; false past the series end.
        function window(t, v, c, i) {
            for (we = i; we < c && t[we] < t[i] + 0.5; we++) {}
            if (we >= c) return 0
            wr = (v[we] - v[i]) * 8 / (t[we] - t[i]) / 1e6
            return 1
        }
        END {
            # Settled: the first window start after which every window within ±10 % for 3 s.
            settled = -1; from_i = -1
            for (i = 0; i < m; i++) {
                if (tt[i] < t0) continue
                if (!window(tt, tx, m, i)) break
                if (wr < 0.9 * link || wr > 1.1 * link) { from_i = -1; continue }
                if (from_i < 0) from_i = i
                if (tt[we] >= tt[from_i] + 3) { settled = tt[from_i] - t0; break }
            }
            # What reaches the receiver: 90 % of the new link, and the longest stretch below
            # half of it until the data stopped coming (the end is 0.3 s without data).
            for (last = n - 1; last > 0 && rx[last - 1] == rx[last]; last--) {}
            to90 = -1; below = 0; low_from = -1
            for (i = 0; i < n; i++) {
                if (ts[i] < t0) continue
                if (!window(ts, rx, last + 1, i)) break
                if (to90 < 0 && wr >= 0.9 * link) to90 = ts[we] - t0
                if (wr >= link / 2) { low_from = -1; continue }
                if (low_from < 0) low_from = ts[i]
                if (ts[we] - low_from > below) below = ts[we] - low_from
            }
            # What the sender offered 0.3 s to 1.3 s after the change, and its frames from
            # the change to the end.
            a = -1; b = -1; c = -1
            for (i = 0; i < m; i++) {
                if (c < 0 && tt[i] >= t0) c = i
                if (a < 0 && tt[i] >= t0 + 0.3) a = i
                if (b < 0 && tt[i] >= t0 + 1.3) b = i
            }
            offered = (a >= 0 && b > a) ? (tx[b] - tx[a]) * 8 / (tt[b] - tt[a]) / 1e6 / link : -1
            frames = c >= 0 ? tp[m - 1] - tp[c] : 0
            printf "tool=%s dir=%s from=%d to=%d settled_s=%s to90_s=%s below_half_s=%.2f offered=%.2f drops=%d drop_share=%s load=%s\n",
                tool, dir, from, link, (settled < 0) ? "-" : sprintf("%.2f", settled),
                (to90 < 0) ? "-" : sprintf("%.2f", to90), below, offered, drops,
                (frames > 0) ? sprintf("%.2f%%", 100 * drops / frames) : "-", load
        }' "$RUN/rate-tx.txt" "$RUN/rate-rx.txt" >>"$OUT"
    # The samples stay for a look: the last run's of each transfer.
    cp "$RUN/rate-tx.txt" "$RUN/rate-$from-$to-$tool-$dir-tx.txt"
    cp "$RUN/rate-rx.txt" "$RUN/rate-$from-$to-$tool-$dir-rx.txt"
    cp "$RUN/rate-events" "$RUN/rate-$from-$to-$tool-$dir-events.txt"
}

# kit_pass FROM TO: one kit process, its upload and its download.
kit_pass() {
    local from=$1 to=$2
    rm -rf "$DATA" && mkdir -p "$DATA/server" "$DATA/client"
    ip netns exec "$LINK_RCV" "$BUILD/tools/devserver/nrx-devserver" --data "$DATA/server" \
        --host $RCV_IP --port $REST_PORT --udp-port $UDP_PORT --ws-port $WS_PORT \
        --user bench:bench:bench-token --segment-size $((64 << 20)) >"$RUN/devserver.out" 2>&1 &
    local server=$!
    wait_for "$RUN/devserver.out" "listening rest=" || { kill "$server"; return; }
    : >"$RUN/rate-events"
    sample up
    kit_client $RCV_IP "$DATA/client" "$RUN/kit-results.txt" "$RUN/kit-rate-$from-$to.log" &
    local kit=$!
    follow
    measure kit up "$from" "$to"
    : >"$RUN/rate-events"
    sample down
    follow
    measure kit down "$from" "$to"
    wait "$kit"
    kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null
}

# curl_pass FROM TO: one PUT, then one GET of a file of the same size.
curl_pass() {
    local from=$1 to=$2 dir
    for dir in up down; do
        : >"$RUN/rate-events"
        sample "$dir"
        if [ "$dir" = up ]; then
            ip netns exec "$LINK_SND" curl -s -S --max-time $LIMIT -T "$WWW/src.bin" \
                "http://$RCV_IP:$HTTP_PORT/put.bin" >>"$LOG" 2>&1
        else
            ip netns exec "$LINK_SND" curl -s -S --max-time $LIMIT -o "$DATA/get.bin" \
                "http://$RCV_IP:$HTTP_PORT/src.bin" >>"$LOG" 2>&1
        fi
        follow
        measure curl "$dir" "$from" "$to"
        rm -f "$DATA/get.bin" "$WWW/put.bin"
    done
}

: >"$OUT"
mkdir -p "$WWW"
head -c $((SIZE << 20)) /dev/urandom >"$WWW/src.bin"
nginx_start "$LINK_RCV" $RCV_IP $HTTP_PORT "$WWW" >>"$LOG" 2>&1
for c in $CASES; do
    from=${c%:*} to=${c#*:}
    export NRX_LINK_THEN="0 $to $(queue_kb "$to")"
    for r in $(seq 1 "$RUNS"); do
        "$LINK" start 50 0 "$from" "$(queue_kb "$from")" "$r" >>"$LOG" 2>&1
        kit_pass "$from" "$to"
        "$LINK" start 50 0 "$from" "$(queue_kb "$from")" "$r" >>"$LOG" 2>&1
        curl_pass "$from" "$to"
    done
done
nginx_stop >>"$LOG" 2>&1
"$LINK" stop >>"$LOG" 2>&1
rm -rf "$WWW" "$DATA"

echo "| link | tool, direction | settled (every 500 ms within ±10 % for 3 s), s | 90 % of the new link, s | longest below ½ of it, s | offered 0.3–1.3 s after ÷ new link | queue drops after the change | ÷ frames sent | load |"
echo "|---|---|---|---|---|---|---|---|---|"
awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
       k = v["from"] "→" v["to"] "|" v["tool"] " " v["dir"]
       if (!(k in seen)) { seen[k] = 1; order[++n] = k }
       s[k] = s[k] " " v["settled_s"]; r[k] = r[k] " " v["to90_s"]; b[k] = b[k] " " v["below_half_s"]
       o[k] = o[k] " " v["offered"]; d[k] = d[k] " " v["drops"]; p[k] = p[k] " " v["drop_share"]
       l[k] = l[k] " " v["load"] }
     END { for (i = 1; i <= n; i++) { k = order[i]; split(k, q, "|")
           printf "| %s | %s |%s |%s |%s |%s |%s |%s |%s |\n", q[1], q[2], s[k], r[k], b[k], o[k], d[k], p[k], l[k] } }' "$OUT"
measured $(sed -n 's/.*settled_s=\([0-9.]*\).*/\1/p' "$OUT")
measured_or_fail rate-change "$LOG"

#!/bin/bash
# The emulated wide-area link of the benchmarks: two network namespaces, the sender's
# (nrxb-snd, 198.18.0.1) and the receiver's (nrxb-rcv, 198.18.0.2), joined through a
# third (nrxb-link) in which nrx-linkemu forwards every frame between the two veth ends.
# NRX_BENCH_NS names them instead of "nrxb" (and the veth ends), so that two people can
# measure on one machine (at most 12 characters).
# Everything is made and removed by name; nothing else on the machine is touched.
# Needs root.
#
#   link.sh create                    namespaces, veth pairs, addresses, socket sysctls
#   link.sh start RTT_MS LOSS_PPM RATE_MBIT QUEUE_KB [SEED [JITTER_MS]]
#                                     starts the emulator (rate 0: no limit; each way's
#                                     delay varies by up to JITTER_MS / 2 either way;
#                                     NRX_LINK_THEN="MS RATE_MBIT QUEUE_KB": both ways
#                                     take that rate and queue MS after the start)
#   link.sh counts                    prints the running emulator's counts so far
#   link.sh toggle                    swaps its rate and queue with NRX_LINK_THEN's
#   link.sh stop                      stops it and prints its counts
#   link.sh destroy                   removes everything made by create
# NRX_LINKEMU names the emulator binary; NRX_BENCH_RUN the folder for its pid and log.
set -euo pipefail

NS=${NRX_BENCH_NS:-nrxb}
SND=$NS-snd
RCV=$NS-rcv
LNK=$NS-link
V0=${NS}0
V1=${NS}1
SND_IP=198.18.0.1
RCV_IP=198.18.0.2
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}

# Offloads off: large frames would not fit through the raw sockets, and frames with a
# checksum still to be filled in would arrive broken.
no_offloads() {
    ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
}

create() {
    # Without it the offloads stay on and no frame gets through whole.
    command -v ethtool >/dev/null || { echo "link.sh: ethtool is missing (scripts/install-bench-deps.sh)" >&2; return 1; }
    destroy 2>/dev/null || true
    ip netns add $SND
    ip netns add $RCV
    ip netns add $LNK
    ip link add $V0 netns $SND type veth peer name ${V0}l netns $LNK
    ip link add $V1 netns $RCV type veth peer name ${V1}l netns $LNK
    ip -n $SND addr add $SND_IP/24 dev $V0
    ip -n $RCV addr add $RCV_IP/24 dev $V1
    for ns in $SND $RCV $LNK; do
        ip -n $ns link set lo up
    done
    ip -n $SND link set $V0 up
    ip -n $RCV link set $V1 up
    for dev in ${V0}l ${V1}l; do
        ip netns exec $LNK sysctl -qw net.ipv6.conf.$dev.disable_ipv6=1 2>/dev/null || true
        ip -n $LNK link set $dev promisc on up
        no_offloads $LNK $dev
    done
    no_offloads $SND $V0
    no_offloads $RCV $V1
    for ns in $SND $RCV; do
        # TCP stalls near 520 Mbit/s at 50 ms with the default windows.
        ip netns exec $ns sysctl -qw net.ipv4.tcp_rmem="4096 131072 67108864"
        ip netns exec $ns sysctl -qw net.ipv4.tcp_wmem="4096 131072 67108864"
        ip netns exec $ns sysctl -qw net.ipv4.tcp_no_metrics_save=1
    done
    mkdir -p "$RUN"
}

start() {
    local rtt_ms=$1 loss_ppm=$2 rate_mbit=$3 queue_kb=$4 seed=${5:-1} jitter_ms=${6:-0}
    local delay_us=$((rtt_ms * 500))
    local spec="delay_us=$delay_us,loss_ppm=$loss_ppm,rate_kbit=$((rate_mbit * 1000)),queue_bytes=$((queue_kb * 1024))"
    [ "$jitter_ms" = 0 ] || spec+=",jitter_us=$((jitter_ms * 500))"
    if [ -n "${NRX_LINK_THEN:-}" ]; then
        local then_ms then_mbit then_kb
        read -r then_ms then_mbit then_kb <<<"$NRX_LINK_THEN"
        spec+=",then_ms=$then_ms,then_rate_kbit=$((then_mbit * 1000)),then_queue_bytes=$((then_kb * 1024))"
    fi
    stop >/dev/null 2>&1 || true
    mkdir -p "$RUN"
    rm -f "$RUN/linkemu.err"
    ip netns exec $LNK "${NRX_LINKEMU:?NRX_LINKEMU names the emulator}" --if-a ${V0}l --if-b ${V1}l --realtime \
        --a2b "$spec,seed=$seed" --b2a "$spec,seed=$((seed + 1))" \
        >"$RUN/linkemu.out" 2>"$RUN/linkemu.err" &
    echo $! >"$RUN/linkemu.pid"
    # Ready once its raw sockets are open.
    for _ in $(seq 1 50); do
        if grep -q forwarding "$RUN/linkemu.err" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "link.sh: the emulator did not start: $(cat "$RUN/linkemu.err")" >&2
    return 1
}

# One line per direction: a2b (sender to receiver), then b2a.
counts() {
    [ -f "$RUN/linkemu.pid" ] || return 1
    # Before its handler is set, the signal would end the emulator.
    grep -q forwarding "$RUN/linkemu.err" 2>/dev/null || return 1
    local before
    before=$(wc -l <"$RUN/linkemu.out")
    kill -USR1 "$(cat "$RUN/linkemu.pid")" || return 1
    for _ in $(seq 1 100); do
        if [ "$(wc -l <"$RUN/linkemu.out")" -ge $((before + 2)) ]; then
            tail -n +$((before + 1)) "$RUN/linkemu.out" | head -2
            return 0
        fi
        sleep 0.02
    done
    return 1
}

toggle() {
    [ -f "$RUN/linkemu.pid" ] && kill -USR2 "$(cat "$RUN/linkemu.pid")"
}

stop() {
    [ -f "$RUN/linkemu.pid" ] || return 0
    local pid
    pid=$(cat "$RUN/linkemu.pid")
    rm -f "$RUN/linkemu.pid"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    tail -n 2 "$RUN/linkemu.out"
}

destroy() {
    stop >/dev/null 2>&1 || true
    for ns in $SND $RCV $LNK; do
        ip netns del $ns 2>/dev/null || true
    done
}

case "${1:-}" in
create) create ;;
start) shift; start "$@" ;;
counts) counts ;;
toggle) toggle ;;
stop) stop ;;
destroy) destroy ;;
*) sed -n '2,20p' "$0" >&2; exit 2 ;;
esac

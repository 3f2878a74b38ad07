#!/bin/bash
# The kit against plain HTTP (curl / nginx) in the same runs: per condition and file size,
# KIT_HTTP_RUNS runs, each one nrx-kitperf process (two uploads, the first the process's
# cold start, then both downloads) followed by one curl PUT and one curl GET (written to a
# file beside the kit's) of a file of the same size on the same link, so a change of load
# hits both alike. Each cell is "median (min–max)" over the runs. Called by bench/run.sh
# with the namespaces made; prints a Markdown table.
#
#   bench/kit-http.sh BUILD_DIR
#
# Settings (environment):
#   KIT_HTTP_CASES="A A-loaded B"      A: the link of row 2 (1 Gbit/s, 50 ms, no loss);
#                                      A-loaded: A with busy loops on half the cores;
#                                      L16: A with 16 busy loops (two a core on 8 cores);
#                                      B: the link of row 3 (1% loss); C: A with 3% loss;
#                                      J: A whose round trip varies by up to 20 ms either way;
#                                      LO: loopback in the client's namespace (no link);
#                                      A-returning: A, each run's kit process the second against
#                                      the server with the same folder and store (a first one
#                                      moved the same files just before): its cold columns are a
#                                      returning user's first transfers;
#                                      A-slower, A-longer: as A-returning, but the path changed
#                                      between the two processes: the measured one and curl run
#                                      on a 300 Mbit/s link (50 ms), or one of 150 ms (1 Gbit/s);
#                                      a line under the row gives how long the sender of each
#                                      cold transfer sent above 5/4 of the new link's rate
#   KIT_HTTP_SIZES="64 256 1024 4096"  file sizes in MiB
#   KIT_HTTP_RUNS=3                    runs per size
#   KIT_HTTP_SEGMENT=64                segment size in MiB the server hands out (no cap)
#   NRX_BENCH_KIT_DATA                 the kit's tmpfs folder (bench/kit-run.sh); nginx's
#                                      files go beside it
#   NRX_BENCH_DISK=/var/tmp/nrx-bench  for a size whose files do not fit there
#   KIT_UNTIL=moved                    verified: the kit's rates count to each file's
#                                      verification rather than to its last byte
# Each transfer has 40 s per GiB, at least 20 s. The kit's debug log of each run is kept as
# $NRX_BENCH_RUN/kit-CASE-SIZE-RUN.log, the result lines in $NRX_BENCH_RUN/bench.log.
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.." || exit 1

CASES=${KIT_HTTP_CASES:-A A-loaded B}
SIZES=${KIT_HTTP_SIZES:-64 256 1024 4096}
RUNS=${KIT_HTTP_RUNS:-3}
SEGMENT=${KIT_HTTP_SEGMENT:-64}
DISK=${NRX_BENCH_DISK:-/var/tmp/nrx-bench}
FILES=2
RATE=goodput_mbit
[ "${KIT_UNTIL:-moved}" = verified ] && RATE=verified_mbit

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh

FAST=$DATA
WWW=$FAST-www
HOGS=()
DISK_MBIT='' DISK_PROBE_MIB=''

# The background load of A-loaded and L16: $1 busy loops at the default priority, on no
# core in particular (within the cores this script may use). A loop also ends by itself,
# within a second or two, once this script is gone, however it ended.
start_load() {
    for _ in $(seq 1 "$1"); do
        bash -c 'while kill -0 "$1" 2>/dev/null; do for ((i = 0; i < 1000000; i++)); do :; done; done' \
            hog $$ &
        HOGS+=($!)
    done
}
stop_load() {
    [ ${#HOGS[@]} -gt 0 ] || return 0
    kill -TERM "${HOGS[@]}" 2>/dev/null
    wait "${HOGS[@]}" 2>/dev/null
    HOGS=()
}

cleanup() {
    stop_load
    nginx_stop
    rm -rf "$FAST" "$FAST-www" "$DISK/kit" "$DISK/www" "$DISK/probe"
    rmdir "$DISK" 2>/dev/null
}
trap cleanup EXIT
# Stopped by a signal: clean up, then end by that signal, so the caller stops too.
trap 'cleanup; trap - INT EXIT; kill -INT $$' INT
trap 'cleanup; trap - TERM EXIT; kill -TERM $$' TERM

# free_mib DIR: the MiB free on the file system DIR is (or would be made) on.
free_mib() {
    local dir=$1
    until [ -d "$dir" ]; do dir=$(dirname "$dir"); done
    df -P -m "$dir" | awk 'NR == 2 { print $4 }'
}

# probe_disk SIZE_MIB: the disk folder's write rate in Mbit/s (DISK_MBIT), from a file of
# the size (at most 1 GiB) written and synced; measured once.
probe_disk() {
    [ -n "$DISK_MBIT" ] && return
    DISK_PROBE_MIB=$(($1 < 1024 ? $1 : 1024))
    mkdir -p "$DISK/probe"
    local start=$EPOCHREALTIME
    if dd if=/dev/zero of="$DISK/probe/file" bs=1M count="$DISK_PROBE_MIB" conv=fdatasync \
        2>>"$LOG"; then
        DISK_MBIT=$(awk -v m="$DISK_PROBE_MIB" -v s="$start" -v e="$EPOCHREALTIME" \
            'BEGIN { printf "%.0f", m * 8.388608 / (e - s) }')
    else
        DISK_MBIT=failed
    fi
    rm -rf "$DISK/probe"
}

# place SIZE_MIB: sets DATA (the kit's files) and WWW (nginx's) where the size fits: the
# tmpfs folder, else the disk folder, which PLACE_NOTE then names with its rate; false,
# with PLACE_NOTE saying why, when neither has room. A size takes seven files of its size:
# the kit's source, the server's two copies and a download, nginx's file and an uploaded
# copy, and one to spare, as tmpfs's free space is memory the transfers need too.
place() {
    local need=$((7 * $1)) fast disk
    PLACE_NOTE=
    fast=$(free_mib "$FAST")
    if [ "$need" -le "$fast" ]; then
        DATA=$FAST WWW=$FAST-www
        return 0
    fi
    disk=$(free_mib "$DISK")
    if [ "$need" -gt "$disk" ]; then
        PLACE_NOTE="skipped: the size needs $need MiB; $FAST has $fast MiB free, $DISK $disk"
        return 1
    fi
    probe_disk "$1"
    DATA=$DISK/kit WWW=$DISK/www
    PLACE_NOTE="from $DISK ($FAST has $fast MiB free, the size needs $need): the disk"
    if [ "$DISK_MBIT" = failed ]; then
        PLACE_NOTE+=" could not be measured (see the log)"
    else
        PLACE_NOTE+=" wrote $DISK_PROBE_MIB MiB at $DISK_MBIT Mbit/s,"
        if [ "$DISK_MBIT" -gt "$mbit" ]; then
            PLACE_NOTE+=" faster than the link's $mbit"
        else
            PLACE_NOTE+=" not faster than the link's $mbit: the disk may be the limit"
        fi
    fi
}

# spread DECIMALS VALUES...: "median (min–max)" of the values; "-" without any.
spread() {
    local decimals=$1
    shift
    printf '%s\n' "$@" | sort -g | awk -v d="$decimals" '
        NF { v[++n] = $1 }
        END {
            if (!n) { print "-"; exit }
            m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            f = "%." d "f"
            printf f " (" f "–" f ")\n", m, v[1], v[n]
        }'
}
median() { spread "$@" | cut -d' ' -f1; }

# moved KEY DIR [RUN]: KEY of each transfer of one direction (of one run number) that moved
# bytes, whole or stopped part-way, one a line.
moved() {
    local line
    grep "dir=$2 ${3:+run=$3 }" "$RUN/kit-results.txt" | while read -r line; do
        [ "$(field bytes "$line")" != 0 ] && field "$1" "$line"
    done
}

# queue_drops: the frames the link's queue has dropped so far, "UP DOWN" (client to server,
# server to client); empty when the emulator did not answer.
queue_drops() {
    "$LINK" counts 2>>"$LOG" | sed -n 's/.*queue_full=\([0-9]*\).*/\1/p' | paste -sd' '
}

# changed_link CASE: "RTT_MS RATE_MBIT" of the link a case's measured process runs on after a
# first one on link A; nothing for a case whose path stays.
changed_link() {
    case $1 in
        A-slower) echo "50 300" ;;
        A-longer) echo "150 1000" ;;
    esac
}

# A returning user's first process has ended: a changed path's link replaces link A (its
# queue a round trip's, as A's), and what each end puts on the wire is sampled every 50 ms
# (sent_over); the queue drops count from here (drops0 of size_runs).
kit_first_done() {
    local changed
    changed=$(changed_link "$cond")
    if [ -n "$changed" ]; then
        set -- $changed
        mbit=$2
        "$LINK" start "$1" 0 "$2" $(($2 * $1 * 1000 / 8 / 1024)) >>"$LOG" 2>&1
        local ns_dev
        for ns_dev in "$LINK_SND:$LINK_DEV:up" "$LINK_RCV:$LINK_RCV_DEV:down"; do
            IFS=: read -r sampled_ns sampled_dev sampled_dir <<<"$ns_dev"
            ip netns exec "$sampled_ns" bash -c "while :; do
                read -r tx </sys/class/net/$sampled_dev/statistics/tx_bytes
                echo \$EPOCHREALTIME \$tx; sleep 0.05; done" >"$RUN/sent-$sampled_dir.txt" &
            samplers+=($!)
        done
    fi
    drops0=$(queue_drops)
}

# sent_over DIR: the longest time in ms in which the sender of the cold transfer of DIR (the
# client up, the server down) put more than 5/4 of the link's rate on the wire, frames counted
# whole; "-" without samples.
sent_over() {
    local line
    line=$(grep -m1 "dir=$1 run=1 " "$RUN/kit-results.txt") || { echo -; return; }
    awk -v start="$(field start_epoch "$line")" -v wall="$(field wall_s "$line")" \
        -v bound="$((mbit * 1000000 * 5 / 4))" '
        NF == 2 {
            if (n++ && $1 > start && t < start + wall) {
                if (($2 - b) * 8 / ($1 - t) > bound) { over += $1 - t; if (over > most) most = over }
                else over = 0
            }
            t = $1; b = $2
        }
        END { if (n < 2 || start == "") print "-"; else printf "%d\n", most * 1000 }' \
        "$RUN/sent-$1.txt"
}

# since BEFORE AFTER WHICH: AFTER's count minus BEFORE's (WHICH 1: up, 2: down); nothing
# when either is missing.
since() {
    [ -n "$1" ] && [ -n "$2" ] || return 0
    local a=($1) b=($2)
    echo $((b[$3 - 1] - a[$3 - 1]))
}

# size_runs CASE SIZE_MIB: RUNS runs of one size; prints its row.
size_runs() {
    local cond=$1 size=$2 n cold=() later=() down_cold=() down_later=() cpu=() cpu_down=()
    local put=() get=() ratios=() cold_ratios=() wire=() curl_cpu=() curl_cpu_down=()
    local down_ratios=() cold_down_ratios=()
    local machine=() curl_machine=()
    local kit_unfinished=0 curl_unfinished=0 whole v up_cold up_later rate started=$SECONDS
    local drops0 drops1 drops2 kit_drops_up=() kit_drops_down=() curl_drops_up=() curl_drops_down=()
    local samplers=() over_up=() over_down=() changed
    changed=$(changed_link "$cond")
    rm -rf "$WWW" && mkdir -p "$WWW"
    fallocate -l "${size}M" "$WWW/file.bin"
    nginx_start "$ns" "$host" "$HTTP_PORT" "$WWW" || echo "kit-http: nginx did not start" >>"$LOG"
    for n in $(seq 1 "$RUNS"); do
        echo "kit-http case=$cond size=${size}MiB run=$n limit=${LIMIT}s data=$DATA" >>"$LOG"
        # A changed path's first process runs on link A again.
        [ -n "$changed" ] && link_for 2
        drops0=$(queue_drops)
        kit_run "$ns" "$host" "$SEGMENT" 0 "$dev"
        drops1=$(queue_drops)
        if [ -n "$changed" ]; then
            kill "${samplers[@]}" 2>/dev/null
            wait "${samplers[@]}" 2>/dev/null
            samplers=()
            over_up+=("$(sent_over up)") over_down+=("$(sent_over down)")
            echo "kit-http: sent above 5/4 of $mbit Mbit/s run=$n up=${over_up[-1]} ms" \
                "down=${over_down[-1]} ms; the kit's log lines at half a saved rate:" \
                "$(grep -c 'saved path: at half' "$RUN/kit.log" 2>/dev/null), retreating from" \
                "one: $(grep -c 'saved path: retreated' "$RUN/kit.log" 2>/dev/null)" >>"$LOG"
        fi
        echo "kit-http: $K_NOTE" >>"$LOG"
        mv -f "$RUN/kit.log" "$RUN/kit-$cond-$size-$n.log" 2>/dev/null
        mv -f "$RUN/kit-first.log" "$RUN/kit-$cond-$size-$n-first.log" 2>/dev/null
        up_cold=$(moved "$RATE" up 1)
        [ -n "$up_cold" ] && cold+=("$up_cold")
        up_later=$(moved "$RATE" up 2)
        [ -n "$up_later" ] && later+=("$up_later")
        mapfile -t -O "${#down_cold[@]}" down_cold < <(moved "$RATE" down 1)
        mapfile -t -O "${#down_later[@]}" down_later < <(moved "$RATE" down 2)
        mapfile -t -O "${#cpu[@]}" cpu < <(moved cpu_s_per_gbit up 2)
        mapfile -t -O "${#cpu_down[@]}" cpu_down < <(moved cpu_s_per_gbit down 2)
        v=$(machine_cpu up 2)
        [ "$v" != - ] && machine+=("$v")
        v=$(sed -n 's/.*wire\/file up \([0-9.]*\).*/\1/p' <<<"$K_NOTE")
        [ -n "$v" ] && wire+=("$v")
        whole=$(grep -cE "dir=up .* event=18 |dir=down .* event=34 " "$RUN/kit-results.txt")
        kit_unfinished=$((kit_unfinished + 2 * FILES - whole))

        rate=$(curl_rate ip netns exec "$LINK_SND" curl -o /dev/null -T "$WWW/file.bin" \
            "http://$host:$HTTP_PORT/up/run-$n.bin")
        rm -f "$WWW/up/run-$n.bin"
        v=${rate%\*}
        [ "$v" != - ] && put+=("$v")
        [ "$v" != "$rate" ] || [ "$v" = - ] && curl_unfinished=$((curl_unfinished + 1))
        [ "$(cat "$RUN/curl-cpu")" != - ] && curl_cpu+=("$(cat "$RUN/curl-cpu")")
        [ "$(cat "$RUN/curl-machine-cpu")" != - ] && curl_machine+=("$(cat "$RUN/curl-machine-cpu")")
        [ "$v" != - ] && [ -n "$up_cold" ] && cold_ratios+=("$(ratio "$up_cold" "$v")")
        v=$(ratio "$up_later" "$v")
        [ "$v" != - ] && ratios+=("$v")
        echo "curl put ${size}MiB run=$n mbit=$rate cpu_s_per_gbit=$(cat "$RUN/curl-cpu")" \
            "machine_cpu_s_per_gbit=$(cat "$RUN/curl-machine-cpu")" >>"$LOG"
        echo "kit up later run=$n machine_cpu_s_per_gbit=$(machine_cpu up 2)" >>"$LOG"

        # curl writes the file where the kit's downloads go, so both CPU figures include the write.
        rate=$(curl_rate ip netns exec "$LINK_SND" curl -o "$WWW/got-run-$n.bin" \
            "http://$host:$HTTP_PORT/file.bin")
        rm -f "$WWW/got-run-$n.bin"
        v=${rate%\*}
        [ "$v" != - ] && get+=("$v")
        [ "$v" != "$rate" ] || [ "$v" = - ] && curl_unfinished=$((curl_unfinished + 1))
        [ "$(cat "$RUN/curl-cpu")" != - ] && curl_cpu_down+=("$(cat "$RUN/curl-cpu")")
        for k in 1 2; do
            v=$(ratio "$(moved "$RATE" down $k | head -1)" "${rate%\*}")
            [ "$v" = - ] && continue
            [ $k = 1 ] && cold_down_ratios+=("$v") || down_ratios+=("$v")
        done
        echo "curl get ${size}MiB run=$n mbit=$rate cpu_s_per_gbit=$(cat "$RUN/curl-cpu")" >>"$LOG"
        drops2=$(queue_drops)
        mapfile -t -O "${#kit_drops_up[@]}" kit_drops_up < <(since "$drops0" "$drops1" 1)
        mapfile -t -O "${#kit_drops_down[@]}" kit_drops_down < <(since "$drops0" "$drops1" 2)
        mapfile -t -O "${#curl_drops_up[@]}" curl_drops_up < <(since "$drops1" "$drops2" 1)
        mapfile -t -O "${#curl_drops_down[@]}" curl_drops_down < <(since "$drops1" "$drops2" 2)
        echo "queue drops run=$n kit up=$(since "$drops0" "$drops1" 1) down=$(since "$drops0" "$drops1" 2)" \
            "curl up=$(since "$drops1" "$drops2" 1) down=$(since "$drops1" "$drops2" 2)" >>"$LOG"
    done
    nginx_stop
    rm -rf "$WWW"
    echo "kit-http case=$cond size=${size}MiB took $((SECONDS - started)) s" >>"$LOG"
    echo "| $cond | $LOAD | $size | $(spread 0 "${cold[@]}") | $(spread 0 "${later[@]}") |" \
        "$(spread 0 "${down_cold[@]}") | $(spread 0 "${down_later[@]}") |" \
        "$(spread 0 "${put[@]}") | $(spread 0 "${get[@]}") |" \
        "$(spread 2 "${cold_ratios[@]}") | $(spread 2 "${ratios[@]}") |" \
        "$(spread 2 "${cold_down_ratios[@]}") | $(spread 2 "${down_ratios[@]}") | $(median 2 "${wire[@]}") |" \
        "$(median 3 "${cpu[@]}") / $(median 3 "${curl_cpu[@]}") |" \
        "$(median 3 "${machine[@]}") / $(median 3 "${curl_machine[@]}") |" \
        "$(median 3 "${cpu_down[@]}") / $(median 3 "${curl_cpu_down[@]}") |" \
        "$(median 0 "${kit_drops_up[@]}") / $(median 0 "${curl_drops_up[@]}") |" \
        "$(median 0 "${kit_drops_down[@]}") / $(median 0 "${curl_drops_down[@]}") |" \
        "kit $kit_unfinished / curl $curl_unfinished |"
    [ -n "$changed" ] && note_row "$cond" "$size" "the cold transfers' sender above 5/4 of the new\
 link ($mbit Mbit/s, $(cut -d' ' -f1 <<<"$changed") ms) for at most, ms: up $(spread 0 "${over_up[@]}"),\
 down $(spread 0 "${over_down[@]}")"
    return 0
}

note_row() { echo "| $1 | $LOAD | $2 | $3 | | | | | | | | | | | | | | | | |"; }

rm -f "$RUN/kit.log"
echo "Kit (${SEGMENT} MiB segments, no server cap; $FILES files a run: cold and later upload," \
    "then both downloads) against curl PUT / GET to nginx (TCP $(tcp_of "$LINK_SND") / $(tcp_of "$LINK_RCV"))" \
    "in the same runs, runs per size: $RUNS; Mbit/s as median (min–max), the kit's counted to" \
    "$([ "$RATE" = verified_mbit ] && echo "each file's verification" || echo "its last byte"). A: 1 Gbit/s, 50 ms, no loss;" \
    "A-loaded: A beside a CPU load of $(($(nproc) / 2)) busy loops (half of $(nproc) cores), nice 0, not" \
    "pinned; L16: A beside 16 busy loops; B: A with 1% loss; C: A with 3% loss; J: A whose round trip varies by up to 20 ms" \
    "either way (every 10 ms each way); LO: loopback, server and nginx in the client's namespace; A-returning: A, each run's" \
    "kit process the second with the same folder and store (a first one moved the same files just before), so its cold" \
    "columns are a returning user's first transfers; A-slower, A-longer: as A-returning, the measured process and curl on" \
    "a changed path: 300 Mbit/s, 50 ms, or 1 Gbit/s, 150 ms. Each transfer has 40 s per GiB (at least 20 s); one stopped" \
    "there counts with the rate it moved, and as unfinished. Queue drops: frames the link's drop-tail" \
    "queue dropped while the kit's process ran, and while curl's PUT and GET ran (up: client to server)." \
    "Machine CPU: every process and interrupt of the machine while the kit's later upload and curl's" \
    "PUT ran (both ends and the link; TCP sends much of its data from interrupts that its process" \
    "is not charged for): a figure for a quiet machine."
echo
echo "| case | load (1 min) at start | MiB | kit up cold | kit up later | kit down cold |" \
    "kit down later | curl up | curl down | cold up ÷ curl up | later up ÷ curl up |" \
    "cold down ÷ curl down | later down ÷ curl down |" \
    "wire bytes ÷ file bytes up | CPU s/Gbit up, kit (later) / curl |" \
    "machine CPU s/Gbit up, kit (later) / curl |" \
    "CPU s/Gbit down, kit (later) / curl | queue drops up, kit / curl |" \
    "queue drops down, kit / curl | unfinished |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for cond in $CASES; do
    case $cond in
        A | A-loaded | L16 | A-returning | A-slower | A-longer) link=2 ;;
        B) link=3 ;;
        C) link=3pct ;;
        J) link=jitter ;;
        LO) link=loopback ;;
        *) echo "kit-http: unknown case $cond (A, A-loaded, L16, A-returning, A-slower, A-longer, B, C, J or LO)" >&2
           continue ;;
    esac
    KIT_RETURNING=0
    [ "$cond" = A-returning ] || [ -n "$(changed_link "$cond")" ] && KIT_RETURNING=1
    if ! link_for "$link"; then
        LOAD=$(load)
        note_row "$cond" - "skipped: the emulated link did not start (see $LOG)"
        continue
    fi
    [ "$cond" = A-loaded ] && start_load $(($(nproc) / 2))
    [ "$cond" = L16 ] && start_load 16
    LOAD=$(load)
    for SIZE in $SIZES; do
        if ! [[ $SIZE =~ ^[1-9][0-9]*$ ]]; then
            echo "kit-http: size $SIZE is not a whole number of MiB" >&2
            continue
        fi
        LIMIT=$(((40 * SIZE + 1023) / 1024))
        [ "$LIMIT" -lt 20 ] && LIMIT=20
        if ! place "$SIZE"; then
            note_row "$cond" "$SIZE" "$PLACE_NOTE"
            continue
        fi
        [ -n "$PLACE_NOTE" ] && note_row "$cond" "$SIZE" "$PLACE_NOTE"
        size_runs "$cond" "$SIZE"
    done
    stop_load
    "$LINK" stop >>"$LOG" 2>&1
done
measured_or_fail kit-http "$LOG"

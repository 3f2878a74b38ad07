#!/bin/bash
# Transfers side by side on link A (1 Gbit/s, 50 ms, no loss), the kit against plain HTTP
# (curl / nginx) in the same runs:
#   P4: one nrx-kitperf process moving four files at once (--parallel 4), twice: four
#       uploads together, cold, then four later ones; then the downloads alike; beside it
#       four curl PUTs at once, then four GETs at once;
#   C2: two nrx-kitperf processes started together, each the usual two uploads one after
#       the other and then both downloads; beside it two curl PUTs at once, then two GETs.
# Per run and case one row: what the transfers that ran together moved over the time from
# the first start to the last end (Mbit/s), each one's rate and Jain's fairness index of
# those rates (1: all equal), for the kit's cold and later groups and for curl; and every
# upload of the run over the time from the first start to the last end (two processes do
# not start their later uploads at the same time). Called by
# bench/run.sh with the namespaces made; prints a Markdown table.
#
#   bench/kit-together.sh BUILD_DIR
#
# Settings (environment): KIT_TOGETHER_CASES="P4 C2"; KIT_TOGETHER_SIZE=256 (MiB a file);
# KIT_TOGETHER_RUNS=2; KIT_HTTP_SEGMENT=64 (segment size in MiB the server hands out);
# KIT_UNTIL=moved (verified: the kit's transfers end at their file's verification rather
# than at their last byte).
# Each transfer has 40 s per GiB of all the files moving together (at least 20 s).
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.." || exit 1

CASES=${KIT_TOGETHER_CASES:-P4 C2}
SIZE=${KIT_TOGETHER_SIZE:-256}
RUNS=${KIT_TOGETHER_RUNS:-2}
SEGMENT=${KIT_HTTP_SEGMENT:-64}

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh

WWW=$DATA-www
trap 'nginx_stop; rm -rf "$WWW"' EXIT

# together DIR GROUP: of the kit's transfers of one direction and group (those that ran
# together; a pattern such as "[0-9]+": every group), "total Mbit/s|each Mbit/s, comma
# separated|Jain's index"; "-|-|-" without any.
together() {
    awk -v dir="$1" -v group="$2" -v verified="$([ "${KIT_UNTIL:-moved}" = verified ] && echo 1)" '
        $0 ~ "^kit .*dir=" dir " " && $0 ~ " group=(" group ") " {
            for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
            n++; bytes += f["bytes"]; r = f[verified ? "verified_mbit" : "goodput_mbit"]
            each = each (n > 1 ? ", " : "") r
            sum += r; squares += r * r
            end = f["start_epoch"] + (verified ? f["verified_s"] : f["wall_s"])
            if (n == 1 || f["start_epoch"] < first) first = f["start_epoch"]
            if (end > last) last = end
        }
        END {
            if (!n || last <= first) { print "-|-|-"; exit }
            printf "%.0f|%s|%.3f\n", bytes * 8 / (last - first) / 1e6, each, squares ? sum * sum / (n * squares) : 0
        }' "$RUN/kit-results.txt"
}

# curl_together N UP: N curl PUTs (UP=1) or GETs of the file at once; prints the same three
# fields as together, over the time from the first start to the last end ("*" marks a curl
# cut off at the time limit).
curl_together() {
    local n=$1 up=$2 k pids=() start end
    start=$EPOCHREALTIME
    for k in $(seq 1 "$n"); do
        if [ "$up" = 1 ]; then
            ip netns exec "$LINK_SND" curl -s -S --max-time "$LIMIT" -o /dev/null \
                -w '%{size_upload} %{time_total} %{exitcode}\n' -T "$WWW/file.bin" \
                "http://$host:$HTTP_PORT/up/together-$k.bin" >"$RUN/curl-$k.out" 2>>"$LOG" &
        else
            ip netns exec "$LINK_SND" curl -s -S --max-time "$LIMIT" -o /dev/null \
                -w '%{size_download} %{time_total} %{exitcode}\n' \
                "http://$host:$HTTP_PORT/file.bin" >"$RUN/curl-$k.out" 2>>"$LOG" &
        fi
        pids+=($!)
    done
    wait "${pids[@]}"
    end=$EPOCHREALTIME
    rm -f "$WWW"/up/together-*.bin
    for k in $(seq 1 "$n"); do cat "$RUN/curl-$k.out"; done | awk -v s="$start" -v e="$end" '
        NF == 3 && $2 > 0 {
            n++; bytes += $1; r = $1 * 8 / $2 / 1e6; sum += r; squares += r * r
            each = each (n > 1 ? ", " : "") sprintf("%.0f%s", r, $3 == 28 ? "*" : "")
        }
        END {
            if (!n) { print "-|-|-"; exit }
            printf "%.0f|%s|%.3f\n", bytes * 8 / (e - s) / 1e6, each, sum * sum / (n * squares)
        }'
}

# unfinished: the kit's transfers of the run that did not end whole, and the processes that
# could not start (no package, no session), whose transfers never began.
unfinished() {
    local all whole not_run
    all=$(grep -c "^kit .*dir=" "$RUN/kit-results.txt")
    whole=$(grep -cE "^kit .*(dir=up .* event=18 |dir=down .* event=34 )" "$RUN/kit-results.txt")
    not_run=$(grep -c "^kit .*not_run=1" "$RUN/kit-results.txt")
    echo "$((all - whole))$([ "$not_run" != 0 ] && echo "; $not_run process(es) not run: $(sed -n 's/.*why="\(.*\)"/\1/p' "$RUN/kit-results.txt" | head -1)")"
}

cell() { cut -d'|' -f"$2" <<<"$1"; }

echo "Side by side on link A (1 Gbit/s, 50 ms, no loss), ${SIZE} MiB a file, ${SEGMENT} MiB" \
    "segments: P4, one kit process moving four files at once, twice (cold, later), against four" \
    "curl PUTs / GETs at once; C2, two kit processes at once (each a cold upload, a later one," \
    "then both downloads) against two curl PUTs / GETs at once. Together: the bytes over the time" \
    "from the first start to the last end, Mbit/s; each: every transfer's own rate; Jain's index" \
    "of those rates."
echo
echo "| case | load (1 min) at start | kit up together, cold / later | kit up, every upload of the run |" \
    "kit up each, later |" \
    "Jain kit up, cold / later | kit down together, cold / later | Jain kit down, cold / later |" \
    "curl up together | curl up each | Jain curl up | curl down together | Jain curl down |" \
    "kit ÷ curl up, later | kit ÷ curl down, later | wire bytes ÷ file bytes up | kit unfinished |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for case in $CASES; do
    case $case in
        P4) n=4 ;;
        C2) n=2 ;;
        *) echo "kit-together: unknown case $case (P4 or C2)" >&2; continue ;;
    esac
    link_for 2 || { echo "| $case | $(load) | skipped: the emulated link did not start |"; continue; }
    LIMIT=$(((40 * SIZE * n + 1023) / 1024))
    [ "$LIMIT" -lt 20 ] && LIMIT=20
    rm -rf "$WWW" && mkdir -p "$WWW"
    fallocate -l "${SIZE}M" "$WWW/file.bin"
    nginx_start "$ns" "$host" "$HTTP_PORT" "$WWW" || echo "kit-together: nginx did not start" >>"$LOG"
    for r in $(seq 1 "$RUNS"); do
        l=$(load)
        echo "kit-together case=$case size=${SIZE}MiB run=$r limit=${LIMIT}s" >>"$LOG"
        if [ "$case" = P4 ]; then
            FILES=8 KIT_PARALLEL=4 kit_run "$ns" "$host" "$SEGMENT" 0 "$dev"
        else
            FILES=2 KIT_CLIENTS=2 kit_run "$ns" "$host" "$SEGMENT" 0 "$dev"
        fi
        echo "kit-together: $K_NOTE" >>"$LOG"
        for f in "$RUN"/kit.log "$RUN"/kit-[0-9].log; do
            [ -f "$f" ] && mv -f "$f" "$RUN/together-$case-$r-$(basename "$f")"
        done
        up1=$(together up 1) up2=$(together up 2) down1=$(together down 1) down2=$(together down 2)
        all=$(together up "[0-9]+")
        measured "$(cell "$up2" 1)" "$(cell "$down2" 1)"
        wire=$(sed -n 's/.*wire\/file up \([0-9.]*\).*/\1/p' <<<"$K_NOTE")
        cu=$(curl_together "$n" 1)
        cdown=$(curl_together "$n" 0)
        echo "kit-together curl up $cu down $cdown" >>"$LOG"
        echo "| $case | $l | $(cell "$up1" 1) / $(cell "$up2" 1) | $(cell "$all" 1) | $(cell "$up2" 2) |" \
            "$(cell "$up1" 3) / $(cell "$up2" 3) | $(cell "$down1" 1) / $(cell "$down2" 1) |" \
            "$(cell "$down1" 3) / $(cell "$down2" 3) | $(cell "$cu" 1) | $(cell "$cu" 2) |" \
            "$(cell "$cu" 3) | $(cell "$cdown" 1) | $(cell "$cdown" 3) |" \
            "$(ratio "$(cell "$up2" 1)" "$(cell "$cu" 1)") | $(ratio "$(cell "$down2" 1)" "$(cell "$cdown" 1)") |" \
            "${wire:--} | $(unfinished) |"
    done
    nginx_stop
    rm -rf "$WWW"
    "$LINK" stop >>"$LOG" 2>&1
done
measured_or_fail kit-together "$LOG"

#!/bin/bash
# Row M: the kit's resident size as top shows it (VmRSS, its RES column) beside curl's, on
# loopback in the client's namespace. Per run and case, one nrx-kitperf process signs in,
# sends KIT_MEMORY_FILES files of KIT_MEMORY_SIZE MiB one after another, idles 5 s, receives
# them back, idles 5 s, signs out and in KIT_MEMORY_FILES times and idles 5 s again
# (nrx-kitperf --sign-outs); then one curl process GETs a file of the same size from nginx as
# many times. A case is a backend and the server's segment size in MiB (KIT_MEMORY_CASES,
# "udp-4 udp-64 ws-4 ws-64"): small segments mean more sessions at once, each with its
# threads. Each library of KIT_MEMORY_LIBS ("LABEL=PATH ..."; the build's own unless told)
# runs every case KIT_MEMORY_RUNS times, the libraries taking turns. Each cell is
# "median (min–max)" in MiB over the runs; a difference is taken within each run. Called by
# bench/run.sh with the namespaces made; prints a Markdown table.
#
#   bench/kit-memory.sh BUILD_DIR
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.." || exit 1

LIBS=${KIT_MEMORY_LIBS:-this=$BUILD/kit/libNorixKit.so}
CASES=${KIT_MEMORY_CASES:-udp-4 udp-64 ws-4 ws-64}
RUNS=${KIT_MEMORY_RUNS:-3}
FILES=${KIT_MEMORY_FILES:-10}
SIZE=${KIT_MEMORY_SIZE:-64}
LIMIT=60

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh

WWW=$DATA-www

# mib KIB...: each KiB figure in MiB with one decimal
mib() { for k in "$@"; do awk -v k="$k" 'BEGIN { if (k == "" || k < 0) print "-"; else printf "%.1f\n", k / 1024 }'; done; }
# grown KIB BASE_KIB: KIB - BASE_KIB in MiB, signed, with one decimal
grown() { awk -v k="$1" -v b="$2" 'BEGIN { if (k == "" || b == "" || k < 0) print "-"; else printf "%+.1f\n", (k - b) / 1024 }'; }
# spread FILE: "median (min–max)" of the numbers in FILE, one a line
spread() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (!NR) { print "-"; exit }
        printf "%s (%s–%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

link_for loopback
mkdir -p "$RUN/memory"
rm -f "$RUN"/memory/*
mkdir -p "$WWW" && head -c $((SIZE << 20)) /dev/urandom >"$WWW/file.bin"
nginx_start "$ns" "$host" "$HTTP_PORT" "$WWW" || echo "kit-memory: nginx did not start" >>"$LOG"
urls=()
for _ in $(seq 1 "$FILES"); do urls+=(-o /dev/null "http://$host:$HTTP_PORT/file.bin"); done
loads=()
for run in $(seq 1 "$RUNS"); do
    for entry in $LIBS; do
        label=${entry%%=*}
        for case in $CASES; do
            backend=${case%-*} segment=${case#*-}
            loads+=("$(load)")
            KIT_LIB=${entry#*=} KIT_PERF_ARGS="--sign-outs $FILES --backend $backend" \
                kit_run "$ns" "$host" "$segment" 0 "$dev"
            line=$(grep '^kitmem ' "$RUN/kit-results.txt")
            [ -n "$line" ] || echo "kit-memory: $label $case run $run: $K_NOTE" >>"$LOG"
            m=$RUN/memory/$label-$case
            base=$(field signed_in_kib "$line")
            measured "$base"
            mib "$base" >>"$m-signed_in"
            for key in after_uploads after_transfers after_sign_outs; do
                grown "$(field ${key}_kib "$line")" "$base" >>"$m-$key"
            done
            mib "$(field peak_kib "$line")" >>"$m-peak"
            grown "$(field after_transfers_anon_kib "$line")" \
                "$(field signed_in_anon_kib "$line")" >>"$m-anon"
        done
    done
    # curl's highest resident size over the same number of downloads.
    ip netns exec "$ns" /usr/bin/time -f %M -o "$RUN/memory/curl.kib" \
        curl -s "${urls[@]}" 2>>"$LOG"
    mib "$(cat "$RUN/memory/curl.kib")" >>"$RUN/memory/curl"
done
nginx_stop
rm -rf "$WWW"

loads_sorted=$(printf '%s\n' "${loads[@]}" | sort -n)
echo "### Row M: resident size (VmRSS, top's RES), MiB, $FILES files of $SIZE MiB on loopback;" \
    "load $(head -1 <<<"$loads_sorted")–$(tail -1 <<<"$loads_sorted")"
echo
echo "| library | backend, segments | signed in | after $FILES up, idle 5 s | after $FILES up +" \
    "$FILES down, idle 5 s | after $FILES sign-outs, idle 5 s | anonymous part, after up + down |" \
    "kit peak | curl peak, $FILES GETs |"
echo "|---|---|---|---|---|---|---|---|---|"
for entry in $LIBS; do
    label=${entry%%=*}
    for case in $CASES; do
        m=$RUN/memory/$label-$case
        echo "| $label | ${case%-*}, ${case#*-} MiB | $(spread "$m-signed_in") |" \
            "$(spread "$m-after_uploads") | $(spread "$m-after_transfers") |" \
            "$(spread "$m-after_sign_outs") | $(spread "$m-anon") | $(spread "$m-peak") |" \
            "$(spread "$RUN/memory/curl") |"
    done
done
echo
echo "After: the difference from signed in, within each run."
measured_or_fail kit-memory "$LOG"

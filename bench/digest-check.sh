#!/bin/bash
# The cost of the kit's check of a download against its own digests of the segments (read
# back through its own descriptor before the verdict): per file size, the later download
# of an nrx-kitperf run (two uploads, then both downloads) with the library under test and
# with a library without the check, taking turns, each followed by one curl GET of a file of
# the same size from nginx in the same namespace, on loopback. Figures: the time from the
# data moved (event 34) to the file verified (event 35), the time from the call to the file
# verified, the download's CPU seconds per gigabit (its verification included), and curl's
# rate and CPU beside them; each cell "median (min–max)" over the runs. Needs root: it runs
# in a network namespace of its own. Row D of bench/run.sh.
#
#   DIGEST_WITHOUT=LIBRARY bench/digest-check.sh BUILD_DIR
#
# Settings (environment): DIGEST_WITHOUT, a libNorixKit.so built without the check (the
# commit before it); DIGEST_SIZES="256 1024" (MiB), DIGEST_RUNS=3, DIGEST_SEGMENT=64 (MiB
# segments the server hands out). The result lines go to $NRX_BENCH_RUN/bench.log.
set -uo pipefail
# A build folder named relative to where this was called from.
BUILD=$(realpath -e -- "$1") || exit 1
cd "$(dirname "$0")/.." || exit 1

WITHOUT=${DIGEST_WITHOUT:?DIGEST_WITHOUT must name a library without the check}
SIZES=${DIGEST_SIZES:-256 1024}
RUNS=${DIGEST_RUNS:-3}
SEGMENT=${DIGEST_SEGMENT:-64}
FILES=2
LIMIT=60
export NRX_BENCH_SND_NS=nrxdigest-lo

source bench/common.sh
source bench/kit-run.sh
source bench/nginx.sh

WWW=$DATA-www
mkdir -p "$RUN"

cleanup() {
    nginx_stop
    ip netns del "$SND_NS" 2>/dev/null
    rm -rf "$WWW" "$DATA"
}
trap cleanup EXIT
ip netns add "$SND_NS" && ip netns exec "$SND_NS" ip link set lo up || exit 1
nginx_start "$SND_NS" 127.0.0.1 "$HTTP_PORT" "$WWW" || { echo "nginx did not start"; exit 1; }

# median DECIMALS VALUES...: "median (min–max)"; "-" without values.
median() {
    local decimals=$1
    shift
    [ $# -gt 0 ] || { echo -; return; }
    printf '%s\n' "$@" | sort -g | awk -v d="$decimals" '{ v[NR] = $1 }
        END { f = "%." d "f"; m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf f " (" f "–" f ")\n", m, v[1], v[NR] }'
}

echo "| MiB | library | moved → verified s | call → verified s | CPU s/Gbit down | exact |" \
    "curl GET Mbit/s | curl CPU s/Gbit | load |"
echo "|---|---|---|---|---|---|---|---|---|"
for size in $SIZES; do
    SIZE=$size
    head -c $((size << 20)) /dev/urandom >"$WWW/file.bin"
    declare -A moved=() verified=() cpu=() exact=() curl=() curl_cpu=() loads=()
    for run in $(seq 1 "$RUNS"); do
        for lib in with without; do
            if [ $lib = with ]; then KIT_LIB=$BUILD/kit/libNorixKit.so; else KIT_LIB=$WITHOUT; fi
            export KIT_LIB
            loads[$lib]+="$(load) "
            kit_run "$SND_NS" 127.0.0.1 "$SEGMENT" 0 lo
            line=$(grep "dir=down run=2 " "$RUN/kit-results.txt")
            moved[$lib]+="$(field moved_to_verified_s "$line") "
            verified[$lib]+="$(field verified_s "$line") "
            measured "$(field verified_s "$line")"
            cpu[$lib]+="$(field cpu_s_per_gbit "$line") "
            exact[$lib]+="$(field exact "$line")"
            rate=$(curl_rate ip netns exec "$SND_NS" curl -o "$WWW/got.bin" \
                "http://127.0.0.1:$HTTP_PORT/file.bin")
            curl[$lib]+="${rate%\*} "
            curl_cpu[$lib]+="$(cat "$RUN/curl-cpu") "
            rm -f "$WWW/got.bin"
            echo "digest size=${size}MiB run=$run lib=$lib $line curl_mbit=$rate" \
                "curl_cpu_s_per_gbit=$(cat "$RUN/curl-cpu")" >>"$LOG"
        done
    done
    for lib in with without; do
        # shellcheck disable=SC2086  # the lists split into their values
        echo "| $size | $lib the check | $(median 3 ${moved[$lib]}) | $(median 3 ${verified[$lib]}) |" \
            "$(median 3 ${cpu[$lib]}) | ${exact[$lib]} | $(median 0 ${curl[$lib]}) |" \
            "$(median 3 ${curl_cpu[$lib]}) | ${loads[$lib]}|"
    done
    unset moved verified cpu exact curl curl_cpu loads
done
measured_or_fail digest-check "$LOG"

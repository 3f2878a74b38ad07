#!/bin/bash
# Row 13: the program's memory around transfers, through its core (nrx-corememory): one user
# uploads CORE_MEMORY_TRANSFERS files of CORE_MEMORY_SIZE MiB to another, who receives them,
# then the process idles CORE_MEMORY_IDLE s and signs out; CORE_MEMORY_RUNS runs, each against
# a fresh development server on 127.0.0.1 with a private HOME. Each cell is MiB resident (as
# top shows it) and, in parentheses, anonymous. Prints a Markdown table; the tools' output goes
# to $NRX_BENCH_RUN/core-memory.log.
#
#   bench/core-memory.sh [BUILD_DIR]   CORE_MEMORY_TRANSFERS=10 CORE_MEMORY_SIZE=64
#                                      CORE_MEMORY_IDLE=30 CORE_MEMORY_RUNS=3
set -uo pipefail
# A build folder named relative to where this was called from, or the checkout's own.
BUILD=$(realpath -e -- "${1:-$(dirname "$0")/../build}") || exit 1
cd "$(dirname "$0")/.."

TRANSFERS=${CORE_MEMORY_TRANSFERS:-10}
SIZE=${CORE_MEMORY_SIZE:-64}
IDLE=${CORE_MEMORY_IDLE:-30}
RUNS=${CORE_MEMORY_RUNS:-3}
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}
LOG=$RUN/core-memory.log
WORK=/dev/shm/nrx-bench-core-memory  # tmpfs: the disk is not what is measured

source bench/common.sh

# cell LINE KEY: "resident (anonymous)" in MiB with one decimal
cell() {
    awk -v r="$(field "${2}_kib" "$1")" -v a="$(field "${2}_anon_kib" "$1")" \
        'BEGIN { if (r == "") print "-"; else printf "%.1f (%.1f)", r / 1024, a / 1024 }'
}

mkdir -p "$RUN"
: >"$LOG"
server=
trap '[ -n "$server" ] && kill -TERM "$server" 2>/dev/null; rm -rf "$WORK"' EXIT

echo "| run | signed in | $TRANSFERS + $TRANSFERS transfers of $SIZE MiB, 5 s after |" \
    "$IDLE s idle after | 5 s after the sign-out | load |"
echo "|---|---|---|---|---|---|"
for run in $(seq 1 "$RUNS"); do
    rm -rf "$WORK" && mkdir -p "$WORK/server" "$WORK/home" "$WORK/files"
    l=$(load)
    if ! devserver_start "$BUILD" "$WORK/server" "$RUN/core-memory-devserver.out"; then
        echo "| $run | server did not start | | | | $l |"
        continue
    fi
    HOME=$WORK/home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= QT_QPA_PLATFORM=offscreen \
        timeout 900 "$BUILD/bench/nrx-corememory" --port "$port" --folder "$WORK/files" \
        --transfers "$TRANSFERS" --size $((SIZE << 20)) --idle "$IDLE" \
        >"$RUN/core-memory.out" 2>>"$LOG"
    kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=
    echo "run $run load $l" >>"$LOG"
    cat "$RUN/core-memory.out" >>"$LOG"
    line=$(grep '^corememory ' "$RUN/core-memory.out" | tail -1)
    measured "$(field signed_in_kib "$line")"
    echo "| $run | $(cell "$line" signed_in) | $(cell "$line" after_transfers) |" \
        "$(cell "$line" idle) | $(cell "$line" after_sign_out) | $l |"
done
measured_or_fail core-memory "$LOG"

#!/bin/bash
# Small files through the program's core on loopback (nrx-coreperf): a folder of
# CORE_FILES files of 64 KiB uploaded as one package by one user and downloaded by the
# receiver, CORE_RUNS times, each against a fresh development server on 127.0.0.1 (ports
# the system chooses) with a private HOME for the core's stored files. Prints a Markdown
# table, one row per run; the tools' output goes to $NRX_BENCH_RUN/core-small-files.log.
#
#   bench/core-small-files.sh [BUILD_DIR]      CORE_FILES=1000 CORE_RUNS=3
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
FILES=${CORE_FILES:-1000}
RUNS=${CORE_RUNS:-3}
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}
LOG=$RUN/core-small-files.log
WORK=/dev/shm/nrx-bench-core  # tmpfs: the disk is not what is measured

source bench/common.sh

# files per second from ms for all files
per_s() { awk -v n="$FILES" -v m="$1" 'BEGIN { if (m == "" || m + 0 == 0) print "-"; else printf "%.0f", n * 1000 / m }'; }
ms_to_s() { awk -v m="$1" 'BEGIN { if (m == "" || m == "-") print "-"; else printf "%.2f", m / 1000 }'; }

mkdir -p "$RUN"
: >"$LOG"
server=
trap '[ -n "$server" ] && kill -TERM "$server" 2>/dev/null; rm -rf "$WORK"' EXIT

echo "| run | $FILES files of 64 KiB, loopback | up: transferring / transferred / finished s |" \
    "down: transferring / transferred / finished s | files/s up / down | verified | load |"
echo "|---|---|---|---|---|---|---|"
for run in $(seq 1 "$RUNS"); do
    rm -rf "$WORK" && mkdir -p "$WORK/server" "$WORK/home" "$WORK/files"
    l=$(load)
    if ! devserver_start "$BUILD" "$WORK/server" "$RUN/core-devserver.out"; then
        echo "| $run | server did not start | | | | | $l |"
        continue
    fi
    HOME=$WORK/home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= QT_QPA_PLATFORM=offscreen \
        timeout 700 "$BUILD/bench/nrx-coreperf" --port "$port" --folder "$WORK/files" \
        --files "$FILES" >"$RUN/core-run.out" 2>>"$LOG"
    kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=
    echo "run $run load $l" >>"$LOG"
    cat "$RUN/core-run.out" >>"$LOG"
    up=$(grep -o 'up created_ms=.*' "$RUN/core-run.out" | tail -1)
    down=$(grep -o 'down created_ms=.*' "$RUN/core-run.out" | tail -1)
    echo "| $run | $(field result "$up") / $(field result "$down") |" \
        "$(ms_to_s "$(field transferring_ms "$up")") / $(ms_to_s "$(field transferred_ms "$up")") / $(ms_to_s "$(field finished_ms "$up")") |" \
        "$(ms_to_s "$(field transferring_ms "$down")") / $(ms_to_s "$(field transferred_ms "$down")") / $(ms_to_s "$(field finished_ms "$down")") |" \
        "$(per_s "$(field finished_ms "$up")") / $(per_s "$(field finished_ms "$down")") |" \
        "$(field matching "$down") of $FILES | $l |"
done

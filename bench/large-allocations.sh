#!/bin/bash
# The call stacks of the kit's allocations of 128 KiB or more: one nrx-kitperf process,
# preloaded with libnrx-largealloc (bench/largealloc), signs in to a development server on
# 127.0.0.1 (ports the system chooses), sends LARGE_FILES files of LARGE_SIZE MiB, receives
# them back, signs out and in once. Prints one entry per distinct call stack: how many, their
# sizes and the thread of the first, then its frames as function and line. Only the header
# line when there are none. Such an allocation is served by the C library's own mapping and,
# freed, raises the size from which it maps (to 32 MiB at most), so that what the transfer
# threads take below it stays in their heaps: an idle kit should make none.
#
#   bench/large-allocations.sh [BUILD_DIR]
#   LARGE_SEGMENT=4 (MiB, the server's), LARGE_BACKEND=udp|ws, LARGE_FILES=4, LARGE_SIZE=64,
#   LARGE_LEAST=131072 (bytes), LARGE_ARGS: further options of nrx-kitperf (--digest md5)
set -uo pipefail
# A build folder named relative to where this was called from, or the checkout's own.
BUILD=$(realpath -e -- "${1:-$(dirname "$0")/../build}") || exit 1
cd "$(dirname "$0")/.." || exit 1

SEGMENT=${LARGE_SEGMENT:-4}
WORK=$(mktemp -d /dev/shm/nrx-large-allocations.XXXXXX)  # tmpfs: no disk in the way

source bench/common.sh

server=
trap '[ -n "$server" ] && kill -TERM "$server" 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/server" "$WORK/client"
"$BUILD/tools/devserver/nrx-devserver" --data "$WORK/server" --host 127.0.0.1 --port 0 \
    --udp-port 0 --ws-port 0 --user bench:bench:bench-token \
    --segment-size $((SEGMENT << 20)) >"$WORK/devserver.out" 2>&1 &
server=$!
wait_for "$WORK/devserver.out" "listening rest=" || { echo "the server did not start" >&2; exit 1; }
port=$(sed -n 's/.*listening rest=\([0-9]*\).*/\1/p' "$WORK/devserver.out" | head -1)

# shellcheck disable=SC2086  # LARGE_ARGS is a list of options
timeout 600 env NRX_LARGEALLOC_OUT="$WORK/sites" NRX_LARGEALLOC_LEAST="${LARGE_LEAST:-131072}" \
    LD_PRELOAD="$BUILD/bench/libnrx-largealloc.so" "$BUILD/bench/nrx-kitperf" --lib "$BUILD/kit/libNorixKit.so" \
    --host 127.0.0.1 --port "$port" --token bench-token --folder "$WORK/client" \
    --size "${LARGE_SIZE:-64}" --files "${LARGE_FILES:-4}" --backend "${LARGE_BACKEND:-udp}" \
    --sign-outs 1 --idle 1 ${LARGE_ARGS:-} >"$WORK/kitperf.out" 2>&1 ||
    { echo "nrx-kitperf failed: $(tail -3 "$WORK/kitperf.out")" >&2; exit 1; }

# Frames "  MODULE +OFFSET" become "  function (file:line)", each looked up once.
declare -A known
while IFS= read -r line; do
    if [[ $line =~ ^\ \ (/[^ ]+)\ \+(0x[0-9a-f]+)$ ]]; then
        key="${BASH_REMATCH[1]}+${BASH_REMATCH[2]}"
        if [ -z "${known[$key]+set}" ]; then
            known[$key]=$(addr2line -f -C -i -p -e "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" |
                sed 's|/[^ ]*/\([^/ ]*:[0-9?]*\)|\1|g' | paste -sd '<' | sed 's/<\s*(inlined by)/ <-/g')
            [[ ${known[$key]} == "?? ??:0" ]] && known[$key]="${BASH_REMATCH[1]##*/} ${BASH_REMATCH[2]}"
        fi
        echo "  ${known[$key]}"
    else
        echo "$line"
    fi
done <"$WORK/sites"

#!/bin/bash
# Many small files up and down on loopback, three ways in the same run: tar | curl to nginx
# (one stream each way), the kit (nrx-kitfiles: every file through NRXC_SendFile and
# NRXC_ReceiveFile, six at a time, against a development server) and the program
# (nrx-coreperf: one package through the core, small files merged, from one user to
# another). For each count of MANY_FILES a tree of that many files of 1 to 16 KiB in 40
# nested folders (nrx-kitfiles tree) on tmpfs, the servers' data and the received files on
# tmpfs too, the stores of the kit and the program on disk (MANY_DISK). Every received file
# is compared with the tree by sha256. Prints a Markdown table: wall and CPU seconds (the
# client's process: curl and tar, the kit's, the program's) each way, the peak resident size,
# the stores' size and the files that arrived byte-exact; the tools' output goes to
# $NRX_BENCH_RUN/many-files.log.
#
#   bench/many-files.sh [BUILD_DIR]    MANY_FILES="1000 10000 50000" MANY_WAYS="tar kit program"
#                                      MANY_HISTORY=0: finished files of each direction put
#                                        into the kit's store first, as a user's past
#                                      MANY_KIT_LIB: the kit's runs load this library
#                                      MANY_DISK=/var/tmp/nrx-bench-many
#                                      MANY_WORK=/dev/shm/nrx-bench-many (tmpfs)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

BUILD=${1:-build}
BIN=$PWD/$BUILD
COUNTS=${MANY_FILES:-1000 10000 50000}
WAYS=${MANY_WAYS:-tar kit program}
HISTORY=${MANY_HISTORY:-0}
KIT_LIB=${MANY_KIT_LIB:-$BIN/kit/libNorixKit.so}
DISK=${MANY_DISK:-/var/tmp/nrx-bench-many}
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}
LOG=$RUN/many-files.log
WORK=${MANY_WORK:-/dev/shm/nrx-bench-many}  # tmpfs: the disk is not what is measured, but for the stores

source bench/common.sh
source bench/nginx.sh

server=
cleanup() {
    [ -n "$server" ] && kill -TERM "$server" 2>/dev/null
    nginx_stop
    wait 2>/dev/null
    rm -rf "$WORK" "$DISK"
}
trap cleanup EXIT

mb() { awk -v k="$1" 'BEGIN { if (k == "" || k < 0) print "-"; else printf "%.0f", k / 1024 }'; }
bytes_mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0 ? a : b) }'; }
seconds() { awk -v m="$1" 'BEGIN { if (m == "" || m == "-") print "-"; else printf "%.2f", m / 1000 }'; }

# The sha256 of every file below a folder, by its path there.
sums() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
# Files below $2 whose path and bytes match those below $1.
exact() { LC_ALL=C comm -12 <(sums "$1") <(sums "$2") | wc -l; }

# The development server with alice and bob; $port is its REST port (bench/common.sh).
server_start() { devserver_start "$BIN" "$WORK/server" "$RUN/many-devserver.out"; }
server_stop() {
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
    rm -rf "$WORK/server"
}

# A port nothing listens on now.
free_port() {
    local port
    for port in $(shuf -i 30000-60000 -n 50); do
        ss -ltn | grep -q ":$port " || break
    done
    echo "$port"
}

# timed OUT COMMAND: runs a shell command line; OUT gets "wall user system maxrss_kib".
timed() { /usr/bin/time -f '%e %U %S %M' -o "$1" bash -c "$2" >>"$LOG" 2>&1; }
cpu_of() { awk '{ printf "%.2f", $2 + $3 }' "$1"; }

row() { echo "| $1 | $2 | $3 | $4 | $5 | $6 | $7 | $8 | $9 of $1 | $(load) |"; }

way_tar() {
    local n=$1 tree=$2 got=$WORK/got port
    port=$(free_port)
    URL=http://127.0.0.1:$port
    if ! nginx_start "" 127.0.0.1 "$port" "$WORK/www"; then
        nginx_stop
        row "$n" "tar \| curl" - - - - - - "nginx did not start"
        return
    fi
    rm -rf "$got" && mkdir -p "$got"
    timed "$RUN/tar-up" "tar -C '$tree' -cf - . | curl -sS --fail -T - '$URL/tree.tar'"
    timed "$RUN/tar-down" "curl -sS --fail '$URL/tree.tar' | tar -C '$got' -xf -"
    nginx_stop
    row "$n" "tar \| curl" "$(cut -d' ' -f1 "$RUN/tar-up")" "$(cpu_of "$RUN/tar-up")" \
        "$(cut -d' ' -f1 "$RUN/tar-down")" "$(cpu_of "$RUN/tar-down")" \
        "$(mb "$(larger "$(cut -d' ' -f4 "$RUN/tar-up")" "$(cut -d' ' -f4 "$RUN/tar-down")")")" - \
        "$(exact "$tree" "$got")"
    rm -rf "$got" "$WORK/www"
}

way_kit() {
    local n=$1 tree=$2 work=$WORK/kit store=$DISK/kit line
    rm -rf "$work" "$store" && mkdir -p "$work" "$store"
    if ! server_start; then row "$n" kit - - - - - - "server did not start"; return; fi
    "$BIN/bench/nrx-kitfiles" run --lib "$KIT_LIB" --host 127.0.0.1 --port "$port" \
        --token alice-token --tree "$tree" --work "$work" --store "$store" \
        --history "$HISTORY" --results "$RUN/kitfiles.txt" 2>>"$LOG" >/dev/null
    server_stop
    line=$(grep '^kitfiles files=' "$RUN/kitfiles.txt" | tail -1)
    row "$n" "kit$([ "$HISTORY" != 0 ] && echo ", $HISTORY rows of history")" \
        "$(field up_s "$line")" "$(field up_cpu_s "$line")" "$(field down_s "$line")" \
        "$(field down_cpu_s "$line")" "$(mb "$(field peak_kib "$line")")" \
        "$(bytes_mb "$(field store_bytes "$line")")" "$(exact "$tree" "$work/received")"
    rm -rf "$work" "$store"
}

way_program() {
    local n=$1 tree=$2 work=$WORK/program home=$DISK/home up down stores got
    rm -rf "$work" "$home" && mkdir -p "$work" "$home"
    if ! server_start; then row "$n" program - - - - - - "server did not start"; return; fi
    HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= QT_QPA_PLATFORM=offscreen \
        timeout 1800 "$BIN/bench/nrx-coreperf" --port "$port" --tree "$tree" --folder "$work" \
        >"$RUN/coreperf.out" 2>>"$LOG"
    server_stop
    cat "$RUN/coreperf.out" >>"$LOG"
    # A line may follow a library's console output on the same line.
    up=$(grep -o 'up created_ms=.*' "$RUN/coreperf.out" | tail -1)
    down=$(grep -o 'down created_ms=.*' "$RUN/coreperf.out" | tail -1)
    stores=$(find "$home" -name '*.db*' -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    got=$(find "$work/downloads" -type d -name "$(basename "$tree")" | head -1)
    row "$n" program "$(seconds "$(field done_ms "$up")")" "$(field cpu_s "$up")" \
        "$(seconds "$(field done_ms "$down")")" "$(field cpu_s "$down")" \
        "$(mb "$(larger "$(field peak_kib "$up")" "$(field peak_kib "$down")")")" \
        "$(bytes_mb "$stores")" "$(exact "$tree" "${got:-$work/none}")"
    rm -rf "$work" "$home"
}

mkdir -p "$RUN"
: >"$LOG"
: >"$RUN/kitfiles.txt"
echo "| files | way | up s | up CPU s | down s | down CPU s | peak RSS MB | stores MB | byte-exact | load |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in $COUNTS; do
    tree=$WORK/tree-$n
    rm -rf "$WORK" && mkdir -p "$WORK"
    "$BIN/bench/nrx-kitfiles" tree --folder "$tree" --files "$n" || { echo "| $n | no tree |"; continue; }
    for way in $WAYS; do "way_$way" "$n" "$tree"; done
done

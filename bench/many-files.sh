#!/bin/bash
# Many small files up and down on loopback, three ways in the same run: tar | curl to nginx
# (one stream each way), the kit (nrx-kitfiles: every file through NRXC_SendFile and
# NRXC_ReceiveFile, six at a time, against a development server) and the program
# (NorixAssist on a private Xvfb display, driven through its local API by the server's page
# in a headless browser, nrx-assist-tour: one package of the tree up, small files merged,
# then down again). For each count of MANY_FILES a tree of that many files of 1 to 16 KiB in
# 40 nested folders (nrx-kitfiles tree) on tmpfs, the servers' data and the kit's received
# files on tmpfs too, the stores and the program's home (its downloads) on disk (MANY_DISK).
# Every received file is compared with the tree by sha256. Prints a Markdown table: wall
# and CPU seconds (the client's process: curl and tar, the kit's, the program's) each way,
# the peak resident size (the program's also its resident size and peak before its package),
# the stores' size and the files that arrived byte-exact; the tools' output goes to
# $NRX_BENCH_RUN/many-files.log. Fails when a way did not run or not every file arrived.
#
#   bench/many-files.sh [BUILD_DIR]    MANY_FILES="1000 10000 50000" MANY_WAYS="tar kit program"
#                                      MANY_HISTORY=0: finished files of each direction put
#                                        into the kit's store first, as a user's past
#                                      MANY_KIT_LIB: the kit's runs load this library
#                                      MANY_DISK=/var/tmp/nrx-bench-many
#                                      MANY_WORK=/dev/shm/nrx-bench-many (tmpfs)
set -uo pipefail
# A build folder named relative to where this was called from, or the checkout's own.
BIN=$(realpath -e -- "${1:-$(dirname "$0")/../build}") || exit 1
cd "$(dirname "$0")/.." || exit 1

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
source tests/support/own-processes.sh

server=
cleanup() {
    [ -n "$server" ] && kill -TERM "$server" 2>/dev/null
    stop_own
    nginx_stop
    wait 2>/dev/null
    rm -rf "$WORK" "$DISK"
}
trap cleanup EXIT

mb() { awk -v k="$1" 'BEGIN { if (k == "" || k < 0) print "-"; else printf "%.0f", k / 1024 }'; }
bytes_mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0 ? a : b) }'; }
difference() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "-"; else printf "%.2f", a - b }'; }
# The bytes of the stores (SQLite files) below a folder.
stores() { find "$1" -name '*.db*' -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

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

# A row of the table; a way whose files did not all arrive byte-exact (or that did not run)
# fails the whole run.
failed=0
row() {
    echo "| $1 | $2 | $3 | $4 | $5 | $6 | $7 | $8 | $9 of $1 | $(load) |"
    [ "$9" = "$1" ] || failed=1
}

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

# The program as a user runs it, on a private Xvfb display in a private home: the
# development server's page in a headless browser (nrx-assist-tour) signs in as demo, makes
# the package of the tree through the program's local API, then downloads it again, polling
# the program's task list as the page does. Figures are the program's process' own.
way_program() {
    local n=$1 tree=$2 home=$DISK/home out=$RUN/tour.out api before up down got
    rm -rf "$home" && mkdir -p "$home/.pki/nssdb" "$home/.local/share/NorixAssist"
    mkdir -m 700 -p "$home/runtime"
    certutil -N -d "sql:$home/.pki/nssdb" --empty-password >>"$LOG" 2>&1
    api=$(free_port)
    start_own Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$RUN/display" \
        2>>"$LOG"
    if ! wait_for "$RUN/display" '[0-9]'; then
        stop_own
        row "$n" program - - - - - - "Xvfb did not start"
        return
    fi
    start_own "$BIN/tools/devserver/nrx-devserver" --data "$WORK/server" --host 127.0.0.1 \
        --port 0 --udp-port 0 --ws-port 0 --local-api-port "$api" >"$RUN/many-devserver.out" \
        2>>"$LOG"
    if ! wait_for "$RUN/many-devserver.out" "listening rest="; then
        stop_own
        row "$n" program - - - - - - "server did not start"
        return
    fi
    port=$(sed -n 's/.*listening rest=\([0-9]*\).*/\1/p' "$RUN/many-devserver.out" | head -1)
    cat >"$home/.local/share/NorixAssist/ServerConfig.xml" <<XML
<ServerList><Server><Default>true</Default><Name>bench</Name><URL>http://127.0.0.1:$port</URL></Server></ServerList>
XML
    local display=":$(cat "$RUN/display")"
    DISPLAY=$display HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
        XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/runtime QTWEBENGINE_DISABLE_SANDBOX=1 \
        NORIX_LOCAL_API_PORT=$api start_own "$BIN/assist/shell/NorixAssist" \
        >"$RUN/program.out" 2>>"$LOG"
    local program=$!
    for _ in $(seq 1 600); do
        grep -q '^Slot_LoadUrlFinish 1' "$RUN/program.out" 2>/dev/null && break
        sleep 0.1
    done
    DISPLAY=$display HOME=$home timeout 3600 "$BIN/tests/tour/nrx-assist-tour" \
        --server "http://127.0.0.1:$port" --folder "$tree" --shots "$RUN/shots" \
        --program "$program" >"$out" 2>>"$LOG"
    cat "$out" >>"$LOG"
    got=$(find "$home/Downloads" -type d -name "$(basename "$tree")" 2>/dev/null | head -1)
    stop_own
    before=$(grep '^program at=start ' "$out")
    up=$(grep '^program at=uploaded ' "$out")
    down=$(grep '^program at=downloaded ' "$out")
    row "$n" program "$(sed -n 's/^uploaded:.* in \([0-9.]*\) s.*/\1/p' "$out")" \
        "$(difference "$(field cpu_s "$up")" "$(field cpu_s "$before")")" \
        "$(sed -n 's/^downloaded:.* in \([0-9.]*\) s.*/\1/p' "$out")" \
        "$(difference "$(field cpu_s "$down")" "$(field cpu_s "$up")")" \
        "$(mb "$(field peak_kib "$down")") (before: $(mb "$(field rss_kib "$before")") / $(mb "$(field peak_kib "$before")"))" \
        "$(bytes_mb "$(stores "$home")")" "$(exact "$tree" "${got:-$WORK/none}")"
    rm -rf "$home" "$WORK/server"
}

mkdir -p "$RUN"
: >"$LOG"
: >"$RUN/kitfiles.txt"
echo "| files | way | up s | up CPU s | down s | down CPU s | peak RSS MB | stores MB | byte-exact | load |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in $COUNTS; do
    tree=$WORK/tree-$n
    rm -rf "$WORK" && mkdir -p "$WORK"
    if ! "$BIN/bench/nrx-kitfiles" tree --folder "$tree" --files "$n"; then
        row "$n" "no tree" - - - - - - 0
        continue
    fi
    for way in $WAYS; do "way_$way" "$n" "$tree"; done
done
if [ "$failed" != 0 ]; then
    echo "a way measured nothing, or not every file arrived; see $LOG" >&2
    exit 1
fi

#!/bin/sh
# The system's main job, end to end: the development transfer server on loopback with a
# fresh data folder, and a round trip of a generated file through libNorixKit.
set -eu
BUILD=${1:-build}
SIZE_MIB=${RUN_SIZE_MIB:-64}
SERVER="$BUILD/tools/devserver/nrx-devserver"
EXAMPLE="$BUILD/examples/nrx-roundtrip"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nrx-run.XXXXXX")
. "$(dirname "$0")/../tests/support/own-processes.sh"
own_processes_begin "$WORK"

start_own "$SERVER" --data "$WORK/server" --port 0 --udp-port 0 --ws-port 0 \
    --segment-size 4194304 >"$WORK/ready" 2>"$WORK/server.log"
SERVER_PID=$!
line=$(first_line "$WORK/ready" "$SERVER_PID")
case "$line" in
    "listening rest="*) ;;
    *) echo "development server did not start: $line"; cat "$WORK/server.log"; exit 1 ;;
esac
REST_PORT=$(echo "$line" | sed -n 's/.*rest=\([0-9]*\).*/\1/p')
echo "development transfer server: $line"

mkdir -p "$WORK/client"
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/client/sample-${SIZE_MIB}MiB.bin"
echo "round trip of a ${SIZE_MIB} MiB file through libNorixKit:"
# The library's console lines go to a file; the checks and the rates reached (standard
# error) are shown.
"$EXAMPLE" --host 127.0.0.1 --port "$REST_PORT" --token demo-token --work "$WORK/client" \
    "$WORK/client/sample-${SIZE_MIB}MiB.bin" >"$WORK/console.log"

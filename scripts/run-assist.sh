#!/bin/sh
# The desktop program as a user starts it: the development server on loopback and NorixAssist
# with that server as its default, in a private home folder (the user's own files stay as they
# are). With a display the window appears and this waits until it is closed. Without one the
# program runs on a private Xvfb display and a headless browser signs in through the server's
# page, uploads a sample folder (small files for a bundle, a subfolder, one large file) and
# downloads it again; every byte is compared and screenshots are kept. However it ends, what
# it started (the program, then the server, then the display) is stopped and nothing of it
# may be left running.
set -eu
BUILD=${1:-build}
LARGE_MIB=${RUN_LARGE_MIB:-64}
API_PORT=${NORIX_LOCAL_API_PORT:-9887}
SERVER="$BUILD/tools/devserver/nrx-devserver"
PROGRAM="$BUILD/assist/shell/NorixAssist"
TOUR="$BUILD/tests/tour/nrx-assist-tour"
SHOTS=${RUN_SHOTS:-$BUILD/run-screenshots}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nrx-assist-run.XXXXXX")
. "$(dirname "$0")/../tests/support/own-processes.sh"
own_processes_begin "$WORK"

# Waits for a line matching $2 in file $1 while process $3 lives; prints it.
wait_for_line() {
    for _ in $(seq 300); do
        if grep -m1 "$2" "$1" 2>/dev/null; then return 0; fi
        kill -0 "$3" 2>/dev/null || break
        sleep 0.2
    done
    return 1
}

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config"
export XDG_DATA_HOME="$WORK/home/.local/share" XDG_CACHE_HOME="$WORK/home/.cache"
# The one-instance lock lives in the runtime folder: a private one lets this run start beside
# a NorixAssist the user already has open.
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -p "$HOME/.pki/nssdb" "$XDG_DATA_HOME/NorixAssist"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
# The user's browser certificate store, where the program puts its local authority.
certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password

HEADLESS=0
if [ -z "${DISPLAY:-}" ]; then
    HEADLESS=1
    start_own Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" \
        2>"$WORK/xvfb.log"
    wait_for_line "$WORK/display" '[0-9]' "$!" >/dev/null || { echo "Xvfb did not start"; exit 1; }
    export DISPLAY=":$(cat "$WORK/display")"
fi

start_own "$SERVER" --data "$WORK/server" --port 0 --udp-port 0 --ws-port 0 \
    --local-api-port "$API_PORT" >"$WORK/ready" 2>"$WORK/server.log"
line=$(wait_for_line "$WORK/ready" '^listening rest=' "$!") || {
    echo "development server did not start"; cat "$WORK/server.log"; exit 1; }
URL="http://127.0.0.1:$(echo "$line" | sed -n 's/.*rest=\([0-9]*\).*/\1/p')"
cat >"$XDG_DATA_HOME/NorixAssist/ServerConfig.xml" <<XML
<ServerList><Server><Default>true</Default><Name>development server</Name><URL>$URL</URL></Server></ServerList>
XML

start_own env QTWEBENGINE_DISABLE_SANDBOX=1 NORIX_LOCAL_API_PORT="$API_PORT" "$PROGRAM" \
    >"$WORK/program.out" 2>"$WORK/program.log"
PROGRAM_PID=$!
wait_for_line "$WORK/program.out" '^Slot_LoadUrlFinish 1' "$PROGRAM_PID" >/dev/null || {
    echo "NorixAssist did not load the server's login page"; tail -n 30 "$WORK/program.log"; exit 1; }
echo "NorixAssist runs with the development server $URL as its default; local API on port $API_PORT"

if [ "$HEADLESS" = 0 ]; then
    echo "Sign in as demo / demo in its window. Quit the program (its tray's Exit) or press Ctrl-C to stop everything."
    wait "$PROGRAM_PID" || true
    exit 0
fi

SAMPLE="$WORK/files/sample"
mkdir -p "$SAMPLE/bundle" "$SAMPLE/notes"
for i in $(seq 1 200); do head -c $((512 + i * 13)) /dev/urandom >"$SAMPLE/bundle/part-$i.bin"; done
echo "moved by make run" >"$SAMPLE/notes/readme.txt"
head -c $((LARGE_MIB * 1048576)) /dev/urandom >"$SAMPLE/large-${LARGE_MIB}MiB.bin"
echo "sample folder: 200 small files, a note and one ${LARGE_MIB} MiB file"

rm -rf "$SHOTS"
"$TOUR" --server "$URL" --folder "$SAMPLE" --shots "$SHOTS"
COPY=$(find "$HOME/Downloads" -type d -name sample | head -n 1)
if [ -z "$COPY" ] || ! diff -r "$SAMPLE" "$COPY" >/dev/null; then
    echo "the downloaded folder differs from the uploaded one"; exit 1
fi
echo "every byte of the downloaded folder matches; screenshots in $SHOTS"

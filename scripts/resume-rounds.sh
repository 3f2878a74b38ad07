#!/bin/sh
# Interrupted uploads, round after round: the development server on loopback with 4 MiB
# segments and one random file; each round makes a new package of the file, starts its
# upload with a kit client (kit_transfer_child), ends that client at a seeded random point
# (SIGKILL, some rounds SIGTERM), resumes the upload with a fresh client until it is
# verified, and compares the server's stored file with the source. One line per round, then
# "N passed, M failed"; the exit status is 1 when any round failed. A round that has not
# ended within ROUND_SECONDS fails: its client is ended, and the next round begins.
#
#   scripts/resume-rounds.sh [SIZE_MIB [ROUNDS]]      (defaults: 512 MiB, 20 rounds)
#   environment: BUILD (build), SEED (1), BACKEND (0 UDP, 1 WebSocket),
#                SEGMENT_SIZE (4194304 bytes), LOSS (0; for UDP, a share of datagrams lost
#                each way between the clients and the server, such as 0.03),
#                ROUND_SECONDS (120 and a second for every 4 MiB)
set -eu
SIZE_MIB=${1:-512}
ROUNDS=${2:-20}
ROUND_SECONDS=${ROUND_SECONDS:-$((120 + SIZE_MIB / 4))}
BUILD=${BUILD:-build}
SEED=${SEED:-1}
BACKEND=${BACKEND:-0}
SEGMENT_SIZE=${SEGMENT_SIZE:-4194304}
LOSS=${LOSS:-0}
SERVER="$BUILD/tools/devserver/nrx-devserver"
RELAY="$BUILD/tests/support/nrx-udp-relay"
CHILD="$BUILD/kit/tests/kit_transfer_child"
# Fresh clients a round may start before it counts as failed: a client started right after
# a kill can be refused while the server still lets the killed one's sessions go.
ATTEMPTS=10

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nrx-resume.XXXXXX")
. "$(dirname "$0")/../tests/support/own-processes.sh"
. "$(dirname "$0")/../tests/support/devserver.sh"
own_processes_begin "$WORK"


# With LOSS, a relay that drops that share of datagrams each way stands in front of the
# server's UDP peer, and the server names the relay's port to its clients.
UDP_PORTS="--udp-port 0"
if [ "$LOSS" != 0 ]; then
    start_own "$RELAY" --drop "$LOSS" --seed "$SEED" >"$WORK/relay" 2>&1
    line=$(first_line "$WORK/relay" $!)
    case "$line" in
        "relay "*) ;;
        *) echo "relay did not start: $line $(cat "$WORK/relay")"; exit 1 ;;
    esac
    UDP_PORTS=$(echo "$line" |
        sed -n 's/^relay \([0-9]*\) to \([0-9]*\)$/--udp-port \2 --udp-announce-port \1/p')
fi

# shellcheck disable=SC2086
start_devserver "$SERVER" "$WORK" $UDP_PORTS --ws-port 0 --segment-size "$SEGMENT_SIZE"

SOURCE="$WORK/source.bin"
SIZE=$((SIZE_MIB * 1048576))
head -c "$SIZE" /dev/urandom >"$SOURCE"
STORE="$WORK/client.db"

# Seconds left of the round, which ends at $round_end (0 once it is over).
left() {
    s=$((round_end - $(date +%s)))
    [ "$s" -gt 0 ] && echo "$s" || echo 0
}

# A client of the store, ended (and failing) once the round's time is over.
client() {
    timeout -k 5 $(($(left) + 1)) "$CHILD" --port "$REST_PORT" --store "$STORE" --backend "$BACKEND" "$@"
}

# The number of the client's last "progress" or "resume" line in file $1.
reached() {
    sed -n 's/^\(progress\|resume\) \([0-9]*\)$/\2/p' "$1" | tail -n 1
}

# Runs fresh clients over the upload of file $1 until one says "done"; false when none does
# within ATTEMPTS or the round's time. A client told to stop ends at once, its input being
# empty. The number of clients it started is left in attempt.
resume_to_done() {
    attempt=0
    while [ "$attempt" -lt "$ATTEMPTS" ] && [ "$(left)" -gt 0 ]; do
        attempt=$((attempt + 1))
        client upload "$1" </dev/null >"$WORK/resume.out" || true
        [ "$(tail -n 1 "$WORK/resume.out")" = done ] && return 0
    done
    return 1
}

# Each round's point (a byte count the client reports done, 1..SIZE) and signal (one round
# in four SIGTERM), drawn from SEED, so that a run's points can be had again.
awk -v seed="$SEED" -v rounds="$ROUNDS" -v size="$SIZE" 'BEGIN {
    srand(seed)
    for (i = 0; i < rounds; i++) printf "%d %s\n", 1 + int(rand() * size), rand() < 0.25 ? "TERM" : "KILL"
}' >"$WORK/points"

passed=0
failed=0
round=0
while read -r point signal; do
    round=$((round + 1))
    round_end=$(($(date +%s) + ROUND_SECONDS))
    file=$(client package "$SOURCE" </dev/null | sed -n 's/^file //p')

    start_own "$CHILD" --port "$REST_PORT" --store "$STORE" --backend "$BACKEND" \
        upload "$file" </dev/null >"$WORK/first.out"
    first=$!
    cut=""
    while own_running "$first" && [ "$(left)" -gt 0 ]; do
        cut=$(reached "$WORK/first.out")
        [ -n "$cut" ] && [ "$cut" -ge "$point" ] && break
        sleep 0.02
    done
    kill -s "$signal" "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
    OWN_STARTED=${OWN_STARTED#"$first "}
    how="SIG$signal at ${cut:-0} of $SIZE bytes (aimed at $point)"
    [ "$(tail -n 1 "$WORK/first.out")" = done ] && how="finished before SIG$signal"

    verdict=failed
    if resume_to_done "$file"; then
        from=$(sed -n 's/^resume //p' "$WORK/resume.out")
        stored="$WORK/server/files/${file#f}.bin"
        if cmp -s "$SOURCE" "$stored"; then
            verdict=passed
            # Compared and no longer used: the next rounds need the room.
            rm -f "$stored"
        fi
    else
        from="-"
        [ "$(left)" -gt 0 ] || how="$how, over ${ROUND_SECONDS} s"
    fi
    if [ "$verdict" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    echo "round $round: file $file, $how, resumed from ${from:-?} by client $attempt: $verdict"
done <"$WORK/points"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

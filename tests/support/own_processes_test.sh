#!/bin/sh
# own-processes.sh: a started program is stopped with what it started, also a process that left
# for a session of its own is found and killed, and one that ignores SIGTERM is killed after
# the limit; a script that fails or is terminated stops what it started and keeps its status.
#   own_processes_test.sh <tests/support folder>
set -eu
WORK=$(mktemp -d "${TMPDIR:-/tmp}/nrx-own-processes.XXXXXX")
. "$1/own-processes.sh"
own_processes_begin "$WORK"
OWN_STOP_SECONDS=1
fail() { echo "FAIL: $*"; exit 1; }

# Waits until file $1 has $2 lines.
wait_lines() {
    for _ in $(seq 600); do
        [ "$(wc -l <"$1")" -ge "$2" ] && return 0
        sleep 0.1
    done
    fail "$1 did not get $2 lines"
}

start_own sh -c 'sleep 300 & echo $!; exec sleep 300' >"$WORK/group"
GROUP_LEADER=$!
start_own sh -c 'setsid sleep 300 & echo $!; exec sleep 300' >"$WORK/runaway"
start_own sh -c "trap '' TERM; echo ready; while :; do sleep 1; done" >"$WORK/stubborn"
STUBBORN=$!
wait_lines "$WORK/group" 1
wait_lines "$WORK/runaway" 1
wait_lines "$WORK/stubborn" 1
IN_GROUP=$(cat "$WORK/group")
RUNAWAY=$(cat "$WORK/runaway")

own_tagged >"$WORK/tagged"
for pid in "$GROUP_LEADER" "$IN_GROUP" "$RUNAWAY" "$STUBBORN"; do
    grep -qx "$pid" "$WORK/tagged" || fail "process $pid carries no tag"
done
stop_own
for pid in "$GROUP_LEADER" "$IN_GROUP" "$STUBBORN"; do
    ! own_running "$pid" || fail "process $pid runs after stop_own"
done
own_running "$RUNAWAY" || fail "the process in a session of its own ended before the check"
! own_leftovers 2>"$WORK/report" || fail "own_leftovers missed process $RUNAWAY"
grep -q "^ *$RUNAWAY " "$WORK/report" || fail "own_leftovers did not list process $RUNAWAY"
! own_running "$RUNAWAY" || fail "own_leftovers did not kill process $RUNAWAY"
own_leftovers || fail "own_leftovers reports processes once all are gone"

# A script using it that fails, or is terminated while it waits.
cat >"$WORK/nested.sh" <<'NESTED'
set -eu
. "$1/own-processes.sh"
own_processes_begin "$(mktemp -d "$2/nested.XXXXXX")"
start_own sleep 300
echo "$!" >"$2/nested-pid"
[ "$3" = fail ] && exit 3
wait
NESTED
for way in fail:3 terminate:143; do
    rm -f "$WORK/nested-pid"
    sh "$WORK/nested.sh" "$1" "$WORK" "${way%:*}" &
    SCRIPT=$!
    for _ in $(seq 600); do
        [ -s "$WORK/nested-pid" ] && break
        sleep 0.1
    done
    [ "${way%:*}" = terminate ] && kill -TERM "$SCRIPT"
    status=0
    wait "$SCRIPT" || status=$?
    [ "$status" = "${way#*:}" ] || fail "the script that ${way%:*}s ended with $status"
    ! own_running "$(cat "$WORK/nested-pid")" || fail "the script that ${way%:*}s left its process"
done
echo "started processes, their groups, a runaway and what failing scripts started all ended"

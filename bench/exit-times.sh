#!/usr/bin/env bash
# Time from the signal (for the tray's Quit, from the click on its menu entry) to the end of
# the program, for each way out of the exit tests, on two cores of their own: quiet, or beside
# busy loops on those cores. The exit tests themselves run each exit and print its time
# ("[   EXIT   ] N ms", from the signal to the child's reaped end); this runs each case RUNS
# times, the kinds taking turns so that a change in the machine's load spreads over all, and
# prints min / median / max in ms of each kind.
#
#   bench/exit-times.sh                 RUNS=20, cores 0,1, quiet
#   BUSY=8 bench/exit-times.sh          beside 8 busy loops a core (nice 10) on those cores
#   CPUS=2,3 RUNS=5 bench/exit-times.sh
#   KINDS="0 1 5"    only these kinds (their numbers in the list below)
#   UNTIL=<epoch s>  starts no run after this time (the table then counts the runs made)
#
# Needs the exit tests built (assist_exit_test, assist_resolver_exit_test) in BUILD; the
# resolver's case needs root for its namespaces (it is left out, with a note, without).
set -u
cd "$(dirname "$0")/.." || exit 1
source bench/common.sh

BUILD=${BUILD:-build}
RUNS=${RUNS:-20}
CPUS=${CPUS:-0,1}
BUSY=${BUSY:-0}
OUT=${OUT:-/tmp/nrx-exit-times-$$}
UNTIL=${UNTIL:-}
mkdir -p "$OUT"

tests=$BUILD/assist/shell/tests
# name | test program | GoogleTest filter
kinds=(
    "silent server, page requests waiting, SIGTERM|assist_exit_test|Cases/SilentServerExitTest.*/PageRequestsWaiting_Sigterm"
    "silent server, page requests waiting, SIGINT|assist_exit_test|Cases/SilentServerExitTest.*/PageRequestsWaiting_Sigint"
    "silent server, page requests waiting, SIGHUP|assist_exit_test|Cases/SilentServerExitTest.*/PageRequestsWaiting_Sighup"
    "silent server, page requests waiting, SIGTERM then SIGHUP|assist_exit_test|Cases/SilentServerExitTest.*/PageRequestsWaiting_SigtermThenSighup"
    "silent server, page requests waiting, tray Quit|assist_exit_test|Cases/SilentServerExitTest.*/PageRequestsWaiting_TrayQuit"
    "silent server, upload under way, SIGINT|assist_exit_test|Cases/SilentServerExitTest.*/UploadUnderWay_Sigint"
    "silent server, at sign-in, SIGTERM|assist_exit_test|Cases/SilentServerExitTest.*/AtSignIn_Sigterm"
    "upload thread stuck on the disk, SIGTERM|assist_exit_test|Ways/StuckTransferExitTest.*/Sigterm"
    "download folder stalled, SIGTERM|assist_exit_test|Ways/StalledDownloadExitTest.*/Sigterm"
    "download folder stalled, SIGINT|assist_exit_test|Ways/StalledDownloadExitTest.*/Sigint"
    "download folder stalled, SIGHUP|assist_exit_test|Ways/StalledDownloadExitTest.*/Sighup"
    "download folder stalled, tray Quit|assist_exit_test|Ways/StalledDownloadExitTest.*/TrayQuit"
    "download folder stalled, sign-out then SIGTERM|assist_exit_test|Ways/StalledDownloadExitTest.*/SignOutThenSigterm"
    "gate folder stalled, sign-out and sign-in then SIGTERM|assist_exit_test|StalledGateExitTest.*"
    "silent resolver, update check, SIGTERM|assist_resolver_exit_test|*/SilentResolverExitTest.EndsInTime/CheckingUpdate_Sigterm"
    "silent resolver, signed in, SIGTERM|assist_resolver_exit_test|*/SilentResolverExitTest.EndsInTime/SignedIn_Sigterm"
)

KINDS=${KINDS:-${!kinds[*]}}

busy=()
stop_busy() { [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null; }
trap stop_busy EXIT
for core in ${CPUS//,/ }; do
    for _ in $(seq 1 "$BUSY"); do
        taskset -c "$core" nice -n 10 sh -c 'while :; do :; done' &
        busy+=($!)
    done
done

echo "cores $CPUS, $BUSY busy loops a core, $RUNS runs of each kind; load $(load) at the start"
for run in $(seq 1 "$RUNS"); do
    [ -n "$UNTIL" ] && [ "$(date +%s)" -ge "$UNTIL" ] && break
    for i in $KINDS; do
        IFS='|' read -r _ program filter <<<"${kinds[$i]}"
        log=$OUT/kind$i-run$run.log
        taskset -c "$CPUS" "$tests/$program" --gtest_filter="$filter" >"$log" 2>&1
        ms=$(sed -n 's/^\[   EXIT   \] \([0-9]*\) ms$/\1/p' "$log" | head -1)
        [ -n "$ms" ] && echo "$ms" >>"$OUT/kind$i.ms"
        grep -q '^\[  FAILED  \]' "$log" && echo "run $run of kind $i failed: $log"
    done
done
echo "load $(load) at the end"

printf '%-62s %5s %7s %7s %7s\n' "exit" "runs" "min" "median" "max"
for i in $KINDS; do
    IFS='|' read -r name _ _ <<<"${kinds[$i]}"
    if [ ! -s "$OUT/kind$i.ms" ]; then
        printf '%-62s %5s\n' "$name" "none (skipped?)"
        continue
    fi
    sort -n "$OUT/kind$i.ms" | awk -v name="$name" '
        { v[NR] = $1 }
        END {
            median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%-62s %5d %7d %7d %7d\n", name, NR, v[1], median, v[NR]
        }'
done

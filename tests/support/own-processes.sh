# The processes a script starts, ended on every path and looked for at its end. Sourced by
# the install test and the run scripts (POSIX sh):
#
#   WORK=$(mktemp -d ...)
#   own_processes_begin "$WORK"   # tags the run, sets the traps; WORK goes at the end
#   start_own Xvfb -displayfd 3 ... 3>"$WORK/display"    # in the background, its own session
#   start_own "$PROGRAM" >"$WORK/program.log" 2>&1; PROGRAM_PID=$!
#
# On exit, also after SIGINT or SIGTERM, what start_own started is stopped, the last started
# first; then a process of the run still running is listed and killed and fails the run.
# The tag is inherited by every descendant, also by those that leave their parent (daemons,
# orphans re-parented to init), so what a started program leaves behind is found by it.

# Seconds a started process has to end on SIGTERM before it is killed.
OWN_STOP_SECONDS=${OWN_STOP_SECONDS:-30}
OWN_STARTED=""

own_processes_begin() {
    NRX_PROCESS_OWNER=$1
    export NRX_PROCESS_OWNER
    trap own_finish EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

own_finish() {
    own_status=$?
    stop_own
    if ! own_leftovers; then
        echo "FAIL: processes of this run were left running"
        own_status=1
    fi
    rm -rf "$NRX_PROCESS_OWNER"
    exit "$own_status"
}

# Runs the command in the background as the leader of a new session and process group, so
# that stopping it reaches its children; $! is its process id.
start_own() {
    setsid "$@" &
    OWN_STARTED="$! $OWN_STARTED"
}

# True while process $1 runs; a zombie has ended.
own_running() {
    own_state=$(sed -n 's/^.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$own_state" ] && [ "$own_state" != Z ]
}

# Ends process $1 and what is left of its process group: SIGTERM, then SIGKILL when it has not
# ended within OWN_STOP_SECONDS; reaps it.
own_stop_one() {
    env kill -s TERM -- "-$1" 2>/dev/null || env kill -s TERM "$1" 2>/dev/null || true
    own_waited=0
    while own_running "$1" && [ "$own_waited" -lt $((OWN_STOP_SECONDS * 10)) ]; do
        sleep 0.1
        own_waited=$((own_waited + 1))
    done
    if own_running "$1"; then
        echo "process $1 did not end on SIGTERM within ${OWN_STOP_SECONDS} s; killing it" >&2
    fi
    env kill -s KILL -- "-$1" 2>/dev/null || true
    env kill -s KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Stops every process start_own started, the last started first.
stop_own() {
    for own_pid in $OWN_STARTED; do own_stop_one "$own_pid"; done
    OWN_STARTED=""
}

# The process group of process $1.
own_group() {
    sed -n 's/^.*) [A-Za-z] [0-9]* \([0-9]*\) .*/\1/p' "/proc/$1/stat" 2>/dev/null
}

# The running processes carrying this run's tag outside this shell's own process group (where
# its subshells and the commands of this check run; start_own moves what it starts out of it).
own_tagged() {
    own_shell_group=$(own_group $$)
    grep -lzxF "NRX_PROCESS_OWNER=$NRX_PROCESS_OWNER" /proc/[0-9]*/environ 2>/dev/null |
        while IFS=/ read -r _ _ own_pid _; do
            if own_running "$own_pid" && [ "$(own_group "$own_pid")" != "$own_shell_group" ]; then
                echo "$own_pid"
            fi
        done
}

# After stop_own: lists and kills the processes of this run still running. False when there
# were any.
own_leftovers() {
    own_left=$(own_tagged | tr '\n' ' ')
    [ -z "$own_left" ] && return 0
    echo "left running by this run:" >&2
    # shellcheck disable=SC2086
    ps -o pid,ppid,args -p "$(echo $own_left | tr ' ' ,)" >&2 || true
    # shellcheck disable=SC2086
    env kill -s KILL $own_left 2>/dev/null || true
    return 1
}

# The first line process $2 writes to file $1, once there is one (10 s at most).
first_line() {
    line=""
    for _ in $(seq 100); do
        line=$(head -n 1 "$1" 2>/dev/null || true)
        [ -n "$line" ] && break
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    echo "$line"
}

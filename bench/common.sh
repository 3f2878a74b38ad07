# Helpers shared by the benchmark scripts (sourced).

# The namespaces of the emulated link (bench/link.sh, which NRX_BENCH_NS names too) and the
# sender's and receiver's ends of it.
LINK_SND=${NRX_BENCH_NS:-nrxb}-snd
LINK_RCV=${NRX_BENCH_NS:-nrxb}-rcv
LINK_DEV=${NRX_BENCH_NS:-nrxb}0
LINK_RCV_DEV=${NRX_BENCH_NS:-nrxb}1

# The first load average of /proc/loadavg.
load() { cut -d' ' -f1 /proc/loadavg; }

# The value of key=value in a line of key=value fields.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# x y -> x / y with two decimals, or "-" when either is missing
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0 || a == "-") print "-"; else printf "%.2f", a / b }'; }

# Waits up to 5 s for a line holding $2 in file $1.
wait_for() {
    for _ in $(seq 1 50); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# devserver_start BUILD DATA OUT: the development server on 127.0.0.1 (ports the system
# chooses) with the users alice and bob, its data in DATA and its output in OUT; sets $server to
# its process and $port to its REST port. False when it did not start within 5 s (then stopped).
devserver_start() {
    "$1/tools/devserver/nrx-devserver" --data "$2" --host 127.0.0.1 --port 0 --udp-port 0 \
        --ws-port 0 --user alice:alice-pw:alice-token --user bob:bob-pw:bob-token >"$3" 2>&1 &
    server=$!
    if ! wait_for "$3" "listening rest="; then
        kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=
        return 1
    fi
    port=$(sed -n 's/.*listening rest=\([0-9]*\).*/\1/p' "$3" | head -1)
}

# The figures a script took: `measured VALUE...` counts each value that is a number; at its
# end `measured_or_fail NAME LOG` fails the script, naming the log, when there was none (a
# run that measured nothing is no result).
MEASURED=0
measured() {
    local value
    for value in "$@"; do
        [[ $value =~ ^-?[0-9]+(\.[0-9]+)?$ ]] && MEASURED=$((MEASURED + 1))
    done
    return 0
}
measured_or_fail() {
    [ "$MEASURED" -gt 0 ] && return 0
    echo "$1: nothing was measured; see $2" >&2
    exit 1
}

# The kit's transfers against the development server, for the kit rows of the benchmark
# (sourced after bench/common.sh by a script in the checkout's root that has set BUILD;
# kit_run needs SIZE LIMIT FILES too, and takes KIT_PARALLEL, files at once in one process
# (nrx-kitperf --parallel), KIT_CLIENTS, processes at once, KIT_LIB, the library to load
# (the build's unless told), KIT_PERF_ARGS, further options of nrx-kitperf, and
# KIT_RETURNING=1, a returning user: each client's folder, so its store, first serves one whole
# process of the same transfers, whose results go to the log only, so that the measured
# process's first transfers start from what that one kept; a caller's function kit_first_done,
# when there is one, runs once that first process has ended). kit_run leaves one result line
# per transfer in $RUN/kit-results.txt; the functions below read them.

BIN=$BUILD/bench
RUN=${NRX_BENCH_RUN:-/tmp/nrx-bench-run}
LOG=$RUN/bench.log
LINK=bench/link.sh
# The client's namespace, also the loopback case's server's (the bench's own, made by
# link.sh); another name runs the loopback case in a namespace made for it.
SND_NS=${NRX_BENCH_SND_NS:-$LINK_SND}
# The run's files (removed before and after each run); tmpfs, so the disk is not measured.
DATA=${NRX_BENCH_KIT_DATA:-/dev/shm/nrx-bench-kit}
REST_PORT=47200
UDP_PORT=47201
WS_PORT=47202

# link_for LINK: sets title, ns, host, dev and mbit (the link's rate, 0: none) for a link of
# KIT_LINKS ("2", "3", "3pct": the link of row 2 with 3% loss, "jitter": the link of row 2
# whose round trip varies by up to 20 ms either way, or "loopback") and starts the emulated
# link; false for another name.
link_for() {
    case $1 in
        2) title="link of row 2" ns="$LINK_RCV" host=198.18.0.2 dev="$LINK_DEV" mbit=1000
           "$LINK" start 50 0 "$mbit" 6104 >>"$LOG" 2>&1 ;;
        3) title="link of row 3" ns="$LINK_RCV" host=198.18.0.2 dev="$LINK_DEV" mbit=1000
           "$LINK" start 50 10000 "$mbit" 6104 >>"$LOG" 2>&1 ;;
        3pct) title="link of row 2 with 3% loss" ns="$LINK_RCV" host=198.18.0.2 dev="$LINK_DEV" mbit=1000
           "$LINK" start 50 30000 "$mbit" 6104 >>"$LOG" 2>&1 ;;
        jitter) title="link of row 2 whose round trip varies by 20 ms either way" ns="$LINK_RCV"
           host=198.18.0.2 dev="$LINK_DEV" mbit=1000
           "$LINK" start 50 0 "$mbit" 6104 1 20 >>"$LOG" 2>&1 ;;
        loopback) title="loopback" ns=$SND_NS host=127.0.0.1 dev=lo mbit=0 ;;
        *) return 1 ;;
    esac
}

# average KEY DIR [DECIMALS]: the mean of KEY over the later transfers (run > 1) of one
# direction in the results file, with DECIMALS decimals (1); "-" when there are none.
average() {
    awk -v key="$1" -v dir="$2" -v decimals="${3:-1}" '
        $0 ~ "dir=" dir " " && $0 !~ / run=1 / {
            for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2 && kv[1] == key) { s += kv[2]; n++ }
        }
        END { if (n) printf "%." decimals "f", s / n; else print "-" }' "$RUN/kit-results.txt"
}

# cold KEY DIR: KEY of the first transfer of one direction.
cold() {
    local line
    line=$(grep "dir=$2 run=1 " "$RUN/kit-results.txt")
    [ -n "$line" ] && field "$1" "$line" || echo -
}

# highest KEY DIR: the largest KEY over all transfers of one direction.
highest() {
    awk -v key="$1" -v dir="$2" '
        $0 ~ "dir=" dir " " {
            for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2 && kv[1] == key && kv[2] > m) m = kv[2]
        }
        END { if (m != "") print m; else print "-" }' "$RUN/kit-results.txt"
}

# how_it_ended DIR DONE_EVENT: a few words on how the transfers of one direction ended.
how_it_ended() {
    local words=() line event code
    while read -r line; do
        event=$(field event "$line")
        code=$(field code "$line")
        if [ "$(field stopped "$line")" = 1 ]; then
            words+=("stopped at ${LIMIT} s")
        elif [ "$event" = "$2" ]; then
            words+=("complete")
        elif [ "$code" = 21 ]; then
            # The download asked for more segments than the stopped upload had moved.
            words+=("all uploaded segments")
        else
            words+=("event $event code $code")
        fi
    done < <(grep "dir=$1 " "$RUN/kit-results.txt")
    [ ${#words[@]} -gt 0 ] || words=("no result")
    local IFS=,
    echo "${words[*]}" | sed 's/,/, /g'
}

# wire_peak COLUMN: the highest rate in Mbit/s over any 1 s of the wire samples (COLUMN 2:
# received by the client, 3: sent by it); "-" without samples.
wire_peak() {
    awk -v c="$1" '
        { t[NR] = $1; b[NR] = $c }
        END {
            j = 1
            for (i = 1; i <= NR; i++) {
                while (j <= NR && t[j] - t[i] < 1) j++
                if (j > NR) break
                r = (b[j] - b[i]) * 8 / (t[j] - t[i]) / 1e6
                if (r > m) m = r
            }
            if (m != "") printf "%.0f", m; else print "-"
        }' "$RUN/wire-samples.txt"
}

# wire_per_file: the bytes of every frame the client sent in the run (the uploads, the
# downloads' acknowledgements and the REST calls) per byte uploaded, framing included (a
# full block's frame is 1.056 times its data); "-" without samples or uploads.
wire_per_file() {
    local uploaded
    uploaded=$(awk '/dir=up / { for (i = 1; i <= NF; i++) if ($i ~ /^bytes=/) s += substr($i, 7) }
        END { print s + 0 }' "$RUN/kit-results.txt")
    awk -v up="$uploaded" 'NR == 1 { first = $3 } { last = $3 }
        END { if (NR < 2 || up == 0) print "-"; else printf "%.2f", (last - first) / up }' \
        "$RUN/wire-samples.txt"
}

# buffer_drops DIR: the UDP messages of the client namespace dropped to a full receive
# buffer while one direction's transfers ran (the uploads come first, the downloads from
# the first download's start), as "dropped of arrived (percent)"; "-" without samples. The
# kernel counts a run of datagrams it hands a coalescing socket as one message.
buffer_drops() {
    local boundary
    boundary=$(grep -m1 "dir=down " "$RUN/kit-results.txt" | sed -n 's/.*start_epoch=\([0-9.]*\).*/\1/p')
    awk -v dir="$1" -v boundary="${boundary:-9e99}" '
        NF < 5 { next }
        (dir == "up" && $1 <= boundary) || (dir == "down" && $1 >= boundary) {
            if (!n++) { in0 = $4; d0 = $5 }
            in1 = $4; d1 = $5
        }
        END {
            if (n < 2) { print "-"; exit }
            d = d1 - d0; all = in1 - in0 + d
            printf "%d of %d (%.2f%%)", d, all, all ? 100 * d / all : 0
        }' "$RUN/wire-samples.txt"
}

# machine_cpu DIR RUN: the CPU seconds per gigabit that every process and interrupt of the
# machine spent while one transfer ran (both ends, the link, and whatever else runs: a
# figure for a quiet machine), from the busy ticks of the samples at its start and end;
# "-" without them.
machine_cpu() {
    local line
    line=$(grep -m1 "dir=$1 run=$2 " "$RUN/kit-results.txt") || { echo -; return; }
    awk -v start="$(field start_epoch "$line")" -v wall="$(field wall_s "$line")" \
        -v bytes="$(field bytes "$line")" -v hz="$(getconf CLK_TCK)" '
        # busy at time x, between the samples around it
        function at(x,   i) {
            for (i = 2; i <= n; i++)
                if (t[i] >= x) return b[i - 1] + (b[i] - b[i - 1]) * (x - t[i - 1]) / (t[i] - t[i - 1])
            return ""
        }
        NF >= 6 { t[++n] = $1; b[n] = $6 }
        END {
            if (n < 2 || start == "" || bytes + 0 == 0 || t[1] > start) { print "-"; exit }
            e = at(start + wall); s = at(start)
            if (e == "" || s == "") print "-"
            else printf "%.3f\n", (e - s) / hz / (bytes * 8 / 1e9)
        }' "$RUN/wire-samples.txt"
}

# kit_client HOST FOLDER RESULTS LOG: one nrx-kitperf process in the client's namespace.
kit_client() {
    ip netns exec "$SND_NS" timeout $((LIMIT * FILES * 2 + 120)) "$BIN/nrx-kitperf" \
        --lib "${KIT_LIB:-$BUILD/kit/libNorixKit.so}" --host "$1" --port $REST_PORT \
        --token bench-token --folder "$2" --size "$SIZE" --files "$FILES" \
        --parallel "${KIT_PARALLEL:-1}" --time-limit "$LIMIT" --log "$4" \
        --results "$3" ${KIT_PERF_ARGS:-} >>"$LOG" 2>&1
}

# kit_run NS HOST SEGMENT_MB CAP_BPS DEV: the kit's transfers, with the client namespace's
# DEV sampled; sets K_NOTE, results in $RUN/kit-results.txt.
kit_run() {
    local ns=$1 host=$2 segment=$3 cap=$4 dev=$5
    K_NOTE=
    : >"$RUN/kit-results.txt"
    rm -rf "$DATA" && mkdir -p "$DATA/server" "$DATA/client"
    local args=(--data "$DATA/server" --host "$host" --port $REST_PORT --udp-port $UDP_PORT
        --ws-port $WS_PORT --user bench:bench:bench-token --segment-size $((segment << 20)))
    [ "$cap" != 0 ] && args+=(--max-bitrate "$cap")
    ip netns exec "$ns" "$BUILD/tools/devserver/nrx-devserver" "${args[@]}" \
        >"$RUN/devserver.out" 2>&1 &
    local server=$!
    if ! wait_for "$RUN/devserver.out" "listening rest="; then
        K_NOTE="server did not start: $(head -c 200 "$RUN/devserver.out")"
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
        return
    fi
    local clients=${KIT_CLIENTS:-1} k pids=()
    # A returning user: each client's folder, so its store, first serves a whole process, whose
    # results go to the log only, before the sampling starts.
    if [ "${KIT_RETURNING:-0}" = 1 ]; then
        for k in $(seq 1 "$clients"); do
            local folder=$DATA/client
            [ "$clients" -gt 1 ] && folder=$DATA/client-$k && mkdir -p "$folder"
            kit_client "$host" "$folder" "$RUN/kit-results-first.txt" "$RUN/kit-first.log"
            sed 's/^/first process: /' "$RUN/kit-results-first.txt" >>"$LOG"
            rm -f "$RUN/kit-results-first.txt"
        done
        declare -F kit_first_done >/dev/null && kit_first_done
    fi
    # "seconds rx_bytes tx_bytes udp_in rcvbuf_errors busy" of the client namespace every
    # 100 ms: DEV's frames as the interface counts them (headers included), the namespace's
    # UDP datagrams delivered and dropped to a full receive buffer (/proc/net/snmp), and the
    # clock ticks all cores spent in processes and interrupts (/proc/stat: user, nice, system,
    # irq, softirq); builtins only between the reads and the stamp, so a loaded machine
    # cannot put a fork between a count and its time.
    local stats=/sys/class/net/$dev/statistics
    ip netns exec "$SND_NS" bash -c "while :; do read -r rx <$stats/rx_bytes
        read -r tx <$stats/tx_bytes
        while read -r tag in _ _ _ drops _; do
            [ \$tag = Udp: ] && [ \$in != InDatagrams ] && break
        done </proc/net/snmp
        read -r _ user nice system _ _ irq softirq _ </proc/stat
        echo \$EPOCHREALTIME \$rx \$tx \$in \$drops \$((user + nice + system + irq + softirq))
        sleep 0.1; done" \
        >"$RUN/wire-samples.txt" &
    local sampler=$!
    # The library's console lines stay in the log; the results go to their own file. More
    # than one client: processes started together, each with its own folder, store and log;
    # their results follow one another, each line marked with its client.
    for k in $(seq 1 "$clients"); do
        local folder=$DATA/client results=$RUN/kit-results.txt log=$RUN/kit.log
        if [ "$clients" -gt 1 ]; then
            folder=$DATA/client-$k results=$RUN/kit-results-$k.txt log=$RUN/kit-$k.log
            mkdir -p "$folder" && : >"$results"
        fi
        kit_client "$host" "$folder" "$results" "$log" &
        pids+=($!)
    done
    wait "${pids[@]}"
    if [ "$clients" -gt 1 ]; then
        for k in $(seq 1 "$clients"); do
            sed "s/^\(kit[a-z]*\) /\1 client=$k /" "$RUN/kit-results-$k.txt" >>"$RUN/kit-results.txt"
        done
    fi
    kill -TERM "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    echo "kit segment=${segment}MiB cap=$cap host=$host" >>"$LOG"
    cat "$RUN/kit-results.txt" >>"$LOG"
    rm -rf "$DATA"
    if grep -q "not_run=1" "$RUN/kit-results.txt"; then
        K_NOTE="not run: $(sed -n 's/.*why="\(.*\)"/\1/p' "$RUN/kit-results.txt")"
    elif ! grep -q "dir=up" "$RUN/kit-results.txt"; then
        K_NOTE="failed: see $LOG"
    else
        K_NOTE="upload: $(how_it_ended up 18); download: $(how_it_ended down 34)"
        measured "$(field goodput_mbit "$(grep -m1 "dir=up" "$RUN/kit-results.txt")")"
    fi
    # On loopback the client's interface carries both ends' frames: one figure for both.
    if [ "$dev" = lo ]; then
        K_NOTE+="; highest 1-s wire rate $(wire_peak 3) Mbit/s"
        K_NOTE+="; receive-buffer drops up $(buffer_drops up) / down $(buffer_drops down)"
    else
        K_NOTE+="; highest 1-s wire rate up / down $(wire_peak 3) / $(wire_peak 2) Mbit/s"
        K_NOTE+="; wire/file up $(wire_per_file)"
    fi
}

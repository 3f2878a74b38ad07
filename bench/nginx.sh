# nginx serving and taking files over plain HTTP in a namespace, for the HTTP rows of the
# benchmark (sourced; needs NRX_BENCH_RUN's RUN and the namespaces of bench/link.sh).
#
#   nginx_start NS HOST PORT ROOT    serves ROOT; PUT stores under it (made folders too); an
#                                    empty NS runs it in this process's own namespace
#   nginx_stop

# shellcheck disable=SC2034  # read by the scripts that source this one
HTTP_PORT=47210

# The namespace's TCP congestion control (inherited from the machine: a namespace may
# choose only among those the machine allows).
tcp_of() { ip netns exec "$1" cat /proc/sys/net/ipv4/tcp_congestion_control; }

# curl_rate CURL_COMMAND...: runs it (with a time limit of LIMIT seconds) and prints the
# rate in Mbit/s of the bytes it moved in its time, whole or cut off by the limit; "-"
# when it failed otherwise. The command's CPU seconds (user + system) per gigabit moved go
# to $RUN/curl-cpu ("-" when nothing moved), and those of every process and interrupt of
# the machine meanwhile to $RUN/curl-machine-cpu (see kit-run.sh's machine_cpu).
curl_rate() {
    local out times code busy0 busy1 TIMEFORMAT='%U %S'
    busy0=$(busy_ticks)
    times=$({ time "$@" -s -S --max-time "$LIMIT" \
        -w '%{size_upload} %{size_download} %{time_total}\n' >"$RUN/curl.out" 2>>"$LOG"; } 2>&1)
    code=$?
    busy1=$(busy_ticks)
    out=$(cat "$RUN/curl.out")
    tail -1 <<<"$out" | awk -v t="$times" '{ b = $1 > $2 ? $1 : $2; split(t, c, " ");
        if (b > 0) printf "%.3f\n", (c[1] + c[2]) / (b * 8 / 1e9); else print "-" }' >"$RUN/curl-cpu"
    tail -1 <<<"$out" | awk -v d=$((busy1 - busy0)) -v hz="$(getconf CLK_TCK)" '{
        b = $1 > $2 ? $1 : $2
        if (b > 0) printf "%.3f\n", d / hz / (b * 8 / 1e9); else print "-" }' >"$RUN/curl-machine-cpu"
    if [ "$code" != 0 ] && [ "$code" != 28 ]; then echo -; return; fi
    tail -1 <<<"$out" | awk '{ b = $1 > $2 ? $1 : $2; if ($3 + 0 == 0) print "-";
        else printf "%.0f%s", b * 8 / $3 / 1e6, "'"$([ "$code" = 28 ] && echo '*')"'" }'
}

# The clock ticks all cores have spent in processes and interrupts (/proc/stat: user, nice,
# system, irq, softirq).
busy_ticks() {
    local user nice system irq softirq
    read -r _ user nice system _ _ irq softirq _ </proc/stat
    echo $((user + nice + system + irq + softirq))
}

nginx_start() {
    local ns=$1 host=$2 port=$3 root=$4
    # The namespace's command prefix; NGINX_PID must be nginx itself, which takes the QUIT of
    # nginx_stop (a shell in between would ignore it).
    local in_ns=()
    [ -n "$ns" ] && in_ns=(ip netns exec "$ns")
    mkdir -p "$RUN/nginx" "$root"
    cat >"$RUN/nginx/nginx.conf" <<CONF
user root;
worker_processes 2;
daemon off;
pid $RUN/nginx/nginx.pid;
error_log $RUN/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_max_body_size 0;
    client_body_buffer_size 1m;
    client_body_temp_path $root/.incoming;
    server {
        listen $host:$port;
        root $root;
        location / {
            dav_methods PUT;
            create_full_put_path on;
        }
    }
}
CONF
    "${in_ns[@]}" nginx -c "$RUN/nginx/nginx.conf" -p "$RUN/nginx" >"$RUN/nginx/out" 2>&1 &
    NGINX_PID=$!
    for _ in $(seq 1 50); do
        "${in_ns[@]}" curl -s -o /dev/null "http://$host:$port/" && return 0
        sleep 0.1
    done
    return 1
}

nginx_stop() {
    [ -n "${NGINX_PID:-}" ] || return 0
    kill -QUIT "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
    NGINX_PID=
}

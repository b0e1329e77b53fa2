#!/usr/bin/env bash
# The HTTP proxy benchmark: our local HTTP proxy (http_proxy_host) against tinyproxy and squid,
# all three in front of one nginx on loopback, with the direct path as the baseline.
#
#   bench/http_proxy.sh [BUILD_DIR]        (BUILD_DIR defaults to build-httpbench)
#
# Environment: DURATION seconds per load run (5), CONNS connections (16), TUNNEL_MB size of each
# download through a CONNECT tunnel (256), TUNNELS parallel tunnel downloads (4).
#
# Figures, per path:
#   1k ka     requests/s, 1 KB page, keep-alive, CONNS connections
#   1k close  requests/s, 1 KB page, a new connection per request (ab, HTTP/1.0)
#   1m        MB/s, 1 MB page, keep-alive, CONNS connections
#   tunnel    MB/s, TUNNELS parallel downloads through CONNECT tunnels (plain HTTP inside)
#   RSS       proxy memory (all processes of it) at rest and the peak under that load, in MB
#
# Every server runs from a temporary folder on 127.0.0.1 with a generated configuration
# (never a system service), and is stopped on exit. Needs nginx, wrk, ab, curl, tinyproxy, squid
# (Debian: nginx-light, wrk, apache2-utils, curl, tinyproxy-bin, squid). tinyproxy keeps no
# client connection alive: its keep-alive figure is one connection per request, and wrk counts
# each close as a read error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build-httpbench}
build=$(cd "$build" && pwd)
host_bin=$build/bench/http_proxy_host
routes_bin=$build/proxy/corvane-routes
DURATION=${DURATION:-5}
CONNS=${CONNS:-16}
TUNNEL_MB=${TUNNEL_MB:-256}
TUNNELS=${TUNNELS:-4}

for tool in nginx wrk ab curl tinyproxy squid; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
        echo "missing: $tool" >&2
        exit 1
    }
done
PATH=$PATH:/usr/sbin
for bin in "$host_bin" "$routes_bin"; do
    [ -x "$bin" ] || {
        echo "missing $bin: cmake --build $build --target http_proxy_host corvane-routes" >&2
        exit 1
    }
done

work=$(mktemp -d /tmp/http_proxy_bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port: one that nothing listens on now, and none handed out before.
used_ports=" "
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        case $used_ports in *" $p "*) continue ;; esac
        if ! ss -Htln "sport = :$p" | grep -q .; then
            used_ports="$used_ports$p "
            echo "$p"
            return
        fi
    done
}

# Waits (bounded) until a GET for the 1 KB page succeeds, through proxy $1 or directly.
wait_ready() {
    local name=$1 proxy=$2
    for _ in $(seq 1 100); do
        if curl -sf ${proxy:+-x "http://127.0.0.1:$proxy"} -o /dev/null \
            "http://127.0.0.1:$web_port/1k"; then
            return 0
        fi
        sleep 0.1
    done
    echo "$name did not come up; its files are in $work/$name" >&2
    exit 1
}

# --- nginx, the origin --------------------------------------------------------------------
web_port=$(free_port)
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/nginx/www/1k"
head -c 1048576 /dev/urandom >"$work/nginx/www/1m"
truncate -s "${TUNNEL_MB}M" "$work/nginx/www/big"
chmod -R a+rX "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$web_port;
        root $work/nginx/www;
    }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_ready nginx ""

# --- our proxy ----------------------------------------------------------------------------
# An empty overlay route list: every destination is reached directly. The key is a bench value
# only and stays in files of the temporary folder.
ours_port=$(free_port)
mkdir -p "$work/ours"
(umask 077 && printf '%s\n' 31415926535 >"$work/ours/key")
: >"$work/ours/empty"
"$routes_bin" encipher --key-file "$work/ours/key" "$work/ours/empty" "$work/ours/Virtual.list"
(cd "$work/ours" && exec "$host_bin" --port "$ours_port" --key-file "$work/ours/key" \
    >"$work/ours/out.log" 2>&1) &
ours_pid=$!
pids+=($ours_pid)
wait_ready ours "$ours_port"

# --- tinyproxy ----------------------------------------------------------------------------
tiny_port=$(free_port)
mkdir -p "$work/tinyproxy"
chmod 777 "$work/tinyproxy"
{
    [ "$(id -u)" = 0 ] && printf 'User nobody\nGroup nogroup\n'
    cat <<EOF
Port $tiny_port
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogFile "$work/tinyproxy/tinyproxy.log"
LogLevel Error
Allow 127.0.0.1
DisableViaHeader Yes
EOF
} >"$work/tinyproxy/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" >"$work/tinyproxy/out.log" 2>&1 &
tiny_pid=$!
pids+=($tiny_pid)
wait_ready tinyproxy "$tiny_port"

# --- squid --------------------------------------------------------------------------------
squid_port=$(free_port)
mkdir -p "$work/squid"
[ "$(id -u)" = 0 ] && chown proxy: "$work/squid"
cat >"$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
netdb_filename none
pinger_enable off
via off
forwarded_for delete
max_filedescriptors 8192
shutdown_lifetime 0 seconds
EOF
squid -N -f "$work/squid/squid.conf" >"$work/squid/out.log" 2>&1 &
squid_pid=$!
pids+=($squid_pid)
wait_ready squid "$squid_port"

# --- measuring ----------------------------------------------------------------------------
# Resident memory, in kB, of a process and all of its descendants.
tree_rss() {
    local all=$1 frontier=$1 next p kb=0 r
    while [ -n "$frontier" ]; do
        next=""
        for p in $frontier; do
            next="$next $(pgrep -P "$p" | tr '\n' ' ')"
        done
        frontier=$(echo $next)
        all="$all $frontier"
    done
    for p in $all; do
        r=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
        kb=$((kb + ${r:-0}))
    done
    echo "$kb"
}

# Samples the tree's RSS into a file until stopped; the file keeps the peak.
sampler_pid=""
start_sampler() {
    local pid=$1 file=$2
    echo 0 >"$file"
    (
        peak=0
        while kill -0 "$pid" 2>/dev/null; do
            now=$(tree_rss "$pid")
            if [ "$now" -gt "$peak" ]; then
                peak=$now
                echo "$peak" >"$file"
            fi
            sleep 0.2
        done
    ) &
    sampler_pid=$!
}

# wrk: the request line carries the absolute URI for a proxy, as a browser's would.
cat >"$work/wrk.lua" <<'EOF'
local target = os.getenv("BENCH_TARGET")
local close = os.getenv("BENCH_CLOSE") == "1"
if os.getenv("BENCH_VIA_PROXY") == "1" then
    wrk.path = "http://" .. target .. os.getenv("BENCH_PATH")
else
    wrk.path = os.getenv("BENCH_PATH")
end
wrk.headers["Host"] = target
if close then
    wrk.headers["Connection"] = "close"
    wrk.headers["Proxy-Connection"] = "close"
end
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %d %d %d\n", summary.requests, summary.bytes,
        summary.duration, e.connect + e.read + e.write + e.timeout + e.status))
end
EOF

# Prints "requests/s MB/s errors" for one wrk run: $1 proxy port (empty: direct), $2 path,
# $3 1 to close each connection.
run_wrk() {
    local proxy=$1 path=$2 close=$3 port=$web_port via=0 out
    if [ -n "$proxy" ]; then port=$proxy via=1; fi
    out=$(BENCH_TARGET="127.0.0.1:$web_port" BENCH_PATH="$path" BENCH_CLOSE="$close" \
        BENCH_VIA_PROXY="$via" wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 10s \
        -s "$work/wrk.lua" "http://127.0.0.1:$port/" | awk '/^RESULT/ {print $2, $3, $4, $5}')
    read -r n bytes us errs <<<"$out"
    awk -v n="$n" -v b="$bytes" -v us="$us" -v e="$errs" \
        'BEGIN { printf "%.0f %.1f %d\n", n / (us / 1e6), b / (us / 1e6) / 1048576, e }'
}

# The same 1 KB page with a new connection per request, from ab: an HTTP/1.0 client that waits
# for the close, so a proxy that would keep the connection cannot turn this into keep-alive.
# ab runs on one thread and may bound the direct figure. Prints "requests/s errors".
run_ab() {
    local proxy=$1 out
    out=$(ab -q -r -s 10 ${proxy:+-X "127.0.0.1:$proxy"} -c "$CONNS" -t "$DURATION" -n 100000000 \
        "http://127.0.0.1:$web_port/1k" 2>&1) || true
    # ab gives up on the whole run when one reply does not end within its timeout: shown as a
    # stall rather than a rate, with ab's own words on standard error.
    if ! grep -q '^Requests per second:' <<<"$out"; then
        echo "ab ${proxy:+via port $proxy }stalled: $(tail -1 <<<"$out")" >&2
        echo "stall 1"
        return
    fi
    awk '/^Requests per second:/ { rps = $4 }
         /^Failed requests:/ { e += $3 }
         /^Non-2xx responses:/ { e += $3 }
         END { printf "%.0f %d\n", rps, e }' <<<"$out"
}

# MB/s of TUNNELS parallel downloads of the big file, each through a CONNECT tunnel of proxy
# $1 (empty: direct). Prints "MB/s failures".
run_tunnel() {
    local proxy=$1 i start end fails=0 tp=()
    start=$(date +%s.%N)
    for i in $(seq 1 "$TUNNELS"); do
        curl -sf ${proxy:+-p -x "http://127.0.0.1:$proxy"} -o /dev/null --max-time 120 \
            "http://127.0.0.1:$web_port/big" &
        tp+=($!)
    done
    for i in "${tp[@]}"; do wait "$i" || fails=$((fails + 1)); done
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v mb="$TUNNEL_MB" -v n="$TUNNELS" -v f="$fails" \
        'BEGIN { printf "%.1f %d\n", mb * (n - f) / (e - s), f }'
}

declare -A fig
measure() {
    local name=$1 proxy=$2 pid=$3 r
    if [ -n "$pid" ]; then
        fig[$name,rss0]=$(awk -v k="$(tree_rss "$pid")" 'BEGIN { printf "%.1f", k / 1024 }')
        start_sampler "$pid" "$work/$name.peak"
    fi
    r=($(run_wrk "$proxy" /1k 0))
    fig[$name,ka]=${r[0]} fig[$name,ka_err]=${r[2]}
    r=($(run_ab "$proxy"))
    fig[$name,close]=${r[0]} fig[$name,close_err]=${r[1]}
    r=($(run_wrk "$proxy" /1m 0))
    fig[$name,1m]=${r[1]} fig[$name,1m_err]=${r[2]}
    r=($(run_tunnel "$proxy"))
    fig[$name,tunnel]=${r[0]} fig[$name,tunnel_err]=${r[1]}
    if [ -n "$pid" ]; then
        kill "$sampler_pid" 2>/dev/null || true
        wait "$sampler_pid" 2>/dev/null || true
        fig[$name,rss]=$(awk -v k="$(cat "$work/$name.peak")" 'BEGIN { printf "%.1f", k / 1024 }')
    fi
    echo "measured $name" >&2
}

measure direct "" ""
measure ours "$ours_port" "$ours_pid"
measure tinyproxy "$tiny_port" "$tiny_pid"
measure squid "$squid_port" "$squid_pid"

# --- report -------------------------------------------------------------------------------
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%.2f", a / b
    }'
}

echo
echo "HTTP proxy benchmark: nginx on 127.0.0.1, ${CONNS} connections, ${DURATION}s per load run," \
    "${TUNNELS} x ${TUNNEL_MB} MB through CONNECT tunnels; $(nproc) cores"
printf '%-22s %10s %10s %10s %10s | %8s %8s %8s %8s %8s\n' figure direct ours tinyproxy squid \
    ours/tiny ours/sq ours/dir tiny/dir sq/dir
row() {
    local label=$1 key=$2
    local d=${fig[direct,$key]:-} o=${fig[ours,$key]:-} t=${fig[tinyproxy,$key]:-} s=${fig[squid,$key]:-}
    printf '%-22s %10s %10s %10s %10s | %8s %8s %8s %8s %8s\n' "$label" "${d:--}" "$o" "$t" "$s" \
        "$(ratio "$o" "$t")" "$(ratio "$o" "$s")" "$(ratio "$o" "$d")" "$(ratio "$t" "$d")" \
        "$(ratio "$s" "$d")"
}
row "1 KB keep-alive req/s" ka
row "1 KB close req/s" close
row "1 MB keep-alive MB/s" 1m
row "CONNECT tunnel MB/s" tunnel
row "RSS at rest MB" rss0
row "RSS peak MB" rss
echo
printf 'errors (wrk: connect+read+write+timeout+non-2xx; ab: failed+non-2xx; tunnel: failed downloads)\n'
for n in direct ours tinyproxy squid; do
    printf '  %-10s 1k-ka %s  1k-close %s  1m %s  tunnel %s\n' "$n" "${fig[$n,ka_err]}" \
        "${fig[$n,close_err]}" "${fig[$n,1m_err]}" "${fig[$n,tunnel_err]}"
done
echo
echo "reproduce: DURATION=$DURATION CONNS=$CONNS TUNNEL_MB=$TUNNEL_MB TUNNELS=$TUNNELS" \
    "$repo/bench/http_proxy.sh $build"

#!/usr/bin/env bash
# The whole relay chain on loopback, in one run:
#   client -> vireo-operator's local forward -> qxbroker -> customer host's overlay forward -> target
# against the client straight to the target, and against the same chain built from three socat
# relays with TLS on the two hops where the broker sits:
#   client -> socat TCP-LISTEN -> TLS -> socat (broker) -> TLS -> socat -> TCP -> target
# Figures: bulk throughput, median round trip of 64-byte messages, connections set up per second
# (each proven by a one-byte echo through the whole path), and the relays' memory and threads
# with HELD connections open. Run after the project is built (BUILD_DIR, default build/).
#   bench/relay_chain.sh [MEGABYTES=256] [HELD=200] [NEW_CONNECTIONS=500]
# Figures move with the machine's load: repeat a run when they look noisy.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:-$top/build}
mb=${1:-256}
held=${2:-200}
fresh=${3:-500}
for tool in "$bin/broker/qxbroker" "$bin/operator/vireo-operator" "$bin/bench/chain_bench" \
  "$bin/bench/customer_host"; do
  [ -x "$tool" ] || { echo "relay_chain.sh: $tool is missing; build first" >&2; exit 1; }
done
command -v socat > /dev/null || { echo "relay_chain.sh: socat is missing" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  # Ctrl-C for the two session programs, so that they leave the broker as a user would.
  local p i
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for ((i = 0; i < 200; i++)); do
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && break; done
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "relay_chain.sh: $*" >&2
  cat "$work"/*.out "$work/servers.log" >&2 2>/dev/null || true
  exit 1
}

source "$top/bench/bench_setup.sh"
make_bench_broker_files

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_line() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no \"$2\" in $1 after $3 s"
}
# Starts a program in the background and records its pid; called without a subshell so that
# pids+= sticks.
start() {
  local out=$1; shift
  "$@" > "$out" 2>>"$work/servers.log" &
  pids+=($!)
}
port_of() { head -n1 "$1" | sed -E 's/.*[ :]([0-9]+)$/\1/'; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_listen() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -n "$(ss -Htln "sport = :$1")" ] && return 0
    sleep 0.05
  done
  fail "nothing listens on port $1"
}

# The target, and the broker.
start "$work/target.out" "$bin/bench/chain_bench" serve
wait_line "$work/target.out" '^ready' 10
target_port=$(port_of "$work/target.out")
start "$work/broker.out" "$bin/broker/qxbroker" --listen 127.0.0.1:0 \
  --cert "$work/server.pem" --key "$work/server.key" --accounts "$work/accounts"
broker_pid=${pids[-1]}
wait_line "$work/broker.out" 'listening on' 10
broker_uri="qxs://127.0.0.1:$(port_of "$work/broker.out")"

# The operator's console gets a code; the customer host joins with it.
operator_port=$(free_port)
start "$work/operator.out" "$bin/operator/vireo-operator" --broker "$broker_uri" --user benchop \
  --password-file "$work/operator.pw" --ca "$work/ca.pem" --listen-port "$operator_port"
operator_pid=${pids[-1]}
wait_line "$work/operator.out" 'Read it out digit by digit:' 30
grep 'Read it out digit by digit:' "$work/operator.out" | cut -d: -f2 | tr -cd '0-9' > "$work/code"
start "$work/customer.out" "$bin/bench/customer_host" --broker "$broker_uri" --ca "$work/ca.pem" \
  --code-file "$work/code" --broker-password-file "$work/broker.pw" --target-port "$target_port"
customer_pid=${pids[-1]}
wait_line "$work/customer.out" '^joined' 30
wait_line "$work/operator.out" 'The customer has joined' 30
wait_listen "$operator_port"

# The socat chain, built from the target outwards so that each relay's next hop listens already.
socat_c=$(free_port)
socat_b=$(free_port)
socat_a=$(free_port)
# socat leaves Nagle on; with TLS 1.3 sending its session tickets after the handshake, every new
# connection would then wait out a delayed ACK, which measures the kernel's timer, not socat.
listen_opts="bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay"
tls_listen="cert=$work/server-with-key.pem,verify=0"
start "$work/socat-c.out" socat "OPENSSL-LISTEN:$socat_c,$listen_opts,$tls_listen" \
  "TCP:127.0.0.1:$target_port,nodelay"
socat_pids=("${pids[-1]}")
wait_listen "$socat_c"
start "$work/socat-b.out" socat "OPENSSL-LISTEN:$socat_b,$listen_opts,$tls_listen" \
  "OPENSSL:127.0.0.1:$socat_c,cafile=$work/ca.pem,nodelay"
socat_pids+=("${pids[-1]}")
wait_listen "$socat_b"
start "$work/socat-a.out" socat "TCP-LISTEN:$socat_a,$listen_opts" \
  "OPENSSL:127.0.0.1:$socat_b,cafile=$work/ca.pem,nodelay"
socat_pids+=("${pids[-1]}")
wait_listen "$socat_a"

# Memory and threads of process trees: socat forks a child per connection, so each root counts
# with every descendant. Prints "RSS-KiB PSS-KiB threads processes"; PSS shares the pages that
# forked children still hold in common with their parent instead of counting them again.
usage() {
  local p
  for p in $(ps -e -o pid=,ppid= | awk -v roots="$*" '
      BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) s[r[i]] = 1 }
      { parent[$1] = $2 }
      END { do { added = 0
                 for (x in parent) if (!(x in s) && (parent[x] in s)) { s[x] = 1; added = 1 }
               } while (added)
            for (x in s) print x }'); do
    awk -v pid="$p" '/^VmRSS:/ { rss = $2 } /^Threads:/ { thr = $2 }
      END { printf "%d %d ", rss, thr }' "/proc/$p/status" 2>/dev/null || continue
    awk '/^Pss:/ { print $2; found = 1 } END { if (!found) print 0 }' \
      "/proc/$p/smaps_rollup" 2>/dev/null || echo 0
  done | awk '{ rss += $1; thr += $2; pss += $3; n++ } END { printf "%d %d %d %d\n", rss, pss, thr, n }'
}

figures() { grep '^figures' "$1" | cut -d' ' -f2-; }
# Runs the measurements on port $1, then holds $held connections and records usage of the
# process trees rooted at the remaining arguments into $work/$name.idle and $work/$name.held.
measure() {
  local name=$1 port=$2; shift 2
  usage "$@" > "$work/$name.idle"
  mkfifo "$work/$name.hold"
  exec 5<>"$work/$name.hold"
  "$bin/bench/chain_bench" measure --connect 127.0.0.1:"$port" --megabytes "$mb" \
    --new-connections "$fresh" --hold "$held" < "$work/$name.hold" > "$work/$name.out" \
    2>>"$work/servers.log" &
  local bench_pid=$!
  local i
  for ((i = 0; i < 6000; i++)); do
    grep -q '^held' "$work/$name.out" 2>/dev/null && break
    kill -0 "$bench_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^held' "$work/$name.out" || fail "the $name run ended without holding connections"
  usage "$@" > "$work/$name.held"
  echo >&5
  exec 5>&-
  wait "$bench_pid" || fail "the $name run failed"
}

"$bin/bench/chain_bench" measure --connect 127.0.0.1:"$target_port" --megabytes "$mb" \
  --new-connections "$fresh" > "$work/direct.out" 2>>"$work/servers.log" || fail "direct run failed"
measure chain "$operator_port" "$operator_pid" "$broker_pid" "$customer_pid"
measure socat "$socat_a" "${socat_pids[@]}"

read -r d_tp d_rtt d_cps <<<"$(figures "$work/direct.out")"
read -r c_tp c_rtt c_cps <<<"$(figures "$work/chain.out")"
read -r s_tp s_rtt s_cps <<<"$(figures "$work/socat.out")"
read -r c_rss0 _ c_thr0 _ < "$work/chain.idle"
read -r c_rss c_pss c_thr c_n < "$work/chain.held"
read -r s_rss0 _ s_thr0 _ < "$work/socat.idle"
read -r s_rss s_pss s_thr s_n < "$work/socat.held"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "relay chain on loopback: $mb MB bulk, $fresh new connections, $held held connections"
printf '%-34s %10s %14s %12s\n' path "MB/s" "round trip us" "conns/s"
printf '%-34s %10.1f %14.1f %12.0f\n' "direct (client -> target)" "$d_tp" "$d_rtt" "$d_cps"
printf '%-34s %10.1f %14.1f %12.0f\n' "chain (operator-broker-customer)" "$c_tp" "$c_rtt" "$c_cps"
printf '%-34s %10.1f %14.1f %12.0f\n' "socat chain (TCP-TLS-TLS-TCP)" "$s_tp" "$s_rtt" "$s_cps"
echo
printf '%-34s %10s %10s %8s %6s   %s\n' "relay processes" "RSS MiB" "PSS MiB" threads procs \
  "(idle: RSS MiB, threads)"
printf '%-34s %10s %10s %8d %6d   (%s, %d)\n' "chain, $held connections" "$(mib "$c_rss")" \
  "$(mib "$c_pss")" "$c_thr" "$c_n" "$(mib "$c_rss0")" "$c_thr0"
printf '%-34s %10s %10s %8d %6d   (%s, %d)\n' "socat chain, $held connections" "$(mib "$s_rss")" \
  "$(mib "$s_pss")" "$s_thr" "$s_n" "$(mib "$s_rss0")" "$s_thr0"
echo
echo "chain / direct:      throughput $(ratio "$c_tp" "$d_tp"), round trip $(ratio "$c_rtt" "$d_rtt")" \
  "(+$(awk -v a="$c_rtt" -v b="$d_rtt" 'BEGIN { printf "%.0f", a - b }') us)," \
  "conns/s $(ratio "$c_cps" "$d_cps")"
echo "chain / socat chain: throughput $(ratio "$c_tp" "$s_tp"), round trip $(ratio "$c_rtt" "$s_rtt")," \
  "conns/s $(ratio "$c_cps" "$s_cps"), RSS $(ratio "$c_rss" "$s_rss"), PSS $(ratio "$c_pss" "$s_pss")," \
  "threads $(ratio "$c_thr" "$s_thr")"
echo "reproduce: BUILD_DIR=$bin $top/bench/relay_chain.sh $mb $held $fresh"

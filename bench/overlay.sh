#!/usr/bin/env bash
# One overlay stream (node -> qxbroker -> node on loopback) against a direct TLS connection and
# against the same path through a TLS-terminating relay (socat), in one run; then the broker's
# memory with 1000 open idle streams. Run after scripts/test has built build/.
#   bench/overlay.sh [MEGABYTES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:-$top/build}
mb=${1:-512}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

source "$top/bench/bench_setup.sh"
make_bench_broker_files

# Starts a server in the background, records its pid and waits for its first line, whose last
# number is the port it listens on. Called without a subshell so that pids+= sticks.
start() {
  local out=$1; shift
  "$@" > "$out" 2>>"$work/servers.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$out" ] && break; sleep 0.05; done
}
port_of() { head -n1 "$1" | sed -E 's/.*[ :]([0-9]+)$/\1/'; }

start "$work/broker.out" "$bin/broker/qxbroker" --listen 127.0.0.1:0 \
  --cert "$work/server.pem" --key "$work/server.key" --accounts "$work/accounts"
broker_pid=${pids[-1]}
broker_port=$(port_of "$work/broker.out")
start "$work/tls.out" "$bin/bench/overlay_bench" tls-serve --cert "$work/server.pem" --key "$work/server.key"
tls_port=$(port_of "$work/tls.out")
relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
socat OPENSSL-LISTEN:"$relay_port",bind=127.0.0.1,reuseaddr,fork,cert="$work/server-with-key.pem",verify=0 \
  OPENSSL:127.0.0.1:"$tls_port",cafile="$work/ca.pem" 2>>"$work/servers.log" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$relay_port") 2>/dev/null && break; sleep 0.05; done

figures() { grep '^figures' | cut -d' ' -f2-; }
direct=$("$bin/bench/overlay_bench" tls --connect 127.0.0.1:"$tls_port" --ca "$work/ca.pem" --megabytes "$mb" | figures)
relay=$("$bin/bench/overlay_bench" tls --connect 127.0.0.1:"$relay_port" --ca "$work/ca.pem" --megabytes "$mb" | figures)

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
mkfifo "$work/hold"
exec 5<>"$work/hold"
"$bin/bench/overlay_bench" overlay --broker "qxs://127.0.0.1:$broker_port" --ca "$work/ca.pem" \
  --operator benchop --operator-password-file "$work/operator.pw" \
  --broker-password-file "$work/broker.pw" --megabytes "$mb" --idle-streams 1000 \
  < "$work/hold" > "$work/overlay.out" &
bench_pid=$!
for _ in $(seq 1200); do grep -q '^figures' "$work/overlay.out" 2>/dev/null && break; sleep 0.1; done
rss_before=$(rss "$broker_pid")
for _ in $(seq 1200); do grep -q '^idle' "$work/overlay.out" 2>/dev/null && break; sleep 0.1; done
rss_idle=$(rss "$broker_pid")
echo >&5
wait "$bench_pid"
overlay=$(figures < "$work/overlay.out")

read -r o_tp o_rtt o_sps <<<"$overlay"
read -r d_tp d_rtt d_sps <<<"$direct"
read -r r_tp r_rtt r_sps <<<"$relay"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-28s %14s %16s %12s\n' path "MB/s" "round trip us" "streams/s"
printf '%-28s %14.1f %16.1f %12.0f\n' "overlay (node-broker-node)" "$o_tp" "$o_rtt" "$o_sps"
printf '%-28s %14.1f %16.1f %12.0f\n' "direct TLS" "$d_tp" "$d_rtt" "$d_sps"
printf '%-28s %14.1f %16.1f %12.0f\n' "socat TLS relay" "$r_tp" "$r_rtt" "$r_sps"
echo "overlay / socat relay: throughput $(ratio "$o_tp" "$r_tp"), round trip $(ratio "$o_rtt" "$r_rtt"), streams/s $(ratio "$o_sps" "$r_sps")"
echo "overlay / direct TLS:  throughput $(ratio "$o_tp" "$d_tp"), round trip $(ratio "$o_rtt" "$d_rtt") (added $(awk -v a="$o_rtt" -v b="$d_rtt" 'BEGIN{printf "%.0f", a-b}') us), streams/s $(ratio "$o_sps" "$d_sps")"
echo "broker memory: ${rss_before} KiB after the runs, ${rss_idle} KiB with 1000 idle streams (+$(( (rss_idle - rss_before) )) KiB)"

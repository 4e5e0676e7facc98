#!/usr/bin/env bash
# The core in TUN mode under a long mixed load. Two network namespaces joined
# by a veth pair: "user" (192.0.2.1) runs zorviktun cmd -tun and the load;
# "internet" runs two relays (192.0.2.2 and 192.0.2.3), the load's server on
# 198.18.7.7 and a DNS server on 198.18.0.53 (the address the relays announce).
# Through the adapter, all at once, for the whole run:
#   paced long downloads and an upload, every byte checked against its pattern;
#   short connections (a few hundred a second), each reply checked;
#   DNS queries, A and AAAA, through the adapter's DNS interception;
#   a few hundred held flows, proven alive every 20 s and at the end (one byte
#   each time: the core ends a flow silent both ways for 30 s, as it should);
# and at half time one server change: the relay that carries the sessions is
# killed and the pool moves to the other one. Prints the flows completed, the
# failures (inside and outside the change window: outside must be 0), the bytes
# checked, and the core's RSS and open descriptors after warm-up, in the middle
# and at the end (each the mean over up to a minute of samples: the core hands
# unused memory back every second, and one sample could catch a peak of that).
# Exits non-zero on a failure outside the window or on growth above 10 %.
# Nothing leaves the two namespaces.
#
#   bench/soak/run.sh [--minutes N] [build dir]     (root; default 10 minutes)
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/private-etc" bash "$0" "$@"
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/netns.sh"
minutes=10
if [[ "${1:-}" == --minutes ]]; then minutes="$2"; shift 2; fi
[[ "$minutes" =~ ^[0-9]+$ ]] && ((minutes >= 1 && minutes <= 1440)) || { echo "--minutes wants 1 to 1440"; exit 2; }
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"
for tool in "$bin/zorviktun" "$bin/zorvik-relay" "$bin/zorvik-dnsserver" "$build/bench/bench_soak"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build with -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTBED=ON"; exit 1; }
done
[[ $EUID -eq 0 ]] || { echo "run as root (network namespaces)"; exit 1; }
secs=$((minutes * 60))

a="zvsU-$$"; b="zvsI-$$"
work="$(mktemp -d /tmp/zv-soak.XXXXXX)"
pids=()
serve=""
cleanup() {
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  if [[ -n "${ZV_SOAK_KEEP:-}" ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# Held flows and a few hundred connections a second need descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "load before: $(uptime)"

zv_veth_pair "$a" "$b" "sa$$" "sb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$b" addr add 192.0.2.3/24 dev "sb$$"
ip -n "$a" route add default via 192.0.2.2
for addr in 198.18.7.7 198.18.0.53; do ip -n "$b" addr add "$addr/32" dev lo; done

ip netns exec "$b" "$build/bench/bench_soak" serve 198.18.7.7 9200 >"$work/serve.log" 2>&1 &
serve=$!
pids+=($serve)
names=()
for k in $(seq 0 7); do names+=(-a "h$k.soak.test=198.18.10.$k"); done
ip netns exec "$b" "$bin/zorvik-dnsserver" -listen 198.18.0.53:53 "${names[@]}" >"$work/dns.log" 2>&1 &
pids+=($!)
declare -A relay
for r in A B; do
  ip="192.0.2.2"; [[ $r == B ]] && ip="192.0.2.3"
  ip netns exec "$b" "$bin/zorvik-relay" -listen "$ip:7443" -allow 198.18.0.0/15 -dns 198.18.0.53 \
    -max_streams 1024 2>"$work/relay$r.log" &
  relay[$r]=$!
  pids+=($!)
done
for _ in $(seq 1 100); do
  grep -q "relay listening" "$work/relayA.log" && grep -q "relay listening" "$work/relayB.log" &&
    grep -q serving "$work/serve.log" && grep -q listening "$work/dns.log" && break
  sleep 0.1
done
grep -q serving "$work/serve.log" || { echo "the load's server did not start"; cat "$work/serve.log"; exit 1; }

mkdir -p "$work/home"
HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd -tun -servers 192.0.2.2:7443,192.0.2.3:7443 \
  -token soak 2>"$work/core.log" &
core=$!
pids+=($core)
for _ in $(seq 1 100); do routes="$(ip -n "$a" route)"; [[ "$routes" == *"128.0.0.0/1"* ]] && break; sleep 0.1; done
[[ "$routes" == *"128.0.0.0/1"* ]] || { echo "the core did not come up"; cat "$work/core.log"; exit 1; }

carrier() {  # the relay holding the core's established sessions
  local out; out="$(ip netns exec "$b" ss -Htn state established '( sport = :7443 )')"
  [[ "$out" == *192.0.2.2:7443* ]] && echo -n A
  [[ "$out" == *192.0.2.3:7443* ]] && echo -n B
  true
}

echo "soak: $minutes min through the adapter (server change at $((secs / 2)) s)"
t0=$SECONDS
ip netns exec "$a" "$build/bench/bench_soak" load 198.18.7.7 9200 198.18.0.53 "$secs" "$core" >"$work/load.log" 2>&1 &
load=$!
pids+=($load)

while ((SECONDS < t0 + secs / 2)) && kill -0 "$load" 2>/dev/null; do sleep 1; done
on="$(carrier)"
case "$on" in
  A) victim=A; other=B ;;
  B) victim=B; other=A ;;
  *) echo "sessions on relays: '${on:-none}'; stopping relay A"; victim=A; other=B ;;
esac
kill -USR1 "$load"
kill -KILL "${relay[$victim]}"
wait "${relay[$victim]}" 2>/dev/null || true
echo "server change at $((SECONDS - t0)) s: relay $victim killed"
moved=""
for _ in $(seq 1 300); do [[ "$(carrier)" == "$other" ]] && { moved=1; break; }; sleep 0.1; done
[[ -n "$moved" ]] && echo "sessions now on relay $other" || echo "sessions not moved to relay $other: '$(carrier)'"

rc=0
wait "$load" || rc=$?
cat "$work/load.log"
grep -c "changing server" "$work/core.log" >/dev/null && echo "core: $(grep -c "changing server" "$work/core.log") 'changing server' lines"
errors="$(grep -c 'level=error' "$work/core.log" || true)"
echo "core: $errors error lines; last ones:"
grep 'level=error' "$work/core.log" | tail -n 5 | cut -c1-200 || true
kill -0 "$core" 2>/dev/null || { echo "FAIL: the core is gone"; rc=1; }
echo "load after: $(uptime)"
[[ -z "$moved" ]] && rc=1
exit "$rc"

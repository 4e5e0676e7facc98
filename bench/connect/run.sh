#!/usr/bin/env bash
# Connect latency through the local service (root): two network namespaces
# joined by a veth pair. The client namespace runs zorvik-service and
# bench_connect; the "internet" namespace the test relay and a web server on
# 198.18.7.7, which the client reaches only through the adapter (its only
# route out is the relay's subnet). 20 rounds of start / first byte / stop.
#   bench/connect/run.sh [build dir] [rounds]
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
root="$(cd "$(dirname "$0")/../.." && pwd)"
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$root/scripts/private-etc" bash "$0" "$@"
. "$root/scripts/lib/netns.sh"
build="${1:-$root/build}"
rounds="${2:-20}"
bin="$build/bin"
a="zvbcA-$$"; b="zvbcB-$$"
work="$(mktemp -d /tmp/zv-bench-connect.XXXXXX)"
pids=()
cleanup() {
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
for t in "$bin/zorvik-service" "$bin/zorviktun" "$bin/zorvik-relay" "$build/bench/bench_connect"; do
  [[ -x "$t" ]] || { echo "missing $t (build zorvik-service zorviktun zorvik-relay bench_connect with -DZV_BUILD_BENCH=ON)"; exit 1; }
done

zv_veth_pair "$a" "$b" "ba$$" "bb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$b" addr add 198.18.7.7/32 dev lo

mkdir -p "$work/www"
echo "hello" > "$work/www/index.html"
(cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 2>"$work/relay.log" &
pids+=($!)
ip netns exec "$a" "$bin/zorvik-service" run --state-dir "$work/state" 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 1 200); do
  grep -q "relay listening" "$work/relay.log" && grep -q "service listening" "$work/service.log" && break
  sleep 0.05
done
for _ in $(seq 1 100); do ip netns exec "$b" curl -s -o /dev/null http://198.18.7.7:8080/ && break; sleep 0.1; done

# The app's default request: smart routing on (the shipped CN ranges and names), the adapter, no proxy.
cat >"$work/body.json" <<JSON
{"servers":["192.0.2.2:7443"],"token":"bench","donotRoute":[],"settings":{"enableSmartRoute":true,"dns":"","disableTUN":false,"socks5Proxy":""},"is_debug":false}
JSON
ip netns exec "$a" "$build/bench/bench_connect" "$work/body.json" 198.18.7.7 8080 "$rounds"
# Where the time of the last round went, from the core's own log.
echo "last round, core log:"
awk '/core started/ {keep=""} {keep = keep $0 "\n"} END {printf "%s", keep}' "$work/service.log" |
  grep -E "core started|OS Platform|new cfg|start task|new kelvra|session created|Received interrupt" | head -n 12 | sed 's/^/  /'

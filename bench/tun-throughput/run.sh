#!/usr/bin/env bash
# The core in TUN mode, measured. Two network namespaces joined by a veth pair
# (client 192.0.2.1, "internet" 192.0.2.2); the client runs zorviktun cmd -tun,
# the internet side runs zorvik-relay, iperf3 and the flow server. Compared in
# the same run:
#   veth     iperf3 to 192.0.2.2, the veth directly (the ceiling)
#   direct   iperf3 to 198.51.100.7, a listed range: adapter -> stack -> gateway dialer
#   tunnel   iperf3 to 198.18.7.7: adapter -> stack -> encrypted tunnel -> relay
# each single-stream and 8-stream, upload and download (-R); then new TCP
# connections per second through the tunnel and the core's memory with 2000
# idle flows open. Nothing leaves the two namespaces.
#
#   bench/tun-throughput/run.sh [build dir]     (root; ZV_BENCH_SECONDS per iperf3 run, default 5)
#   ZV_BENCH_PROFILE=up|down|conn: only a single-stream tunnel run in that direction
#   (or the tunnel connection-rate run; ZV_BENCH_PATH=direct: the direct path instead),
#   recorded with perf on the core; prints where its time goes (and keeps the
#   recording at ZV_BENCH_PERF_OUT when set).
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/private-etc" bash "$0" "$@"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"
secs="${ZV_BENCH_SECONDS:-5}"
for tool in "$bin/zorviktun" "$bin/zorvik-relay" "$bin/zorvik-routegen" "$build/bench/bench_tun_flows"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build with -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTBED=ON"; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/setup"; exit 1; }
[[ $EUID -eq 0 ]] || { echo "run as root (network namespaces)"; exit 1; }

a="zvbA-$$"; b="zvbB-$$"
work="$(mktemp -d /tmp/zv-tun-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  [[ -s "$work/iperf.pid" ]] && kill "$(cat "$work/iperf.pid")" 2>/dev/null || true
  for _ in $(seq 1 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    (( alive )) || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true  # 2000 idle flows need a few thousand descriptors

ip netns add "$a"; ip netns add "$b"
ip link add "ba$$" type veth peer name "bb$$"
ip link set "ba$$" netns "$a"; ip link set "bb$$" netns "$b"
ip -n "$a" link set lo up; ip -n "$b" link set lo up
ip -n "$a" addr add 192.0.2.1/24 dev "ba$$"; ip -n "$a" link set "ba$$" up
ip -n "$b" addr add 192.0.2.2/24 dev "bb$$"; ip -n "$b" link set "bb$$" up
ip -n "$a" route add default via 192.0.2.2
for addr in 198.18.7.7 198.51.100.7; do ip -n "$b" addr add "$addr/32" dev lo; done

ip netns exec "$b" iperf3 -s -D --pidfile "$work/iperf.pid" >/dev/null
for addr in 198.18.7.7 198.51.100.7 192.0.2.2; do
  ip netns exec "$b" "$build/bench/bench_tun_flows" serve "$addr" 9100 >"$work/flows-$addr.log" 2>&1 &
  pids+=($!)
done
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 -max_streams 1024 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "relay listening" "$work/relay.log" && [[ -s "$work/iperf.pid" ]] && break; sleep 0.1; done

printf '198.51.100.0/24\n' >"$work/cidr.txt"; printf 'listed.cn\n' >"$work/names.txt"
"$bin/zorvik-routegen" cidr "$work/cidr.txt" "$work/cidr.bin" >/dev/null
"$bin/zorvik-routegen" domain "$work/names.txt" "$work/domain.bin" >/dev/null
mkdir -p "$work/home"
HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd -tun -servers 192.0.2.2:7443 -token bench \
  -smart_cncidr "$work/cidr.bin" -smart_domain "$work/domain.bin" 2>"$work/core.log" &
core=$!
pids+=($core)
for _ in $(seq 1 100); do routes="$(ip -n "$a" route)"; [[ "$routes" == *"128.0.0.0/1"* ]] && break; sleep 0.1; done
[[ "$routes" == *"128.0.0.0/1"* ]] || { echo "the core did not come up"; cat "$work/core.log"; exit 1; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$core/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$core/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$core/stat"; }

# iperf3 receiver throughput in MB/s (10^6 bytes).
iperf() {
  local dst="$1" streams="$2" reverse="$3" out
  out="$(ip netns exec "$a" iperf3 -c "$dst" -t "$secs" -P "$streams" $reverse -J 2>/dev/null)" || { echo "0"; return; }
  # A run iperf3 could not finish (its server busy with the previous one) counts as 0.
  python3 -c '
import json, sys
try:
    print("%.0f" % (json.loads(sys.stdin.read())["end"]["sum_received"]["bits_per_second"] / 8e6))
except Exception:
    print(0)' <<<"$out"
}

if [[ -n "${ZV_BENCH_PROFILE:-}" ]]; then
  rev=""; [[ "$ZV_BENCH_PROFILE" == down ]] && rev="-R"
  path="${ZV_BENCH_PATH:-tunnel}"; target=198.18.7.7
  [[ "$path" == direct ]] && target=198.51.100.7
  perf record -F 999 -g -p "$core" -o "$work/perf.data" -- sleep "$((secs + 1))" >/dev/null 2>&1 &
  prof=$!
  sleep 0.5
  if [[ "$ZV_BENCH_PROFILE" == conn ]]; then
    echo "$path connections: $(ip netns exec "$a" "$build/bench/bench_tun_flows" rate "$target" 9100 "$secs" 16) (profiled)"
  else
    echo "$path single stream $ZV_BENCH_PROFILE: $(iperf "$target" 1 "$rev") MB/s (profiled)"
  fi
  wait "$prof" || true
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --percent-limit 1 --stdio 2>/dev/null | grep -v '^$' | grep '%' | head -40
  [[ -n "${ZV_BENCH_PERF_OUT:-}" ]] && cp "$work/perf.data" "$ZV_BENCH_PERF_OUT"
  echo "--- by thread"
  perf report -i "$work/perf.data" --no-children --sort comm --stdio -g none 2>/dev/null | grep "%" | head -10
  exit 0
fi

echo "TUN mode throughput (iperf3, ${secs} s per run, MB/s at the receiver; load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-10s %-9s %10s %10s %10s %9s %9s\n' streams direction veth direct tunnel direct/veth tunnel/veth
declare -A tick
for streams in 1 8; do
  for dir in up down; do
    rev=""; [[ $dir == down ]] && rev="-R"
    v="$(iperf 192.0.2.2 "$streams" "$rev")"
    d="$(iperf 198.51.100.7 "$streams" "$rev")"
    t0="$(cpu_ticks)"
    t="$(iperf 198.18.7.7 "$streams" "$rev")"
    tick[$streams$dir]=$(( $(cpu_ticks) - t0 ))
    printf '%-10s %-9s %10s %10s %10s %9s %9s\n' "$streams" "$dir" "$v" "$d" "$t" \
      "$(python3 -c "print('%.2f' % ($d/max($v,1)))")" "$(python3 -c "print('%.2f' % ($t/max($v,1)))")"
  done
done
hz="$(getconf CLK_TCK)"
echo "core CPU during the single-stream tunnel runs: up $(python3 -c "print('%.1f' % (${tick[1up]}/$hz/$secs*100))") %, down $(python3 -c "print('%.1f' % (${tick[1down]}/$hz/$secs*100))") % of one core"

echo "new TCP connections per second (16 workers, each: connect, 1-byte echo, close):"
for path in "veth 192.0.2.2" "direct 198.51.100.7" "tunnel 198.18.7.7"; do
  set -- $path
  echo "  $1: $(ip netns exec "$a" "$build/bench/bench_tun_flows" rate "$2" 9100 "$secs" 16)"
done

before="$(rss_kib)"
ip netns exec "$a" "$build/bench/bench_tun_flows" idle 198.18.7.7 9100 2000 8 >"$work/idle.log" &
idle=$!
pids+=($idle)
for _ in $(seq 1 300); do grep -q "idle flows" "$work/idle.log" && break; sleep 0.1; done
sleep 1
during="$(rss_kib)"
echo "$(cat "$work/idle.log"): core RSS ${before} KiB before, ${during} KiB with them open, $(( (during - before) * 1024 / 2000 )) bytes per flow"
wait "$idle" || true
echo "core peak RSS over the run: $(hwm_kib) KiB"

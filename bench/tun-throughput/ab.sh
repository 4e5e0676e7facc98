#!/usr/bin/env bash
# Two builds of the core compared through the adapter in one run, so that the
# load of a shared machine hits both alike: rounds alternate the cores (the
# order flips every round) and each figure is the median over the rounds.
# Same two namespaces as run.sh (client 192.0.2.1, "internet" 192.0.2.2 with
# the relay, iperf3 and the flow server); each round, per core:
#   direct  iperf3 to 198.51.100.7 (listed range: adapter -> stack -> gateway dialer)
#   tunnel  iperf3 to 198.18.7.7   (adapter -> stack -> encrypted tunnel -> relay)
#   socks5  the same bulk load through the core's SOCKS5 front and the same relay
#           (bench_socks5_peers), against the same load through the adapter
#   conn    new TCP connections per second through the adapter, both paths, and
#           the core's CPU per connection (µs; steadier than the rate)
#   paced   (not by default) one stream held to 100 MB/s (-b 800M), as a real link
#           would hold it, each path and direction: the core's CPU per GB
#           (ms), which a run as fast as it goes cannot show apart from how
#           the core spreads over the machine's cores
#   udp     (not by default) one iperf3 UDP flow of 1400-byte datagrams sent as
#           fast as they go, both paths; MB/s that arrive
#   mem     (not by default) the core's memory: RSS when idle (just connected), then with 2000
#           idle tunnel flows open after the tests before it (put it last, as
#           the summary does: what a user sees after traffic), the bytes per
#           flow, and the peak over the core's run (KiB)
# plus the bare veth once per round (the ceiling, and the ratios' peer).
#
#   bench/tun-throughput/ab.sh -base DIR [-build DIR] [-rounds 3] [-secs 5]
#                              [-tests "1up 1down 8up 8down socks conn"] [-new DIR2]
#   (paced, udp and mem run only when named in -tests)
# DIR is another build's folder (its bin/zorviktun is the "base" core); the
# "new" core is this build's, or DIR2's bin/zorviktun. The relay program, the
# load generators and the servers are this build's for both; each core's relay
# runs with the test key of the core's own build (a build makes its own).
# ZV_BENCH_RELAY_THREADS sets the relays' loops (default: their own, one per core).
# ZV_BENCH_RELAY_ARGS_BASE / ZV_BENCH_RELAY_ARGS_NEW: more options for one side's
# relay only (e.g. -one_loop), to compare relay layouts with the same core.
main() {
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/private-etc" bash "$0" "$@"
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/netns.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build" base="" new="" rounds=3 secs=5 tests="1up 1down 8up 8down socks conn"
while (($#)); do
  case "$1" in
    -base) base="$(cd "$2" && pwd)"; shift 2 ;;
    -new) new="$(cd "$2" && pwd)"; shift 2 ;;
    -build) build="$2"; shift 2 ;;
    -rounds) rounds="$2"; shift 2 ;;
    -secs) secs="$2"; shift 2 ;;
    -tests) tests="$2"; shift 2 ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
build="$(cd "$build" && pwd)"
bin="$build/bin"
[[ -n "$base" ]] || { echo "-base DIR is required" >&2; exit 2; }
new_core="${new:-$build}/bin/zorviktun"
for tool in "$new_core" "$base/bin/zorviktun" "$bin/zorvik-relay" "$bin/zorvik-routegen" \
            "$build/bench/bench_tun_flows" "$build/bench/bench_socks5_peers"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build with -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTBED=ON"; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/setup"; exit 1; }
[[ $EUID -eq 0 ]] || { echo "run as root (network namespaces)"; exit 1; }

a="zvabA-$$"; b="zvabB-$$"
work="$(mktemp -d /tmp/zv-tun-ab.XXXXXX)"
pids=()
core=""
stop_core() {
  [[ -n "$core" ]] || return 0
  kill -INT "$core" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$core" 2>/dev/null || true
  wait "$core" 2>/dev/null || true
  core=""
}
cleanup() {
  stop_core
  for f in "$work"/iperf*.pid; do [[ -s "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

zv_veth_pair "$a" "$b" "aa$$" "ab$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
# Through the adapter the client always closes first (a flow's far end is not
# passed on), so its TIME-WAIT sockets pile up in the client's namespace, where
# on the bare veth the server holds them. Thousands of them make each connect
# search for a free port and the rate falls round after round; without them
# both paths are measured alike.
ip netns exec "$a" sysctl -qw net.ipv4.tcp_max_tw_buckets=256
for addr in 198.18.7.7 198.51.100.7; do ip -n "$b" addr add "$addr/32" dev lo; done

ip netns exec "$b" iperf3 -s -D --pidfile "$work/iperf.pid" >/dev/null
# UDP needs a server bound to the address it is reached at: a wildcard one
# answers from the veth's address, which the core's connected socket (rightly)
# does not take as the reply of the address it sent to.
if [[ " $tests " == *" udp "* ]]; then
  ip netns exec "$b" iperf3 -s -B 198.51.100.7 -p 5202 -D --pidfile "$work/iperf-direct.pid" >/dev/null
  ip netns exec "$b" iperf3 -s -B 198.18.7.7 -p 5203 -D --pidfile "$work/iperf-tunnel.pid" >/dev/null
fi
for addr in 198.18.7.7 198.51.100.7 192.0.2.2; do
  ip netns exec "$b" "$build/bench/bench_tun_flows" serve "$addr" 9100 >"$work/flows-$addr.log" 2>&1 &
  pids+=($!)
done
ip netns exec "$b" "$build/bench/bench_socks5_peers" serve -listen 198.18.7.7:9200 >"$work/target.log" 2>&1 &
pids+=($!)
# Each build's core carries the public key of its own build's test key, so
# each core gets a relay with that build's private key: the same relay program
# for both, on its own port.
relay_key() { echo "$1/testbed-keys/relay.key.pem"; }
for v in new base; do
  dir="${new:-$build}" port=7443
  extra="${ZV_BENCH_RELAY_ARGS_NEW:-}"
  [[ "$v" == base ]] && dir="$base" port=7444 extra="${ZV_BENCH_RELAY_ARGS_BASE:-}"
  [[ -r "$(relay_key "$dir")" ]] || { echo "missing $(relay_key "$dir"): is $dir a build folder?"; exit 1; }
  ip netns exec "$b" "$bin/zorvik-relay" -listen "192.0.2.2:$port" -key "$(relay_key "$dir")" -allow 198.18.0.0/15 \
    -max_streams 1024 ${ZV_BENCH_RELAY_THREADS:+-threads "$ZV_BENCH_RELAY_THREADS"} $extra 2>"$work/relay-$v.log" &
  pids+=($!)
done
for _ in $(seq 1 100); do
  grep -q "relay listening" "$work/relay-new.log" && grep -q "relay listening" "$work/relay-base.log" &&
    [[ -s "$work/iperf.pid" ]] && break
  sleep 0.1
done

printf '198.51.100.0/24\n' >"$work/cidr.txt"; printf 'listed.cn\n' >"$work/names.txt"
"$bin/zorvik-routegen" cidr "$work/cidr.txt" "$work/cidr.bin" >/dev/null
"$bin/zorvik-routegen" domain "$work/names.txt" "$work/domain.bin" >/dev/null

start_core() {
  local exe="$1" port="$2" routes=""
  rm -rf "$work/home"; mkdir -p "$work/home"
  HOME="$work/home" ip netns exec "$a" "$exe" cmd -tun -socks5 127.0.0.1:21080 -servers "192.0.2.2:$port" \
    -token bench -smart_cncidr "$work/cidr.bin" -smart_domain "$work/domain.bin" 2>"$work/core.log" &
  core=$!
  for _ in $(seq 1 100); do routes="$(ip -n "$a" route)"; [[ "$routes" == *"128.0.0.0/1"* ]] && break; sleep 0.1; done
  [[ "$routes" == *"128.0.0.0/1"* ]] || { echo "the core did not come up"; cat "$work/core.log"; exit 1; }
  # The tunnel session comes up on first use: one short flow through it first.
  ip netns exec "$a" "$build/bench/bench_tun_flows" rate 198.18.7.7 9100 1 1 >/dev/null 2>&1 || true
}

. "$root/bench/tun-throughput/iperf.sh"
iperf() { zv_iperf_mbs "$a" "$1" "$secs" "$2" "$3" "${4:-}"; }
# Bulk MB/s of bench_socks5_peers, sized to take about secs at 150 MB/s (a loaded machine).
bulk() {
  local via="$1" dir="$2"
  ip netns exec "$a" "$build/bench/bench_socks5_peers" bulk -via "$via" -target 198.18.7.7:9200 -dir "$dir" \
    -mib "$((secs * 150))" -deadline 120 2>/dev/null || echo 0
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$core/status"; }
rate() { ip netns exec "$a" "$build/bench/bench_tun_flows" rate "$1" 9100 "$secs" 16 | awk '{print $2}'; }

core_ticks() { awk '{print $14 + $15}' "/proc/$core/stat"; }
hz="$(getconf CLK_TCK)"
# Connections/s, and the core's CPU per connection (µs): the rate of a CPU-bound
# run moves with whatever else the machine does, the CPU it took much less.
conn_figures() {
  local path="$1" target="$2" t0 t1 r
  t0="$(core_ticks)"
  r="$(rate "$target")"
  t1="$(core_ticks)"
  record "$v" "$path-conn" "$r"
  record "$v" "$path-conn-core-us" "$(python3 -c "print('%.0f' % (($t1 - $t0) * 1e6 / $hz / max(${r:-0} * $secs, 1)))")"
}

# The core's CPU per GB (ms) for one stream held to 100 MB/s.
paced_figures() {
  local path="$1" target="$2" dir="$3" rev="" t0 t1 mbs
  [[ "$dir" == down ]] && rev="-R"
  t0="$(core_ticks)"
  mbs="$(iperf "$target" 1 "$rev" "-b 800M")"
  t1="$(core_ticks)"
  record "$v" "$path-paced-$dir-ms-per-gb" \
    "$(python3 -c "print('%.0f' % (($t1 - $t0) * 1e3 / $hz / max(${mbs:-0} * $secs / 1e3, 1e-3)))")"
}

res="$work/results"
: >"$res"
record() { echo "$1 $2 $3" >>"$res"; }  # variant key value
measure() {
  local v="$1" t
  for t in $tests; do
    case "$t" in
      1up|1down|8up|8down)
        local n="${t%%[a-z]*}" rev=""
        [[ "$t" == *down ]] && rev="-R"
        record "$v" "direct-$t" "$(iperf 198.51.100.7 "$n" "$rev")"
        record "$v" "tunnel-$t" "$(iperf 198.18.7.7 "$n" "$rev")" ;;
      udp)
        # Datagrams of 1400 bytes sent as fast as they go; the figure is what arrives.
        record "$v" "direct-udp" "$(iperf 198.51.100.7 1 "" "-u -b 0 -l 1400 -p 5202")"
        record "$v" "tunnel-udp" "$(iperf 198.18.7.7 1 "" "-u -b 0 -l 1400 -p 5203")" ;;
      socks)
        for dir in up down; do
          record "$v" "adapter-bulk-$dir" "$(bulk direct "$dir")"
          record "$v" "socks5-bulk-$dir" "$(bulk 127.0.0.1:21080 "$dir")"
        done ;;
      conn)
        conn_figures direct 198.51.100.7
        conn_figures tunnel 198.18.7.7 ;;
      paced)
        local dir
        for dir in up down; do
          paced_figures direct 198.51.100.7 "$dir"
          paced_figures tunnel 198.18.7.7 "$dir"
        done ;;
      mem)
        local before during opened
        before="$(rss_kib)"
        ip netns exec "$a" "$build/bench/bench_tun_flows" idle 198.18.7.7 9100 2000 8 >"$work/idle.log" &
        local idle=$!
        for _ in $(seq 1 300); do grep -q "idle flows" "$work/idle.log" && break; sleep 0.1; done
        sleep 1
        during="$(rss_kib)"
        opened="$(awk '/idle flows/ {print $3}' "$work/idle.log")"
        record "$v" "mem-flows-kib" "$during"
        (( ${opened:-0} > 0 )) && record "$v" "mem-bytes-per-flow" "$(( (during - before) * 1024 / opened ))"
        wait "$idle" || true
        record "$v" "mem-peak-kib" "$(awk '/^VmHWM/ {print $2}' "/proc/$core/status")" ;;
    esac
  done
}

echo "A/B through the adapter: $rounds rounds, ${secs} s per figure; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  order="new base"; (( r % 2 == 0 )) && order="base new"
  for t in $tests; do
    case "$t" in
      1up|1down|8up|8down)
        n="${t%%[a-z]*}"; rev=""; [[ "$t" == *down ]] && rev="-R"
        record veth "veth-$t" "$(iperf 192.0.2.2 "$n" "$rev")" ;;
      conn) record veth "veth-conn" "$(rate 192.0.2.2)" ;;
      udp) record veth "veth-udp" "$(iperf 192.0.2.2 1 "" "-u -b 0 -l 1400")" ;;
    esac
  done
  for v in $order; do
    exe="$new_core" port=7443
    [[ "$v" == base ]] && exe="$base/bin/zorviktun" port=7444
    start_core "$exe" "$port"
    if [[ " $tests " == *" mem "* ]]; then sleep 2; record "$v" mem-idle-kib "$(rss_kib)"; fi
    local_mark="$(wc -l <"$res")"
    measure "$v"
    # A figure of 0 in this round is a failed run: what the core said is kept for a look.
    if ! kill -0 "$core" 2>/dev/null || tail -n +"$((local_mark + 1))" "$res" | grep -q "^$v [^ ]* 0$"; then
      keep="$(mktemp /tmp/zv-ab-core-$v-r$r.XXXXXX.log)"
      cp "$work/core.log" "$keep"
      kill -0 "$core" 2>/dev/null || echo "the $v core exited in round $r" >>"$keep"
      echo "round $r: a failed figure or an exited $v core; its log: $keep"
    fi
    stop_core
  done
  echo "round $r done (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

python3 - "$res" <<'EOF'
import sys, statistics
from collections import defaultdict
vals = defaultdict(list)
for line in open(sys.argv[1]):
    v, k, x = line.split()
    vals[(v, k)].append(float(x))
med = {key: statistics.median(xs) for key, xs in vals.items()}
keys = []
for (v, k) in vals:
    if v != "veth" and k not in keys:
        keys.append(k)
print("%-20s %9s %9s %8s %9s %9s   %s" % ("figure", "base", "new", "new/base", "base/peer", "new/peer", "all rounds (base | new)"))
for k in keys:
    b, n = med.get(("base", k), 0), med.get(("new", k), 0)
    path, _, test = k.partition("-")
    if path in ("direct", "tunnel"):
        peer = med.get(("veth", "veth-" + test))
    elif path == "socks5":
        peer = None
    else:  # the adapter's bulk run: against the SOCKS5 front's in the same round
        peer = None
    # aim 1 compares the adapter's tunnel path with the SOCKS5 front (same load, same relay)
    if path == "adapter":
        sb, sn = med.get(("base", "socks5-" + test)), med.get(("new", "socks5-" + test))
        rb = "%.2f" % (b / sb) if sb else "-"
        rn = "%.2f" % (n / sn) if sn else "-"
    else:
        rb = "%.2f" % (b / peer) if peer else "-"
        rn = "%.2f" % (n / peer) if peer else "-"
    print("%-20s %9.0f %9.0f %8.2f %9s %9s   %s | %s" % (k, b, n, n / b if b else 0, rb, rn,
          " ".join("%.0f" % x for x in vals[("base", k)]), " ".join("%.0f" % x for x in vals[("new", k)])))
for (v, k), x in sorted(med.items()):
    if v == "veth":
        print("%-20s %9.0f   (rounds: %s)" % (k, x, " ".join("%.0f" % y for y in vals[(v, k)])))
print("peer of direct/tunnel: the veth; peer of adapter-bulk: socks5-bulk of the same core")
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
}
main "$@"

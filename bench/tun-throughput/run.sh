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
#   ZV_BENCH_PARTS="throughput socks conn mem" (the default: all): which figures to take.
#     socks: one stream through the adapter's tunnel against one through the
#     core's SOCKS5 front, the same relay and target and load generator
#     (bench_socks5_peers; ZV_BENCH_SOCKS_MIB per transfer, default 1024,
#     ZV_BENCH_SOCKS_REPS rounds, default 3, median).
#   ZV_BENCH_KV=FILE: every figure also as one key=value line in FILE.
#   ZV_BENCH_MEMDUMP=DIR: where the core's memory sits, saved into DIR when idle,
#   before the idle flows and with them open: /proc/PID/smaps and, when gdb is
#   there, glibc's per-arena malloc_stats (the core is paused for a moment).
#   The core's idle memory (connected, no flow yet) is always taken.
#   ZV_BENCH_PROFILE=up|down|conn: only a single-stream tunnel run in that direction
#   (or the tunnel connection-rate run; ZV_BENCH_PATH=direct: the direct path instead),
#   recorded with perf on the core; prints where its time goes (and keeps the
#   recording at ZV_BENCH_PERF_OUT when set; ZV_BENCH_PROFILE_OF=relay records the
#   relay instead).
#   ZV_BENCH_CONN_WORKERS: concurrent workers of the connection-rate runs (default 16).
#   ZV_BENCH_RELAY_THREADS: loops of the relay (default: the relay's own, one per core).
#   ZV_BENCH_APP_ROUTE=bypass|only with ZV_BENCH_APP_LIST (paths, one a line):
#   the core routes per program (bench/app-route/run.sh compares).
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/private-etc" bash "$0" "$@"
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/netns.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bin="$build/bin"
secs="${ZV_BENCH_SECONDS:-5}"
workers="${ZV_BENCH_CONN_WORKERS:-16}"
parts=" ${ZV_BENCH_PARTS:-throughput socks conn mem} "
kv="${ZV_BENCH_KV:-}"
socks_mib="${ZV_BENCH_SOCKS_MIB:-1024}"
socks_reps="${ZV_BENCH_SOCKS_REPS:-3}"
want() { [[ "$parts" == *" $1 "* ]]; }
# One figure for the machine-readable output.
figure() { [[ -z "$kv" || -z "$2" ]] || echo "$1=$2" >>"$kv"; }
for tool in "$bin/zorviktun" "$bin/zorvik-relay" "$bin/zorvik-routegen" "$build/bench/bench_tun_flows"; do
  [[ -x "$tool" ]] || { echo "missing $tool: build with -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTBED=ON"; exit 1; }
done
socks_load="$build/bench/bench_socks5_peers"
if want socks && [[ -z "${ZV_BENCH_PROFILE:-}" && ! -x "$socks_load" ]]; then
  echo "missing $socks_load: build bench_socks5_peers (-DZV_BUILD_BENCH=ON)"; exit 1
fi
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/setup"; exit 1; }
[[ $EUID -eq 0 ]] || { echo "run as root (network namespaces)"; exit 1; }

a="zvbA-$$"; b="zvbB-$$"
work="$(mktemp -d /tmp/zv-tun-bench.XXXXXX)"
pids=()
cleanup() {
  [[ -s "$work/iperf.pid" ]] && kill "$(cat "$work/iperf.pid")" 2>/dev/null || true
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true  # 2000 idle flows need a few thousand descriptors

zv_veth_pair "$a" "$b" "ba$$" "bb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
# Through the adapter the client always closes first (a flow's far end is not
# passed on), so its TIME-WAIT sockets pile up in the client's namespace, where
# on the bare veth the server holds them. Thousands of them make each connect
# search for a free port and the rate falls round after round; without them
# both paths are measured alike.
ip netns exec "$a" sysctl -qw net.ipv4.tcp_max_tw_buckets=256
for addr in 198.18.7.7 198.51.100.7; do ip -n "$b" addr add "$addr/32" dev lo; done

ip netns exec "$b" iperf3 -s -D --pidfile "$work/iperf.pid" >/dev/null
declare -A flow_server
for addr in 198.18.7.7 198.51.100.7 192.0.2.2; do
  ip netns exec "$b" "$build/bench/bench_tun_flows" serve "$addr" 9100 >"$work/flows-$addr.log" 2>&1 &
  pids+=($!)
  flow_server[$addr]=$!
done
if want socks && [[ -z "${ZV_BENCH_PROFILE:-}" ]]; then
  ip netns exec "$b" "$socks_load" serve -listen 198.18.7.7:9200 >"$work/socks-target.log" 2>&1 &
  pids+=($!)
fi
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 -max_streams 1024 \
  ${ZV_BENCH_RELAY_THREADS:+-threads "$ZV_BENCH_RELAY_THREADS"} 2>"$work/relay.log" &
relay=$!
pids+=($relay)
for _ in $(seq 1 100); do grep -q "relay listening" "$work/relay.log" && [[ -s "$work/iperf.pid" ]] && break; sleep 0.1; done

printf '198.51.100.0/24\n' >"$work/cidr.txt"; printf 'listed.cn\n' >"$work/names.txt"
"$bin/zorvik-routegen" cidr "$work/cidr.txt" "$work/cidr.bin" >/dev/null
"$bin/zorvik-routegen" domain "$work/names.txt" "$work/domain.bin" >/dev/null
mkdir -p "$work/home"
front=()
want socks && [[ -z "${ZV_BENCH_PROFILE:-}" ]] && front=(-socks5 127.0.0.1:21080)
[[ -n "${ZV_BENCH_APP_ROUTE:-}" ]] && front+=(-app_route "$ZV_BENCH_APP_ROUTE" -app_list "${ZV_BENCH_APP_LIST:-}")
HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd -tun -servers 192.0.2.2:7443 -token bench \
  -smart_cncidr "$work/cidr.bin" -smart_domain "$work/domain.bin" "${front[@]}" 2>"$work/core.log" &
core=$!
pids+=($core)
for _ in $(seq 1 100); do routes="$(ip -n "$a" route)"; [[ "$routes" == *"128.0.0.0/1"* ]] && break; sleep 0.1; done
[[ "$routes" == *"128.0.0.0/1"* ]] || { echo "the core did not come up"; cat "$work/core.log"; exit 1; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$core/status"; }
memdump() {
  local dir="${ZV_BENCH_MEMDUMP:-}"
  [[ -n "$dir" ]] || return 0
  mkdir -p "$dir"
  cp "/proc/$core/smaps" "$dir/smaps-$1"
  if command -v gdb >/dev/null; then
    local mark; mark="$(wc -l <"$work/core.log")"
    timeout 60 gdb -p "$core" -batch -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
    tail -n +"$((mark + 1))" "$work/core.log" | grep -E '^(Arena|system bytes|in use bytes|Total|max mmap)' >"$dir/malloc-$1" || true
  fi
}
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$core/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$core/stat"; }
core_user_ticks() { awk '{print $14}' "/proc/$core/stat"; }
# The machine's whole busy time (kernel work in interrupts included).
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8}' /proc/stat; }
# An upper bound for a path's figure if the core's own code (its time in user
# space) cost nothing: the veth's figure scaled by the machine's CPU per unit
# of work on the veth against that on the path less the core's user time. What
# is left is kernel work (the device's packets, the sockets, the network stacks
# of the other processes run on the core's threads), which no change to the
# core's code removes; it assumes every CPU cycle freed turns into more work.
# Args: veth figure, then machine ticks per unit on the veth, machine ticks per
# unit on the path, core user ticks per unit on the path.
ceiling() { python3 -c "print('%.0f' % (($1) * ($2) / max(($3) - ($4), 1e-9)))" 2>/dev/null || true; }
# The core's status over its control port (2: connected), or empty.
core_status() {
  ip netns exec "$a" python3 -c '
import json, socket
try:
    s = socket.create_connection(("127.0.0.1", 5433), timeout=2)
    s.sendall(b"{\"cmd\":\"status\"}")
    data = b""
    while len(data) < 65536:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    print(json.loads(data)["status"])
except Exception:
    pass' 2>/dev/null
}

# The idle core: connected (a session up, streams pre-opened), no flow yet.
for _ in $(seq 1 100); do [[ "$(core_status)" == 2 ]] && break; sleep 0.1; done
[[ "$(core_status)" == 2 ]] || { echo "the core did not connect"; cat "$work/core.log"; exit 1; }
sleep 2
idle_kib="$(rss_kib)"
echo "core idle (connected, no flows): ${idle_kib} KiB RSS"
figure idle_core_kib "$idle_kib"
memdump idle

. "$root/bench/tun-throughput/iperf.sh"
iperf() { zv_iperf_mbs "$a" "$1" "$secs" "$2" "$3"; }

if [[ -n "${ZV_BENCH_PROFILE:-}" ]]; then
  rev=""; [[ "$ZV_BENCH_PROFILE" == down ]] && rev="-R"
  path="${ZV_BENCH_PATH:-tunnel}"; target=198.18.7.7
  [[ "$path" == direct ]] && target=198.51.100.7
  # ZV_BENCH_CALLGRAPH=dwarf gives callers in code built without frame pointers.
  profiled="$core"; [[ "${ZV_BENCH_PROFILE_OF:-core}" == relay ]] && profiled="$relay"
  perf record -F 999 --call-graph "${ZV_BENCH_CALLGRAPH:-fp}" -p "$profiled" -o "$work/perf.data" -- sleep "$((secs + 1))" >/dev/null 2>&1 &
  prof=$!
  sleep 0.5
  if [[ "$ZV_BENCH_PROFILE" == conn ]]; then
    echo "$path connections: $(ip netns exec "$a" "$build/bench/bench_tun_flows" rate "$target" 9100 "$secs" "$workers") (profiled)"
  else
    echo "$path single stream $ZV_BENCH_PROFILE: $(iperf "$target" 1 "$rev") MB/s (profiled)"
  fi
  wait "$prof" || true
  # Kept before the report, whose pipe may end the script early.
  if [[ -n "${ZV_BENCH_PERF_OUT:-}" ]]; then cp "$work/perf.data" "$ZV_BENCH_PERF_OUT"; fi
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --percent-limit 1 --stdio 2>/dev/null | grep -v '^$' | grep '%' | head -40
  echo "--- by thread"
  perf report -i "$work/perf.data" --no-children --sort comm --stdio -g none 2>/dev/null | grep "%" | head -10
  exit 0
fi

ratio() { python3 -c "print('%.2f' % ($1/max($2,1)))"; }
hz="$(getconf CLK_TCK)"
if want throughput; then
  echo "TUN mode throughput (iperf3, ${secs} s per run, MB/s at the receiver; load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '%-10s %-9s %10s %10s %10s %9s %9s\n' streams direction veth direct tunnel direct/veth tunnel/veth
  declare -A tick dcore
  for streams in 1 8; do
    for dir in up down; do
      rev=""; [[ $dir == down ]] && rev="-R"
      b0="$(busy_ticks)"
      v="$(iperf 192.0.2.2 "$streams" "$rev")"
      m0="$(busy_ticks)"; u0="$(core_user_ticks)"; k0="$(cpu_ticks)"
      d="$(iperf 198.51.100.7 "$streams" "$rev")"
      m1="$(busy_ticks)"; u1="$(core_user_ticks)"; k1="$(cpu_ticks)"
      dcore[$streams$dir]="$(python3 -c "print('%.0f %.0f' % (($k1 - $k0) / $hz / $secs * 100, ($u1 - $u0) / max($k1 - $k0, 1) * 100))")"
      # Per MB: both runs last the same time.
      figure "direct_${streams}_${dir}_ceiling" "$(ceiling "$v" "$((m0 - b0)) / max($v, 1)" \
        "$((m1 - m0)) / max($d, 1)" "$((u1 - u0)) / max($d, 1)")"
      t0="$(cpu_ticks)"
      t="$(iperf 198.18.7.7 "$streams" "$rev")"
      tick[$streams$dir]=$(( $(cpu_ticks) - t0 ))
      printf '%-10s %-9s %10s %10s %10s %9s %9s\n' "$streams" "$dir" "$v" "$d" "$t" "$(ratio "$d" "$v")" "$(ratio "$t" "$v")"
      figure "veth_${streams}_$dir" "$v"
      figure "direct_${streams}_$dir" "$d"
      figure "tunnel_${streams}_$dir" "$t"
    done
  done
  for k in 1up 1down 8up 8down; do
    read -r busy user <<<"${dcore[$k]}"
    echo "core CPU during the direct run, ${k/[0-9]/& stream(s) }: $busy % of one core, $user % of it in user space"
  done
  echo "core CPU during the single-stream tunnel runs: up $(python3 -c "print('%.1f' % (${tick[1up]}/$hz/$secs*100))") %, down $(python3 -c "print('%.1f' % (${tick[1down]}/$hz/$secs*100))") % of one core"
fi

if want socks; then
  # The same stream twice through the same relay to the same target: once
  # entering the adapter, once handed to the SOCKS5 front; rounds interleaved.
  echo "one stream through the tunnel, adapter against SOCKS5 front ($socks_mib MiB per transfer, median of $socks_reps, MB/s):"
  declare -A sk
  for r in $(seq 1 "$socks_reps"); do
    for dir in up down; do
      for via in adapter socks5; do
        proxy=direct; [[ $via == socks5 ]] && proxy=127.0.0.1:21080
        v="$(ip netns exec "$a" "$socks_load" bulk -via "$proxy" -target 198.18.7.7:9200 -dir "$dir" \
          -mib "$socks_mib" -deadline $((socks_mib / 20 + 60)) 2>/dev/null)" || v=0
        sk[$via$dir]+="$v "
      done
    done
  done
  med() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
  for dir in up down; do
    ad="$(med <<<"${sk[adapter$dir]}")"; so="$(med <<<"${sk[socks5$dir]}")"
    echo "  $dir: adapter $ad, SOCKS5 front $so, adapter/SOCKS5 $(ratio "$ad" "$so")"
    figure "adapter_tunnel_$dir" "$ad"
    figure "socks5_front_$dir" "$so"
  done
fi

if want conn; then
  echo "new TCP connections per second ($workers workers, each: connect, 1-byte echo, close):"
  # CPU per connection tells where the time goes on a machine whose two cores
  # the client, the server, the core and the relay all share.
  # Every process's share is listed, and the machine's whole busy time (kernel
  # work in interrupts included): what one connection costs where.
  ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  for path in "veth 192.0.2.2" "direct 198.51.100.7" "tunnel 198.18.7.7"; do
    set -- $path
    srv="${flow_server[$2]}"
    c0="$(cpu_ticks)"; r0="$(ticks_of "$relay")"; s0="$(ticks_of "$srv")"; m0="$(busy_ticks)"; u0="$(core_user_ticks)"
    out="$(ip netns exec "$a" "$build/bench/bench_tun_flows" rate "$2" 9100 "$secs" "$workers")"
    c1="$(cpu_ticks)"; r1="$(ticks_of "$relay")"; s1="$(ticks_of "$srv")"; m1="$(busy_ticks)"; u1="$(core_user_ticks)"
    n="$(awk '{print $2}' <<<"$out")"
    cl="$(awk '{print $6}' <<<"$out")"
    per="$(python3 -c "
n = max($n * $secs, 1); us = lambda t: t / $hz * 1e6 / n
print('CPU us per connection: machine %.0f = client ${cl:-0} + server %.0f + core %.0f (user %.0f) + relay %.0f + rest %.0f' % (
  us($m1 - $m0), us($s1 - $s0), us($c1 - $c0), us($u1 - $u0), us($r1 - $r0),
  us($m1 - $m0) - ${cl:-0} - us($s1 - $s0) - us($c1 - $c0) - us($r1 - $r0)))")"
    echo "  $1: $(awk '{print $1, $2, $3, $4}' <<<"$out")"
    echo "    $per"
    figure "conn_$1" "$n"
    if [[ $1 == veth ]]; then
      veth_n="$n" veth_busy="$(( m1 - m0 )) / max($n, 1)"
    else
      c="$(ceiling "$veth_n" "$veth_busy" "$((m1 - m0)) / max($n, 1)" "$((u1 - u0)) / max($n, 1)")"
      echo "    at most, if the core's own code cost nothing: $c connections/s"
      figure "conn_$1_ceiling" "$c"
    fi
  done
fi

if want mem; then
  before="$(rss_kib)"
  memdump before-flows
  ip netns exec "$a" "$build/bench/bench_tun_flows" idle 198.18.7.7 9100 2000 8 >"$work/idle.log" &
  idle=$!
  pids+=($idle)
  for _ in $(seq 1 300); do grep -q "idle flows" "$work/idle.log" && break; sleep 0.1; done
  sleep 1
  during="$(rss_kib)"
  memdump with-flows
  opened="$(awk '/idle flows/ {print $3}' "$work/idle.log")"
  per=0
  [[ "${opened:-0}" -gt 0 ]] && per=$(( (during - before) * 1024 / opened ))
  echo "$(cat "$work/idle.log"): core RSS ${before} KiB before, ${during} KiB with them open, $per bytes per flow"
  figure flows_open "${opened:-0}"
  figure flows_before_kib "$before"
  figure flows_rss_kib "$during"
  figure flows_bytes_per_flow "$per"
  wait "$idle" || true
fi
echo "core peak RSS over the run: $(hwm_kib) KiB"
figure core_hwm_kib "$(hwm_kib)"

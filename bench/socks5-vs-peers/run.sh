#!/usr/bin/env bash
# The core's SOCKS5 front against other encrypted SOCKS5 proxies, on loopback,
# all measured in one run with the same load generator:
#   ours     zorviktun -socks5 + zorvik-relay (AES-128-CBC sessions, multiplexed streams)
#   ssh-gcm  ssh -D to a private sshd, cipher aes128-gcm@openssh.com
#   ssh-ctr  ssh -D to a private sshd, cipher aes128-ctr (MAC umac-64-etm)
#   ss-gcm   shadowsocks-libev ss-local + ss-server, aes-128-gcm
#   direct   no proxy
# Figures: bulk upload and download on one connection (median of -reps), set-up
# latency (median of -count sequential CONNECT + 1-byte echo round trips), and
# -conns concurrent downloads of -conc-mib each (aggregate, median of -conc-reps);
# the CPU seconds per GB the proxy's own processes spent in the bulk runs; the
# peak resident memory (VmHWM) of each proxy's local process; ours / each peer.
#
#   bench/socks5-vs-peers/run.sh [-build DIR] [-mib 1024] [-reps 5] [-count 200]
#                                [-conns 100] [-conc-mib 10] [-conc-reps 3] [-perf] [-out DIR]
#                                [-peers "ours ssh-gcm ssh-ctr ss-gcm direct"] [-base DIR]
#                                [-relay-threads N]
# -base DIR adds the peer "base": zorviktun and zorvik-relay from DIR (another
# build's bin/), to compare a change with the build before it in the same run.
# -relay-threads N runs the relays (ours and base) with N loops instead of
# their default (one per core); each session stays on one loop either way, as
# each sshd session stays in one process.
#
# Runs inside a network namespace of its own (only its loopback is used), so
# the core's fixed control port and the peers' ports touch nothing else.
# -perf records the core's call graphs during one extra upload and download
# (frame pointers; ZV_BENCH_CALLGRAPH=dwarf for whole stacks through libraries).
# The whole run is one function, so editing this file cannot disturb a run in progress.
main() {
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

build="$root/build"
mib=1024 reps=5 count=200 conns=100 conc_mib=10 conc_reps=3 perf=0 out=""
only="ours ssh-gcm ssh-ctr ss-gcm direct" base="" relay_threads=""
while (($#)); do
  case "$1" in
    -build) build="$2"; shift 2 ;;
    -mib) mib="$2"; shift 2 ;;
    -reps) reps="$2"; shift 2 ;;
    -count) count="$2"; shift 2 ;;
    -conns) conns="$2"; shift 2 ;;
    -conc-mib) conc_mib="$2"; shift 2 ;;
    -conc-reps) conc_reps="$2"; shift 2 ;;
    -perf) perf=1; shift ;;
    -out) out="$2"; shift 2 ;;
    -peers) only="$2"; shift 2 ;;
    -base) base="$(cd "$2" && pwd)"; shift 2 ;;
    -relay-threads) relay_threads="$2"; shift 2 ;;
    *) sed -n '2,27p' "$0" >&2; exit 2 ;;
  esac
done
build="$(cd "$build" && pwd)"
[[ -n "$out" ]] || out="$build/bench-results/socks5-vs-peers-$(date -u +%Y%m%dT%H%M%SZ)"

if [[ -z "${ZV_BENCH_NETNS:-}" ]]; then
  "$here/setup.sh" "$build/bench-peers"
  export ZV_BENCH_NETNS=1
  exec "$root/scripts/netns-run" "$0" -build "$build" -mib "$mib" -reps "$reps" -count "$count" \
    -conns "$conns" -conc-mib "$conc_mib" -conc-reps "$conc_reps" -out "$out" -peers "$only" $( ((perf)) && echo -perf) ${base:+-base "$base"} \
    ${relay_threads:+-relay-threads "$relay_threads"}
fi

bin="$build/bin"
load="$build/bench/bench_socks5_peers"
peers="$build/bench-peers/bin"
for p in "$bin/zorviktun" "$bin/zorvik-relay" "$load" "$peers/sshd" "$peers/ss-server" "$peers/ss-local"; do
  [[ -x "$p" ]] || { echo "missing $p (build zorviktun zorvik-relay bench_socks5_peers with -DZV_BUILD_BENCH=ON)" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d /tmp/zv-socks5-peers.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { echo "== $*" >&2; }
# Waits (at most ~10 s) until the file holds the pattern.
wait_for() {
  for _ in $(seq 1 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2; cat "$1" >&2; return 1
}
# Waits (at most ~10 s) until a SOCKS5 CONNECT through proxy $1 reaches the echo server.
wait_socks() {
  for _ in $(seq 1 100); do
    "$load" connect -via "$1" -target "$target" -count 1 -timeout 2 -deadline 5 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "proxy $1 does not answer" >&2; return 1
}
# CPU ticks used so far by these processes and all their descendants.
tree_ticks() {
  local t=0 c
  [[ -r /proc/$1/stat ]] && t=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0)
  for c in $(pgrep -P "$1" || true); do t=$((t + $(tree_ticks "$c"))); done
  echo "$t"
}
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(tree_ticks "$p"))); done
  echo "$t"
}
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
# Share of the machine's CPU time other programs used over one second.
busy_pct() {
  local a b
  a=($(head -1 /proc/stat)); sleep 1; b=($(head -1 /proc/stat))
  awk -v u=$((b[1] + b[2] + b[3] + b[6] + b[7] - a[1] - a[2] - a[3] - a[6] - a[7])) \
    -v i=$((b[4] + b[5] - a[4] - a[5])) 'BEGIN {printf "%.0f", 100 * u / (u + i)}'
}
ip link set lo up 2>/dev/null || true

busy_before="$(busy_pct)"
log "machine: $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg); CPU busy with other work: $busy_before%"

# ---- target ----
"$load" serve -listen 127.0.0.1:0 >"$work/target.out" 2>&1 &
pids+=($!)
wait_for "$work/target.out" listening
target="$(awk '/listening/ {print $2}' "$work/target.out")"

# ---- ours ----
"$bin/zorvik-relay" -listen 127.0.0.1:0 ${relay_threads:+-threads "$relay_threads"} 2>"$work/relay.log" &
relay_pid=$!
pids+=($relay_pid)
wait_for "$work/relay.log" "relay listening"
relay_addr="$(sed -n 's/.*relay listening on \([0-9.:]*\).*/\1/p' "$work/relay.log" | head -1)"
mkdir -p "$work/home"
HOME="$work/home" "$bin/zorviktun" cmd -socks5 127.0.0.1:21080 -servers "$relay_addr" -token bench-token \
  2>"$work/core.log" &
core_pid=$!
pids+=($core_pid)
wait_for "$work/core.log" "start pkt4relay"
wait_socks 127.0.0.1:21080

# ---- the same from another build, to compare with ----
base_pid="" base_relay_pid=""
if [[ -n "$base" ]]; then
  "$base/zorvik-relay" -listen 127.0.0.1:0 ${relay_threads:+-threads "$relay_threads"} 2>"$work/base-relay.log" &
  base_relay_pid=$!
  pids+=($base_relay_pid)
  wait_for "$work/base-relay.log" "relay listening"
  base_relay="$(sed -n 's/.*relay listening on \([0-9.:]*\).*/\1/p' "$work/base-relay.log" | head -1)"
  mkdir -p "$work/base-home"
  HOME="$work/base-home" "$base/zorviktun" cmd -socks5 127.0.0.1:21081 -servers "$base_relay" -token bench-token \
    2>"$work/base-core.log" &
  base_pid=$!
  pids+=($base_pid)
  wait_for "$work/base-core.log" "start pkt4relay"
  wait_socks 127.0.0.1:21081
  # Named once, whether or not -peers already lists it.
  [[ " $only " == *" base "* ]] || only="${only/ours/ours base}"
fi

# ---- OpenSSH: a private sshd run as nobody (no privilege separation user
# needed), its own host key and authorized key, on a loopback port ----
sshdir="$work/ssh"
mkdir -p "$sshdir"
chmod 755 "$work" "$sshdir"
ssh-keygen -q -t ed25519 -N '' -f "$sshdir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$sshdir/client_key"
cp "$sshdir/client_key.pub" "$sshdir/authorized_keys"
chown nobody "$sshdir/host_key" "$sshdir/host_key.pub" "$sshdir/authorized_keys"
cat >"$sshdir/sshd_config" <<EOF
ListenAddress 127.0.0.1:22022
HostKey $sshdir/host_key
PidFile $sshdir/sshd.pid
AuthorizedKeysFile $sshdir/authorized_keys
StrictModes no
UsePAM yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowTcpForwarding yes
PermitTTY no
X11Forwarding no
Compression no
Ciphers aes128-gcm@openssh.com,aes128-ctr
LogLevel ERROR
EOF
setpriv --reuid=nobody --regid=nogroup --clear-groups "$(readlink -f "$peers/sshd")" -D -e \
  -f "$sshdir/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!
pids+=($sshd_pid)
ssh_common=(-F /dev/null -i "$sshdir/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
  -o UserKnownHostsFile="$sshdir/known_hosts" -o StrictHostKeyChecking=accept-new
  -o ExitOnForwardFailure=yes -o Compression=no -p 22022 -N)
for _ in $(seq 1 50); do grep -q . "$sshdir/sshd.pid" 2>/dev/null && break; sleep 0.1; done
ssh "${ssh_common[@]}" -c aes128-gcm@openssh.com -D 127.0.0.1:22080 nobody@127.0.0.1 2>"$work/ssh-gcm.log" &
sshgcm_pid=$!
pids+=($sshgcm_pid)
ssh "${ssh_common[@]}" -c aes128-ctr -m umac-64-etm@openssh.com -D 127.0.0.1:22081 nobody@127.0.0.1 \
  2>"$work/ssh-ctr.log" &
sshctr_pid=$!
pids+=($sshctr_pid)
wait_socks 127.0.0.1:22080
wait_socks 127.0.0.1:22081

# ---- shadowsocks-libev ----
sspass="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$peers/ss-server" -s 127.0.0.1 -p 23388 -k "$sspass" -m aes-128-gcm -t 120 2>"$work/ss-server.log" >&2 &
ssserver_pid=$!
pids+=($ssserver_pid)
"$peers/ss-local" -s 127.0.0.1 -p 23388 -b 127.0.0.1 -l 23080 -k "$sspass" -m aes-128-gcm -t 120 \
  2>"$work/ss-local.log" >&2 &
sslocal_pid=$!
pids+=($sslocal_pid)
wait_socks 127.0.0.1:23080

read -r -a names <<<"$only"
declare -A via=([ours]=127.0.0.1:21080 [base]=127.0.0.1:21081 [ssh-gcm]=127.0.0.1:22080 [ssh-ctr]=127.0.0.1:22081
  [ss-gcm]=127.0.0.1:23080 [direct]=direct)
# The proxy's processes on this host: local end and remote end.
declare -A procs=([ours]="$core_pid $relay_pid" [base]="$base_pid $base_relay_pid" [ssh-gcm]="$sshgcm_pid $sshd_pid"
  [ssh-ctr]="$sshctr_pid $sshd_pid" [ss-gcm]="$sslocal_pid $ssserver_pid" [direct]="")
declare -A localproc=([ours]=$core_pid [base]=$base_pid [ssh-gcm]=$sshgcm_pid [ssh-ctr]=$sshctr_pid [ss-gcm]=$sslocal_pid)
hz=$(getconf CLK_TCK)
deadline=$((mib / 20 + 60))   # seconds: 20 MB/s would be far below any peer

res="$work/raw.tsv"
: >"$res"
bulk() {  # name dir
  local n=$1 d=$2 c0 c1 v
  c0=$(cpu_ticks ${procs[$n]})
  v=$("$load" bulk -via "${via[$n]}" -target "$target" -dir "$d" -mib "$mib" -deadline "$deadline") ||
    { echo "$n $d: transfer failed" >&2; return 0; }
  c1=$(cpu_ticks ${procs[$n]})
  echo -e "$n\t$d\t$v" >>"$res"
  echo -e "$n\tcpu-$d\t$(awk -v t=$((c1 - c0)) -v hz="$hz" -v m="$mib" 'BEGIN {printf "%.2f", t / hz / (m * 1.048576 / 1000)}')" >>"$res"
  log "$n $d: $v MB/s"
}

log "bulk: $mib MiB each way, $reps rounds (peers interleaved)"
for r in $(seq 1 "$reps"); do
  for n in "${names[@]}"; do bulk "$n" up; bulk "$n" down; done
done
log "set-up latency: $count CONNECT + 1-byte echo round trips each, in 4 rounds (peers interleaved)"
for r in 1 2 3 4; do
  for n in "${names[@]}"; do
    "$load" connect -via "${via[$n]}" -target "$target" -count $(((count + 3) / 4)) -samples 1 -deadline 120 \
      >"$work/lat-$n-$r" || { echo "$n connect: failed" >&2; continue; }
  done
done
for n in "${names[@]}"; do
  cat "$work"/lat-"$n"-* 2>/dev/null | sort -g >"$work/lat-$n"
  [[ -s "$work/lat-$n" ]] || continue
  med="$(median <"$work/lat-$n")"
  p90="$(awk '{v[NR] = $1} END {i = int(NR * 0.9) + 1; if (i > NR) i = NR; print v[i]}' "$work/lat-$n")"
  echo -e "$n\tconnect\t$med\n$n\tconnect-p90\t$p90" >>"$res"
  log "$n connect: median $med us, p90 $p90 us"
done
log "concurrency: $conns x $conc_mib MiB downloads at once, $conc_reps rounds"
for r in $(seq 1 "$conc_reps"); do
  for n in "${names[@]}"; do
    v=$("$load" concurrent -via "${via[$n]}" -target "$target" -conns "$conns" -mib "$conc_mib" \
      -deadline $((conns * conc_mib / 20 + 60))) || { echo "$n concurrent: failed" >&2; continue; }
    echo -e "$n\tconc\t$v" >>"$res"
    log "$n concurrent: $v MB/s"
  done
done
for n in "${names[@]}"; do [[ $n == direct ]] && continue; echo -e "$n\thwm\t$(( $(hwm_kib "${localproc[$n]}") / 1024 ))" >>"$res"; done
echo -e "relay\thwm\t$(( $(hwm_kib "$relay_pid") / 1024 ))" >>"$res"

if ((perf)); then
  if command -v perf >/dev/null; then
    for d in up down; do
      log "profiling the core during one $d transfer"
      perf record -F 999 --call-graph "${ZV_BENCH_CALLGRAPH:-fp}" -p "$core_pid" -o "$out/perf-core-$d.data" 2>"$work/perf-$d.log" &
      perf_pid=$!
      sleep 0.5
      "$load" bulk -via "${via[ours]}" -target "$target" -dir "$d" -mib "$mib" -deadline "$deadline" >/dev/null || true
      kill -INT "$perf_pid" 2>/dev/null || true
      wait "$perf_pid" 2>/dev/null || true
      perf report -i "$out/perf-core-$d.data" --no-children --sort dso,symbol -g none --stdio 2>/dev/null |
        grep -v '^#' | grep '%' | sed 's/ *$//' | head -40 >"$out/perf-core-$d.txt" || true
      log "top of $out/perf-core-$d.txt:"
      head -15 "$out/perf-core-$d.txt" | sed 's/^/   /' >&2
    done
  else
    echo "perf not installed (linux-perf)" >&2
  fi
fi

get() { awk -F'\t' -v n="$1" -v m="$2" '$1 == n && $2 == m {print $3}' "$res" | median; }
{
  echo "SOCKS5 proxies on loopback: $(nproc) cores; before the run: $busy_before% CPU busy with other work; after: $(busy_pct)%; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "bulk $mib MiB x $reps (median), connect+echo x $count (median), $conns x $conc_mib MiB concurrent x $conc_reps (median)"
  printf "%-26s" "figure"; for n in "${names[@]}"; do printf "%10s" "$n"; done; echo
  for m in up down connect connect-p90 conc cpu-up cpu-down hwm; do
    case $m in
      up) label="upload MB/s" ;; down) label="download MB/s" ;;
      connect) label="connect+echo us (median)" ;; connect-p90) label="connect+echo us (p90)" ;;
      conc) label="concurrent MB/s" ;; cpu-up) label="proxy CPU s/GB upload" ;;
      cpu-down) label="proxy CPU s/GB download" ;; hwm) label="local proxy VmHWM MiB" ;;
    esac
    printf "%-26s" "$label"
    for n in "${names[@]}"; do
      if [[ $n == direct && ($m == hwm || $m == cpu-*) ]]; then printf "%10s" "-"; else printf "%10s" "$(get "$n" "$m")"; fi
    done
    echo
  done
  echo "relay VmHWM MiB: $(get relay hwm)"
  echo "ours / peer (throughput: higher is better; latency: lower is better)"
  for p in "${names[@]}"; do
    [[ $p == ours ]] && continue
    printf "  vs %-8s upload %5s  download %5s  concurrent %5s  latency %5s\n" "$p" \
      "$(awk -v a="$(get ours up)" -v b="$(get "$p" up)" 'BEGIN {printf "%.2f", a / b}')" \
      "$(awk -v a="$(get ours down)" -v b="$(get "$p" down)" 'BEGIN {printf "%.2f", a / b}')" \
      "$(awk -v a="$(get ours conc)" -v b="$(get "$p" conc)" 'BEGIN {printf "%.2f", a / b}')" \
      "$(awk -v a="$(get ours connect)" -v b="$(get "$p" connect)" 'BEGIN {printf "%.2f", a / b}')"
  done
  best() {  # figure, max|min: the best encrypted peer's value and name
    for p in "${names[@]}"; do
      [[ $p == ours || $p == base || $p == direct ]] || echo "$(get "$p" "$1") $p"
    done | sort -g $([[ $2 == max ]] && echo -r) | head -1
  }
  read -r bu bun <<<"$(best up max)"; read -r bd bdn <<<"$(best down max)"; read -r bl bln <<<"$(best connect min)"
  if [[ -n "${bu:-}" ]]; then
    printf "ours / best encrypted peer: upload %.2f (%s), download %.2f (%s), latency %.2f (%s)\n" \
      "$(awk -v a="$(get ours up)" -v b="$bu" 'BEGIN {print a / b}')" "$bun" \
      "$(awk -v a="$(get ours down)" -v b="$bd" 'BEGIN {print a / b}')" "$bdn" \
      "$(awk -v a="$(get ours connect)" -v b="$bl" 'BEGIN {print a / b}')" "$bln"
  fi
} | tee "$out/summary.txt"
cp "$res" "$out/raw.tsv"
cp "$work"/*.log "$out/" 2>/dev/null || true
echo "results in $out" >&2
}
main "$@"

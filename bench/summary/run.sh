#!/usr/bin/env bash
# Where the performance aims stand, in one command: runs the TUN bench
# (bench/tun-throughput) and the SOCKS5 bench (bench/socks5-vs-peers, ours
# against ssh -D with aes128-gcm) one after the other and prints one table of
# our figure, the peer's, the ratio, the aim and whether it is met, ending with
# "aims met: K of 5". Only ratios taken in this one run are compared. Further
# rows (no aim) show where the limits lie: each adapter figure at most, were
# the core's own code free (kernel work alone left), and the SOCKS5 CPU per GB
# apart from what each side's cipher alone costs on this machine.
#
#   bench/summary/run.sh [build dir]     (root; about 7 minutes on a quiet machine)
#   ZV_SUMMARY_QUICK=1   short runs for trying the script (a minute or two; figures are rough)
#   ZV_SUMMARY_OUT=DIR   keep both benches' full output and the table in DIR
# The build needs -DZV_BUILD_BENCH=ON -DZV_BUILD_TESTBED=ON (zorviktun,
# zorvik-relay, zorvik-routegen, bench_tun_flows, bench_socks5_peers).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[[ $EUID -eq 0 ]] || { echo "run as root (network namespaces)"; exit 1; }

if [[ -n "${ZV_SUMMARY_QUICK:-}" ]]; then
  tun_secs=2 socks_mib=128 socks_reps=1
  peer_args=(-mib 128 -reps 1 -count 40 -conns 10 -conc-mib 2 -conc-reps 1)
else
  tun_secs=15 socks_mib=1024 socks_reps=5
  peer_args=(-mib 1024 -reps 7 -count 400 -conns 100 -conc-mib 10 -conc-reps 3)
fi

out="${ZV_SUMMARY_OUT:-}"
work="$(mktemp -d /tmp/zv-summary.XXXXXX)"
cleanup() {
  if [[ -n "$out" ]]; then mkdir -p "$out" && cp -r "$work"/. "$out"/ 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "uptime before: $(uptime)"
start=$(date +%s)

echo "== TUN mode: throughput, adapter against SOCKS5 front, connections/s, memory" >&2
ZV_BENCH_PARTS="throughput socks conn mem" ZV_BENCH_KV="$work/tun.kv" ZV_BENCH_SECONDS="$tun_secs" \
  ZV_BENCH_SOCKS_MIB="$socks_mib" ZV_BENCH_SOCKS_REPS="$socks_reps" \
  "$root/bench/tun-throughput/run.sh" "$build" 2>&1 | tee "$work/tun.txt" >&2 || true

echo "== SOCKS5 front against ssh -D aes128-gcm: CPU per GB, latency, throughput" >&2
"$root/bench/socks5-vs-peers/run.sh" -build "$build" -peers "ours ssh-gcm" "${peer_args[@]}" \
  -out "$work/socks5" 2>&1 | tee "$work/socks5.txt" >&2 || true

# What each side's cipher alone costs per GB on this machine: one encryption
# and one decryption (the local end's and the remote end's), at the sizes each
# protocol encrypts at once (our frames carry 4000 bytes, ssh packets up to 32 KiB).
cipher_s_per_gb() {  # cipher bytes
  local enc dec
  enc="$(openssl speed -evp "$1" -bytes "$2" -seconds 1 2>/dev/null | awk 'END {sub(/k$/, "", $NF); print $NF}')"
  dec="$(openssl speed -decrypt -evp "$1" -bytes "$2" -seconds 1 2>/dev/null | awk 'END {sub(/k$/, "", $NF); print $NF}')"
  python3 -c "print('%.3f' % (1e6 / $enc + 1e6 / $dec))" 2>/dev/null || echo ""
}
for c in "ours aes-128-cbc 4000" "ssh aes-128-gcm 32768"; do
  set -- $c
  v="$(cipher_s_per_gb "$2" "$3")"
  [[ -z "$v" ]] || echo "cipher_$1=$v" >>"$work/tun.kv"
done

echo "uptime after: $(uptime)"
python3 - "$work/tun.kv" "$work/socks5/raw.tsv" "$(( $(date +%s) - start ))" <<'PY' | tee "$work/table.txt"
import statistics, sys

kv = {}
try:
    for line in open(sys.argv[1]):
        k, _, v = line.strip().partition("=")
        if k:
            kv[k] = float(v)
except OSError:
    pass
raw = {}
try:
    for line in open(sys.argv[2]):
        f = line.rstrip("\n").split("\t")
        if len(f) == 3:
            try:
                raw.setdefault((f[0], f[1]), []).append(float(f[2]))
            except ValueError:
                pass
except OSError:
    pass

def tun(k):
    return kv.get(k)

def peer(name, m):
    v = raw.get((name, m))
    return statistics.median(v) if v else None

# (aim, figure, ours, peer, want, cmp): the ratio ours/peer meets the aim when
# it is >= want (cmp ">=") or <= want ("<="). An aim is met when all its rows are.
rows = []
def row(aim, label, ours, other, want, cmp):
    rows.append((aim, label, ours, other, want, cmp))

for d in ("up", "down"):
    row(1, f"adapter tunnel / SOCKS5 front, 1 stream {d} (MB/s)",
        tun(f"adapter_tunnel_{d}"), tun(f"socks5_front_{d}"), 0.9, ">=")
for s in (1, 8):
    for d in ("up", "down"):
        row(2, f"listed-direct / veth, {s} stream{'s' if s > 1 else ''} {d} (MB/s)",
            tun(f"direct_{s}_{d}"), tun(f"veth_{s}_{d}"), 0.4, ">=")
for s in (1, 8):
    for d in ("up", "down"):
        row(2, f"listed-direct / tunnel, {s} stream{'s' if s > 1 else ''} {d} (MB/s)",
            tun(f"direct_{s}_{d}"), tun(f"tunnel_{s}_{d}"), 1.0, ">=")
row(3, "new connections/s, tunnel / veth", tun("conn_tunnel"), tun("conn_veth"), 0.5, ">=")
row(3, "new connections/s, listed-direct / veth", tun("conn_direct"), tun("conn_veth"), 0.7, ">=")
mb = lambda kib: None if kib is None else kib * 1024 / 1e6
flows = tun("flows_open")
row(4, f"core RSS with {int(flows or 0)} idle flows (MB) / 40 MB", mb(tun("flows_rss_kib")), 40.0, 1.0, "<=")
per = tun("flows_bytes_per_flow")
row(4, "core RSS per idle flow (KB) / 15 KB", None if per is None else per / 1000, 15.0, 1.0, "<=")
row(4, "core idle, connected, no flows (MB RSS) / 15 MB", mb(tun("idle_core_kib")), 15.0, 1.0, "<")
for d in ("up", "down"):
    row(5, f"CPU s/GB {d}: core+relay / ssh+sshd (aes128-gcm)",
        peer("ours", f"cpu-{d}"), peer("ssh-gcm", f"cpu-{d}"), 1.0, "<=")
row(5, "connect+echo latency (us, median): ours / ssh", peer("ours", "connect"), peer("ssh-gcm", "connect"), 1.0, "<=")
info = []
for d in ("up", "down"):
    info.append((5, f"SOCKS5 throughput {d} (MB/s): ours / ssh (reported, no aim)",
                 peer("ours", d), peer("ssh-gcm", d)))
info.append((4, "core peak RSS over the TUN run (MB)", mb(tun("core_hwm_kib")), None))
# Where the limits are: each adapter figure at most, were the core's own code
# free (what is left is kernel work), and aim 5 without the cipher each wire
# format fixes.
for s in (1, 8):
    for d in ("up", "down"):
        info.append((2, f"listed-direct / veth, {s} stream{'s' if s > 1 else ''} {d}, core code free (MB/s)",
                     tun(f"direct_{s}_{d}_ceiling"), tun(f"veth_{s}_{d}")))
for p, l in (("tunnel", "tunnel"), ("direct", "listed-direct")):
    info.append((3, f"new connections/s, {l} / veth, core code free", tun(f"conn_{p}_ceiling"), tun("conn_veth")))
info.append((5, "cipher alone, 1 encrypt + 1 decrypt (CPU s/GB): CBC / GCM", tun("cipher_ours"), tun("cipher_ssh")))
for d in ("up", "down"):
    o, p, co, cp = peer("ours", f"cpu-{d}"), peer("ssh-gcm", f"cpu-{d}"), tun("cipher_ours"), tun("cipher_ssh")
    info.append((5, f"CPU s/GB {d} besides the cipher: core+relay / ssh+sshd",
                 None if o is None or co is None else o - co, None if p is None or cp is None else p - cp))

def fmt(v):
    if v is None:
        return "-"
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.1f}" if abs(v) >= 10 else f"{v:.2f}"

met = {}
print(f"{'aim':<4}{'figure':<62}{'ours':>9}{'peer':>9}{'ratio':>8}{'aim':>9}  met")
for aim, label, ours, other, want, cmp in rows:
    if ours is None or not other:
        ratio, ok = None, False
    else:
        ratio = ours / other
        ok = ratio >= want if cmp == ">=" else ratio <= want if cmp == "<=" else ratio < want
    met[aim] = met.get(aim, True) and ok
    print(f"{aim:<4}{label:<62}{fmt(ours):>9}{fmt(other):>9}{fmt(ratio):>8}{cmp + format(want, '.2f'):>9}  "
          f"{'yes' if ok else 'NO' if ratio is not None else 'no figure'}")
for aim, label, ours, other in info:
    ratio = ours / other if ours is not None and other else None
    print(f"{aim:<4}{label:<62}{fmt(ours):>9}{fmt(other):>9}{fmt(ratio):>8}{'':>9}")
for aim in sorted(met):
    print(f"aim {aim}: {'met' if met[aim] else 'not met'}")
print(f"run took {int(sys.argv[3]) // 60} min {int(sys.argv[3]) % 60} s")
print(f"aims met: {sum(met.values())} of {len(met)}")
PY

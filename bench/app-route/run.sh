#!/usr/bin/env bash
# What per-program routing costs a new flow: new TCP connections per second
# through the adapter (tunnel and listed-direct paths) with it off (as before),
# on with an empty list, and on with 20 programs listed (none of them the load
# generator, so every flow is looked up and then takes its usual way). Each
# setting is a run of bench/tun-throughput's connection part, one after the
# other on the same machine; the ratios against "off" are what count.
#   bench/app-route/run.sh [build dir]   (root; ZV_BENCH_SECONDS per run, default 5)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
list="$(find /usr/bin -maxdepth 1 -type f -perm -u+x | sort | head -n 20)"
declare -A tunnel direct
run() {
  local kv
  kv="$(mktemp)"
  ZV_BENCH_PARTS=conn ZV_BENCH_KV="$kv" ZV_BENCH_APP_ROUTE="$2" ZV_BENCH_APP_LIST="$3" \
    "$root/bench/tun-throughput/run.sh" "$build" >/dev/null
  tunnel[$1]="$(sed -n 's/^conn_tunnel=//p' "$kv")"
  direct[$1]="$(sed -n 's/^conn_direct=//p' "$kv")"
  rm -f "$kv"
}
run off "" ""
run empty bypass ""
run listed20 bypass "$list"
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 1)))"; }
echo "new TCP connections per second (tunnel / listed-direct path):"
for k in off empty listed20; do
  echo "  $k: ${tunnel[$k]} / ${direct[$k]}  (vs off: $(ratio "${tunnel[$k]}" "${tunnel[off]}") / $(ratio "${direct[$k]}" "${direct[off]}"))"
done

# iperf3 receiver throughput in MB/s (10^6 bytes), for the TUN benches.
#   zv_iperf_mbs NETNS DST SECS STREAMS [-R]
# Through a multiplexed tunnel the previous run's last messages and closes
# queue behind the data still in flight, so its server may still be busy with
# it when the next run starts: that is waited out (up to 8 s), and any other
# failed run is tried once more, before the figure counts as 0.
zv_iperf_mbs() {
  local ns="$1" dst="$2" secs="$3" streams="$4" reverse="${5:-}" out v=0 other=0
  for _ in 1 2 3 4 5 6 7 8; do
    out="$(ip netns exec "$ns" iperf3 -c "$dst" -t "$secs" -P "$streams" $reverse -J 2>/dev/null)" || true
    v="$(python3 -c '
import json, sys
try:
    print("%.0f" % (json.loads(sys.stdin.read())["end"]["sum_received"]["bits_per_second"] / 8e6))
except Exception:
    print(0)' <<<"$out")"
    [[ "$v" != 0 ]] && break
    if [[ "$out" != *"server is busy"* ]]; then
      ((other++ == 0)) || break
    fi
    sleep 1
  done
  echo "$v"
}

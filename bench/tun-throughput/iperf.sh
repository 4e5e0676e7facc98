# iperf3 receiver throughput in MB/s (10^6 bytes), for the TUN benches.
#   zv_iperf_mbs NETNS DST SECS STREAMS [-R|""] [more iperf3 options, e.g. "-u -b 0 -l 1400"]
# The core does not pass a flow's end on to the far side (the far end learns
# of it only when it sends, or when the flow has been idle for 30 s). So when
# the client of the previous run closed a connection that its server then only
# waits on, that server stays "busy" until the core's idle limit ends the flow,
# and a multiplexed tunnel may also still be draining the previous run's tail.
# Busy is waited out (up to 40 s, past the idle limit); any other failed run is
# tried once more, before the figure counts as 0.
zv_iperf_mbs() {
  local ns="$1" dst="$2" secs="$3" streams="$4" reverse="${5:-}" more="${6:-}" out v=0 other=0
  local until=$((SECONDS + 40))
  for _ in $(seq 1 40); do
    out="$(ip netns exec "$ns" iperf3 -c "$dst" -t "$secs" -P "$streams" $reverse $more -J 2>/dev/null)" || true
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
    ((SECONDS < until)) || break
    sleep 1
  done
  echo "$v"
}

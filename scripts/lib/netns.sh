# shellcheck shell=bash
# The small test networks of the scripts that run the core against a fake
# internet (end-to-end tests, benches, the demo): sourced, not run.
#   . "$root/scripts/lib/netns.sh"
# Every name a script passes carries its own PID, so parallel runs never meet.

# zv_veth_pair NS_A NS_B DEV_A DEV_B ADDR_A ADDR_B
# Two new namespaces joined by a veth pair (DEV_A in NS_A, DEV_B in NS_B),
# both loopbacks up, each end given its address (with prefix length) and up.
zv_veth_pair() {
  local a="$1" b="$2" da="$3" db="$4"
  ip netns add "$a"; ip netns add "$b"
  ip link add "$da" type veth peer name "$db"
  ip link set "$da" netns "$a"; ip link set "$db" netns "$b"
  ip -n "$a" link set lo up; ip -n "$b" link set lo up
  ip -n "$a" addr add "$5" dev "$da"; ip -n "$a" link set "$da" up
  ip -n "$b" addr add "$6" dev "$db"; ip -n "$b" link set "$db" up
}

# zv_stop SIGNAL PID...
# SIGNAL to each process, up to 5 s for all of them to end, then KILL to the
# rest. (A background job of a non-interactive shell ignores INT: pass TERM
# for those, INT for a core, which stops in order on it.)
zv_stop() {
  local sig="$1" p alive i
  shift
  (($#)) || return 0
  for p in "$@"; do kill "-$sig" "$p" 2>/dev/null || true; done
  for ((i = 0; i < 50; i++)); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; done
}

# zv_netns_del NS...
# Whatever still runs in the namespaces (a core a killed service left, a
# daemonised server) is killed, then the namespaces go.
zv_netns_del() {
  local ns
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

#!/usr/bin/env bash
# Per-program routing of a TUN core, with real programs: curl and python3 fetch
# from the same web server in the same client namespace, and the web server's
# log says which way each came (the veth address: straight out; the relay's
# own address: through the tunnel); the core's log names the flows it sent
# through a tunnel stream. Both modes are run, and a flow from a third
# namespace routed through the client (no program of this machine owns it)
# must take the tunnel in both.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$root/scripts/private-etc" bash "$0" "$@"
. "$root/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
a="zvappA-$$"; b="zvappB-$$"; c="zvappC-$$"
work="$(mktemp -d /tmp/zv-app-e2e.XXXXXX)"
pids=()
core=""
cleanup() {
  zv_stop INT $core
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b" "$c"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- core log"; cat "$work/core.log" || true; echo "--- web log"; cat "$work/web.log" || true; exit 1; }

zv_veth_pair "$a" "$b" "va$$" "vb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
ip -n "$b" addr add 198.18.7.7/32 dev lo
# The third namespace: a machine behind the client, which forwards for it.
ip netns add "$c"
ip link add "vc$$" type veth peer name "vd$$"
ip link set "vc$$" netns "$c"; ip link set "vd$$" netns "$a"
ip -n "$c" link set lo up
ip -n "$c" addr add 172.31.9.2/24 dev "vc$$"; ip -n "$c" link set "vc$$" up
ip -n "$a" addr add 172.31.9.1/24 dev "vd$$"; ip -n "$a" link set "vd$$" up
ip -n "$c" route add default via 172.31.9.1
ip netns exec "$a" sysctl -qw net.ipv4.ip_forward=1

mkdir -p "$work/www" "$work/home"
head -c 200000 /dev/urandom >"$work/www/blob"
(cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 1 200); do grep -q "relay listening" "$work/relay.log" && break; sleep 0.1; done
for _ in $(seq 1 200); do ip netns exec "$b" curl -s -o /dev/null http://198.18.7.7:8080/blob && break; sleep 0.1; done

curl_bin="$(readlink -f "$(command -v curl)")"
# The system's python3 (a link to the versioned program), not a shim of a
# user's interpreter manager.
py=/usr/bin/python3
py_fetch='import sys, urllib.request
sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=20).read())'

# run_core MODE LIST: a TUN core in the client namespace, until its first session.
run_core() {
  : >"$work/core.log"
  HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd -tun -servers 192.0.2.2:7443 -token e2e -verbose -no_diag \
    -app_route "$1" -app_list "$2" 2>"$work/core.log" &
  core=$!
  for _ in $(seq 1 150); do grep -q "new kelvra session created" "$work/core.log" && break; sleep 0.1; done
  grep -q "new kelvra session created" "$work/core.log" || fail "no session ($1)"
  for _ in $(seq 1 100); do [[ "$(ip -n "$a" route)" == *"128.0.0.0/1 via 192.168.133.1"* ]] && break; sleep 0.1; done
}
stop_core() {
  kill -INT "$core"
  wait "$core" || fail "core exit status"
  core=""
}

# fetch WHO TAG: WHO (curl, python or forwarded) fetches /blob?TAG; the bytes must arrive whole.
fetch() {
  local out="$work/got-$2"
  case "$1" in
    curl) ip netns exec "$a" curl -sS --max-time 20 -o "$out" "http://198.18.7.7:8080/blob?$2" ;;
    python) ip netns exec "$a" "$py" -c "$py_fetch" "http://198.18.7.7:8080/blob?$2" >"$out" ;;
    forwarded) ip netns exec "$c" curl -sS --max-time 20 -o "$out" "http://198.18.7.7:8080/blob?$2" ;;
  esac || fail "$1 fetch ($2)"
  cmp -s "$out" "$work/www/blob" || fail "$1 fetch ($2): bytes differ"
}
# came_from TAG: the address the web server saw the request for TAG from.
came_from() {
  local line
  line="$(grep "GET /blob?$1 " "$work/web.log" | tail -n 1)"
  [[ -n "$line" ]] || fail "the web server saw no request $1"
  echo "${line%% *}"
}

# check MODE WHO TAG WAY: WHO's flow in MODE took WAY (direct or tunnel).
check() {
  fetch "$2" "$3"
  local from
  from="$(came_from "$3")"
  case "$4" in
    direct) [[ "$from" == 192.0.2.1 ]] || fail "$1: $2 should leave directly, came from $from" ;;
    tunnel) [[ "$from" == 198.18.7.7 ]] || fail "$1: $2 should take the tunnel, came from $from" ;;
  esac
  echo "ok: $1 mode, $2 went $4"
}

run_core bypass "$curl_bin"
grep -q "app route: bypass 1 programs" "$work/core.log" || fail "bypass list not taken"
check bypass curl bypass-curl direct
check bypass python bypass-python tunnel
check bypass forwarded bypass-fwd tunnel
stop_core

run_core only "$curl_bin"
check only curl only-curl tunnel
check only python only-python direct
check only forwarded only-fwd tunnel
stop_core
# A listed link is followed to its program: /usr/bin/python3 names python3.X.
[[ -L "$py" ]] || fail "$py is not a link here"
run_core bypass "$py"
check bypass-by-link python link-python direct
check bypass-by-link curl link-curl tunnel
stop_core

# A bad list is refused at start, with the reason, before anything is set up.
if HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd -tun -servers 192.0.2.2:7443 -token e2e \
    -app_route bypass -app_list "relative/path" 2>"$work/bad.log"; then
  fail "a relative program path was taken"
fi
grep -q "not an absolute path" "$work/bad.log" || { cat "$work/bad.log"; fail "no reason for the refused list"; }
echo "PASS: per-program routing end to end"

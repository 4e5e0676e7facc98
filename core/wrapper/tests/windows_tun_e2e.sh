#!/usr/bin/env bash
# The Windows core's adapter path under Wine: zorviktun.exe cmd -tun loads the
# adapter driver's library from its own folder, and there it finds our
# stand-in (testbed/wintun), which carries every packet over loopback to
# bridge.py, the owner of a real TUN device. Two network namespaces joined by a
# veth pair: the client side runs the Windows core, the bridge and the client
# (curl with its resolver at 198.18.7.7); the server side the test relay, a web
# server and a DNS server on 198.18.7.7. What netsh would do on Windows (address
# the adapter, route through it) the test does on the TUN device; what netsh
# does under Wine is only logged by the core. The page and its name's lookup
# must both go adapter -> stack -> tunnel -> relay.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$root/scripts/private-etc" bash "$0" "$@"
. "$root/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
winbuild="${ZV_WIN_BUILD_DIR:-$root/build-win}"
exe="$winbuild/bin/zorviktun.exe"
standin="$winbuild/testbed/wintun.dll"
for f in "$exe" "$standin"; do [[ -f "$f" ]] || { echo "FAIL: $f missing (scripts/build-windows makes it)"; exit 1; }; done
# The build's Wine prefix (scripts/wine-run). The test runs alone (RUN_SERIAL),
# so stopping the prefix's wineserver at the end stops only what it started.
export WINEPREFIX="${WINEPREFIX:-$winbuild/wineprefix}"
wine="$root/scripts/wine-run"
a="zvwtA-$$"; b="zvwtB-$$"
work="$(mktemp -d /tmp/zv-win-tun.XXXXXX)"
pids=()
cleanup() {
  zv_stop TERM "${pids[@]}"
  "$wine" --stop 2>/dev/null || true
  zv_netns_del "$a" "$b"
  rm -rf "$work" "/etc/netns/$a"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do echo "--- $(basename "$f")"; tail -n 80 "$f"; done
  exit 1
}
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

"$wine" cmd /c exit >/dev/null 2>&1 || true

zv_veth_pair "$a" "$b" "wa$$" "wb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
ip -n "$b" addr add 198.18.7.7/32 dev lo
# The client's resolver (ip netns exec puts /etc/netns/NAME/ over /etc; this
# /etc is the test's private one).
mkdir -p "/etc/netns/$a"
echo "nameserver 198.18.7.7" >"/etc/netns/$a/resolv.conf"

mkdir -p "$work/www" "$work/app"
head -c 3000000 /dev/urandom >"$work/www/blob"
(cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
ip netns exec "$b" "$bin/zorvik-dnsserver" -listen 198.18.7.7:53 -a e2e.test=198.18.7.7 >"$work/dns.log" 2>&1 &
pids+=($!)
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 2>"$work/relay.log" &
pids+=($!)
wait_for "$work/relay.log" "relay listening" 20 || fail "relay did not start"
wait_for "$work/dns.log" "listening" 20 || fail "DNS server did not start"

# The program and its DLLs in a folder of their own, with the stand-in beside them.
cp "$winbuild"/bin/*.exe "$winbuild"/bin/*.dll "$standin" "$work/app/"
ip netns exec "$a" python3 "$root/testbed/wintun/bridge.py" --tun wintun --lifetime 300 >"$work/bridge.log" 2>&1 &
pids+=($!)
wait_for "$work/bridge.log" "bridge listening" 20 || fail "bridge did not start"
port="$(sed -n 's/^bridge listening \([0-9]*\)$/\1/p' "$work/bridge.log")"

ZV_WINTUN_BRIDGE="127.0.0.1:$port" ip netns exec "$a" "$wine" "$work/app/zorviktun.exe" cmd -tun -dns_cache \
  -servers 192.0.2.2:7443 -token e2e -verbose 2>"$work/core.log" &
core=$!
pids+=($core)
wait_for "$work/core.log" "new kelvra session created" 120 || fail "no session"
wait_for "$work/bridge.log" "bridge connected" 20 || fail "the stand-in did not connect to the bridge"
wait_for "$work/core.log" "run cmd: netsh interface ipv4 set address name=" 20 || fail "adapter address command not run"
# What the netsh commands ask of Windows: the adapter's address, and the
# internet through it (the relay stays on its own subnet).
ip -n "$a" addr add 192.168.224.12/24 dev wintun
ip -n "$a" link set wintun up
ip -n "$a" route add 0.0.0.0/1 dev wintun
ip -n "$a" route add 128.0.0.0/1 dev wintun

for _ in $(seq 1 100); do ip netns exec "$b" curl -s -o /dev/null http://198.18.7.7:8080/blob && break; sleep 0.1; done
ip netns exec "$a" curl -sS --max-time 120 -o "$work/got" http://e2e.test:8080/blob || fail "curl through the adapter"
cmp "$work/got" "$work/www/blob" || fail "bytes differ"
grep -qF "new conn to TCP:198.18.7.7:8080" "$work/core.log" || fail "the flow did not take a tunnel stream"
grep -qF "new conn to UDP:198.18.7.7:53" "$work/core.log" || fail "the name was not looked up through the tunnel"
web="$(cat "$work/web.log")"
[[ "$web" == *"192.0.2.1 - - "* ]] && fail "the page left directly, not through the tunnel"
# ICMP echo to any address is answered by the stack itself.
ip netns exec "$a" ping -c 1 -W 5 203.0.113.9 >/dev/null || fail "ping through the adapter"

kill -INT "$core"
for _ in $(seq 1 300); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
kill -0 "$core" 2>/dev/null && fail "core did not stop"
st=0; wait "$core" || st=$?
[[ $st == 0 ]] || fail "core exit status $st"
grep -qF "Server all routine exit" "$work/core.log" || fail "no orderly stop"
wait_for "$work/bridge.log" "bridge closed" 20 || fail "the adapter session was not ended"
echo "netsh under Wine, as the core logged it:"
grep -A1 -F "run cmd: netsh" "$work/core.log" | sed 's/^/  /' | head -n 12
echo "PASS: the Windows core's adapter path under Wine"

#!/usr/bin/env bash
# The core in TUN mode on a test host: two network namespaces joined by a veth
# pair. The client namespace runs zorviktun cmd -tun (its wrapper addresses the
# adapter and takes the default route); the server namespace runs the test relay
# and a web server on 198.18.7.7. A plain curl in the client namespace must
# reach the web server through adapter -> stack -> tunnel -> relay, and after the
# interrupt the adapter and its routes must be gone. Private and listed
# destinations must leave directly (the server sees the veth address), a listed
# name must be answered by the direct resolvers (their public addresses live on
# the server namespace's loopback, so nothing leaves the machine), and an idle
# TCP flow must be torn down after 30 s.
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
root="$(cd "$(dirname "$0")/../../.." && pwd)"
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$root/scripts/private-etc" bash "$0" "$@"
. "$root/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
a="zvtunA-$$"; b="zvtunB-$$"
work="$(mktemp -d /tmp/zv-tun-e2e.XXXXXX)"
pids=()
cleanup() {
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- core log"; cat "$work/core.log" || true; echo "--- relay log"; cat "$work/relay.log" || true; exit 1; }

zv_veth_pair "$a" "$b" "va$$" "vb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
ip -n "$b" addr add 198.18.7.7/32 dev lo
# A listed range, a private address and the two direct resolvers.
for addr in 198.51.100.7 10.20.30.40 114.114.114.114 223.5.5.5; do ip -n "$b" addr add "$addr/32" dev lo; done

mkdir -p "$work/www" "$work/home"
head -c 3000000 /dev/urandom > "$work/www/blob"
(cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
ip netns exec "$b" "$bin/zorvik-dnsserver" -listen 198.18.7.7:53 -a e2e.test=1.2.3.4 -a listed.cn=9.9.9.9 >"$work/dns.log" 2>&1 &
pids+=($!)
for r in 114.114.114.114 223.5.5.5; do
  ip netns exec "$b" "$bin/zorvik-dnsserver" -listen "$r:53" -a listed.cn=5.6.7.8 >"$work/dns-$r.log" 2>&1 &
  pids+=($!)
done
# Web servers that log who connected: one per direct destination.
for addr in 198.51.100.7 10.20.30.40; do
  (cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind "$addr" >"$work/web-$addr.log" 2>&1) &
  pids+=($!)
done
# Holds a connection without a byte either way and reports how long it lasted.
idle_server='import socket,time
l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); l.bind(("198.18.7.7",9000)); l.listen()
l.settimeout(120); c,_=l.accept(); t=time.time(); c.settimeout(120)
try: c.recv(1)
except Exception: pass
print("closed after %.1f" % (time.time()-t), flush=True)'
ip netns exec "$b" python3 -c "$idle_server" >"$work/idle.log" 2>&1 &
pids+=($!)
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 1 200); do grep -q "relay listening" "$work/relay.log" && grep -q "listening" "$work/dns.log" && break; sleep 0.1; done

printf '198.51.100.0/24\n' >"$work/cidr.txt"
printf 'listed.cn\n' >"$work/names.txt"
"$bin/zorvik-routegen" cidr "$work/cidr.txt" "$work/cidr.bin"
"$bin/zorvik-routegen" domain "$work/names.txt" "$work/domain.bin"

HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd -tun -dns_cache -servers 192.0.2.2:7443 -token e2e -verbose \
  -smart_cncidr "$work/cidr.bin" -smart_domain "$work/domain.bin" 2>"$work/core.log" &
core=$!
pids+=($core)
for _ in $(seq 1 150); do grep -q "new kelvra session created" "$work/core.log" && break; sleep 0.1; done
grep -q "new kelvra session created" "$work/core.log" || fail "no session"
# The wrapper addresses the adapter right after starting the server.
# (Output is captured before grep: with pipefail, grep -q closing the pipe early
# would fail the pipeline through ip's SIGPIPE.)
for _ in $(seq 1 100); do routes="$(ip -n "$a" route)"; [[ "$routes" == *"128.0.0.0/1 via 192.168.133.1"* ]] && break; sleep 0.1; done
[[ "$routes" == *"0.0.0.0/1 via 192.168.133.1"* ]] || fail "default half-route missing"
[[ "$routes" == *"128.0.0.0/1 via 192.168.133.1"* ]] || fail "second half-route missing"

for _ in $(seq 1 200); do ip netns exec "$b" curl -s -o /dev/null http://198.18.7.7:8080/blob && break; sleep 0.1; done
ip netns exec "$a" curl -sS --max-time 30 -o "$work/got" http://198.18.7.7:8080/blob || fail "curl through the adapter"
cmp "$work/got" "$work/www/blob" || fail "bytes differ"
grep -q "new conn to TCP:198.18.7.7:8080" "$work/core.log" || fail "flow did not take a tunnel stream"
# The idle flow starts now so its 30 s run beside the other checks.
idle_client='import socket,time
s=socket.create_connection(("198.18.7.7",9000),timeout=10); s.settimeout(60); t=time.time()
try: r=s.recv(1)
except Exception as e: r=e
print("ended after %.1f: %r" % (time.time()-t, r), flush=True)'
ip netns exec "$a" python3 -c "$idle_client" >"$work/idle-client.log" 2>&1 &
idle=$!
pids+=($idle)
# A listed range and a private address leave directly: the web server sees the
# client's veth address, and no tunnel stream is opened for them.
for addr in 198.51.100.7 10.20.30.40; do
  ip netns exec "$a" curl -sS --max-time 15 -o "$work/got-$addr" "http://$addr:8080/blob" || fail "curl to $addr"
  cmp "$work/got-$addr" "$work/www/blob" || fail "bytes from $addr differ"
  web="$(cat "$work/web-$addr.log")"
  [[ "$web" == *"192.0.2.1 - - "*"GET /blob"* ]] || fail "$addr did not see the veth address: $web"
  grep -q "new conn to TCP:$addr" "$work/core.log" && fail "$addr went through the tunnel"
done
web="$(cat "$work/web.log")"
[[ "$web" == *"192.0.2.1 - - "* ]] && fail "tunnelled flow arrived from the veth address"
# dns_answers NAME A.B.C.D: an A query for NAME sent from the client to
# 198.18.7.7:53 gets an answer whose last record is that address.
dns_answers() {
  ip netns exec "$a" python3 - "$1" "$2" <<'PY'
import socket, sys
name, want = sys.argv[1], bytes(int(x) for x in sys.argv[2].split("."))
q = bytes.fromhex("abcd01000001000000000000")
q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\x00" + bytes.fromhex("00010001")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, ("198.18.7.7", 53))
r = s.recv(1500)
sys.exit(0 if r[:2] == q[:2] and r[-4:] == want else 1)
PY
}
# A DNS query to port 53 is answered by the core: through the tunnel to the
# server it was addressed to, then from the cache.
dns_answers e2e.test 1.2.3.4 || fail "DNS through the interception"
dns_answers e2e.test 1.2.3.4 || fail "DNS from the cache"
tunnelled="$(grep -c "new conn to UDP:198.18.7.7:53" "$work/core.log" || true)"
[[ "$tunnelled" == 1 ]] || fail "expected one tunnel stream for two identical queries (the second from the cache), saw $tunnelled"
# A listed name is answered by the direct resolvers once the domain database is loaded.
for _ in $(seq 1 100); do grep -q "load domain matcher success" "$work/core.log" && break; sleep 0.1; done
grep -q "load domain matcher success" "$work/core.log" || fail "domain matcher not loaded"
dns_answers listed.cn 5.6.7.8 || fail "listed name not answered by the direct resolvers"
# ICMP echo to any address is answered by the stack itself.
ip netns exec "$a" ping -c 1 -W 3 203.0.113.9 >/dev/null || fail "ping through the adapter"

# The idle flow: both ends silent for 30 s, so the core closes it.
wait "$idle" || true
ended="$(cat "$work/idle-client.log")"
[[ "$ended" =~ ended\ after\ ([0-9]+) ]] || fail "idle flow: $ended"
(( BASH_REMATCH[1] >= 25 && BASH_REMATCH[1] < 55 )) || fail "idle flow lasted ${BASH_REMATCH[1]} s: $ended"
for _ in $(seq 1 50); do grep -q "closed after" "$work/idle.log" && break; sleep 0.1; done
grep -q "closed after" "$work/idle.log" || fail "idle flow still open at the server"

kill -INT "$core"
for _ in $(seq 1 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
kill -0 "$core" 2>/dev/null && fail "core did not stop"
wait "$core" || fail "core exit status"
grep -q "Server all routine exit" "$work/core.log" || fail "no orderly stop"
links="$(ip -n "$a" link show)"; [[ "$links" == *wintun* ]] && fail "adapter still present"
routes="$(ip -n "$a" route)"; [[ "$routes" == *192.168.133.1* ]] && fail "routes still present"
echo "PASS: TUN mode end to end"

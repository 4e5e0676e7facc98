#!/usr/bin/env bash
# Nothing meant for the tunnel leaves the machine any other way. A "user"
# namespace (the machine, with IPv4 and IPv6 on its physical link to an
# "internet" namespace) runs zorvik-service, which starts the real core in TUN
# mode. nftables counts every packet that leaves the user's physical interface,
# by destination. Only the tunnel servers, the do-not-route address and the
# listed-direct destination may appear while the tunnel is up:
#   - TCP, UDP and DNS (A and AAAA, asked through the system resolver) traffic
#     and IPv6 traffic (which must fail at once, not hang or go around);
#   - a server change (the relay in use is killed, the pool moves on) with
#     traffic running all through it.
# Then the core is SIGKILLed: the service's kill switch must hold (nothing but
# the allowed destinations leaves) until stop lifts it and puts the resolver
# configuration back.
# Last, the core's own restore at its next start after a kill (without the
# service) is checked. The machine's own /etc is never touched: the whole test
# runs with a private /etc (scripts/private-etc), in which /etc/resolv.conf is
# a symbolic link, as resolver managers leave it.
#
# ZV_LEAK_INJECT=v6-routes|direct-route|resolv-conf adds one leak on purpose
# (drops the IPv6 routes, routes the tunnelled target around the adapter, or
# puts the original resolver back while connected); the test must then fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$root/scripts/private-etc" bash "$0" "$@"
. "$root/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
inject="${ZV_LEAK_INJECT:-}"
u="zvleakU-$$"; i="zvleakI-$$"; vu="lu$$"; vi="li$$"
work="$(mktemp -d /tmp/zv-leak-e2e.XXXXXX)"
pids=()
svc=""
core=""
cleanup() {
  [[ -n "$core" ]] && kill -KILL "$core" 2>/dev/null || true
  [[ -n "$svc" ]] && zv_stop TERM "$svc"
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$u" "$i"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in service core core2 relay1 relay2; do
    [[ -s "$work/$f.log" ]] && { echo "--- $f log (last lines)"; tail -n 40 "$work/$f.log"; }
  done
  exit 1
}
inu() { ip netns exec "$u" "$@"; }
ini() { ip netns exec "$i" "$@"; }

# ---- the network: user --veth-- internet
ip netns add "$u"; ip netns add "$i"
ip link add "$vu" type veth peer name "$vi"
ip link set "$vu" netns "$u"; ip link set "$vi" netns "$i"
for ns in "$u" "$i"; do ip -n "$ns" link set lo up; done
ini sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0
inu sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0
ip -n "$u" addr add 192.0.2.1/24 dev "$vu"; ip -n "$u" addr add 2001:db8:7::1/64 dev "$vu" nodad
ip -n "$i" addr add 192.0.2.2/24 dev "$vi"; ip -n "$i" addr add 2001:db8:7::2/64 dev "$vi" nodad
ip -n "$u" link set "$vu" up; ip -n "$i" link set "$vi" up
ip -n "$u" route add default via 192.0.2.2
ip -n "$u" -6 route add default via 2001:db8:7::2 dev "$vu"
# In the internet: the target (TCP, UDP), the tunnel's DNS server, two relays,
# the do-not-route address (an API server), the listed-direct destination, and
# an IPv6 web server.
target=198.18.7.7; tdns=198.18.7.53; r1=203.0.113.11; r2=203.0.113.12; dnr=203.0.113.50; listed=198.51.100.7
v6=2001:db8:99::7
for a in $target $tdns $r1 $r2 $dnr $listed; do ip -n "$i" addr add "$a/32" dev lo; done
ip -n "$i" addr add "$v6/128" dev lo
allowed=" $r1 $r2 $dnr $listed "

# ---- the private /etc: resolv.conf is a link to the original resolver's file
printf 'nameserver 192.0.2.2\nsearch corp.test\n' >/etc/zv-leak-resolv.conf
rm -f /etc/resolv.conf /etc/resolv.conf.zorvik-orig
ln -s zv-leak-resolv.conf /etc/resolv.conf
orig_link="zv-leak-resolv.conf"

# ---- counters on the user's physical interface, by destination
inu nft -f - <<EOF
table inet zvleak {
  set out4 { type ipv4_addr; size 65535; flags dynamic; counter; }
  set out6 { type ipv6_addr; size 65535; flags dynamic; counter; }
  chain post {
    type filter hook postrouting priority 0; policy accept;
    oifname != "$vu" return
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, mld-listener-report, mld2-listener-report } return
    meta nfproto ipv4 add @out4 { ip daddr }
    meta nfproto ipv6 add @out6 { ip6 daddr }
  }
}
EOF
reset_counts() { inu nft flush set inet zvleak out4; inu nft flush set inet zvleak out6; }
# Prints "address packets" for every destination seen since the last reset.
counts() {
  inu nft -j list table inet zvleak | python3 -c '
import json, sys
for o in json.load(sys.stdin)["nftables"]:
    s = o.get("set")
    if not s: continue
    for e in s.get("elem", []):
        e = e["elem"]
        print(e["val"], e["counter"]["packets"])'
}
# Fails when any destination outside the allowed ones was seen during PHASE.
check_no_leak() {
  local phase="$1" seen bad=""
  seen="$(counts)"
  echo "== $phase: packets out of the physical interface by destination:"
  echo "${seen:-  (none)}" | sed 's/^/  /'
  while read -r addr n; do
    [[ -z "$addr" ]] && continue
    [[ "$allowed" == *" $addr "* ]] || bad+="$addr ($n packets) "
  done <<<"$seen"
  [[ -z "$bad" ]] || fail "$phase: leaked to $bad"
}
# (Captured before grep: with pipefail, grep -q closing the pipe early would
# fail the pipeline through the writer's broken pipe.)
seen_to() { local c; c="$(counts)"; grep -q "^$1 " <<<"$c"; }

# ---- the internet's programs
mkdir -p "$work/www" "$work/data" "$work/state"
head -c 500000 /dev/urandom >"$work/www/blob"
for a in $target $dnr $listed; do
  (cd "$work/www" && exec ip netns exec "$i" python3 -m http.server 8080 --bind "$a" >"$work/web-$a.log" 2>&1) &
  pids+=($!)
done
(cd "$work/www" && exec ip netns exec "$i" python3 -m http.server 8080 --bind "$v6" >"$work/web-v6.log" 2>&1) &
pids+=($!)
udp_echo='import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((sys.argv[1],9999)); s.settimeout(280)
while True:
    d,a=s.recvfrom(2048); s.sendto(d,a)'
ip netns exec "$i" python3 -c "$udp_echo" "$target" >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$i" "$bin/zorvik-dnsserver" -listen "$tdns:53" -a leak.test=$target >"$work/dns.log" 2>&1 &
pids+=($!)
token="leak-tok-$RANDOM$RANDOM"
declare -A relaypid
start_relay() {  # N ADDRESS
  ip netns exec "$i" "$bin/zorvik-relay" -listen "$2:7443" -allow 198.18.0.0/15 -token "$token" -dns "$tdns" 2>"$work/relay$1.log" &
  pids+=($!)
  relaypid[$1]=$!
}
start_relay 1 $r1
start_relay 2 $r2
for _ in $(seq 1 200); do
  grep -q "relay listening" "$work/relay1.log" && grep -q "relay listening" "$work/relay2.log" &&
    grep -q "listening" "$work/dns.log" && break
  sleep 0.05
done
for _ in $(seq 1 200); do ini curl -s -o /dev/null "http://$target:8080/blob" && break; sleep 0.05; done

# The service's smart-route files: the listed range only.
printf '198.51.100.0/24\n' >"$work/cidr.txt"; printf 'listed.test\n' >"$work/names.txt"
"$bin/zorvik-routegen" cidr "$work/cidr.txt" "$work/data/cn_cidr.bin"
"$bin/zorvik-routegen" domain "$work/names.txt" "$work/data/domains.bin"

ip netns exec "$u" "$bin/zorvik-service" run --state-dir "$work/state" --data-dir "$work/data" --core "$bin/zorviktun" \
  2>"$work/service.log" &
svc=$!
for _ in $(seq 1 200); do grep -q "service listening" "$work/service.log" && break; sleep 0.05; done
grep -q "service listening" "$work/service.log" || fail "service did not start"

status() { inu bash -c 'exec 3<>/dev/tcp/127.0.0.1/5433 && printf "{\"cmd\":\"status\"}" >&3 && cat <&3' 2>/dev/null || true; }
body="{\"servers\":[\"$r1:7443\",\"$r2:7443\"],\"token\":\"$token\",\"donotRoute\":[\"$dnr\"],
  \"settings\":{\"enableSmartRoute\":true,\"dns\":\"\",\"disableTUN\":false,\"socks5Proxy\":\"\"},\"is_debug\":true}"
r="$(inu curl -sS --max-time 20 -H 'Content-Type: application/json' --data-binary "$body" http://127.0.0.1:5413/start)"
[[ "$r" =~ \"pid\":([0-9]+) ]] || fail "start: $r"
core="${BASH_REMATCH[1]}"
for _ in $(seq 1 300); do [[ "$(status)" == *'"status":2'* ]] && break; sleep 0.05; done
[[ "$(status)" == *'"status":2'* ]] || fail "core not connected: $(status)"
resolv_points_at() {  # ADDRESS: waits (bounded) until resolv.conf names only that server
  local c
  for _ in $(seq 1 300); do
    c="$(cat /etc/resolv.conf 2>/dev/null || true)"
    [[ "$c" == *"nameserver $1"* && "$(grep -c '^nameserver' /etc/resolv.conf)" == 1 ]] && return 0
    sleep 0.05
  done
  return 1
}
resolv_points_at "$tdns" || fail "resolv.conf not pointed at the tunnel's DNS: $(cat /etc/resolv.conf)"
[[ -L /etc/resolv.conf.zorvik-orig && "$(readlink /etc/resolv.conf.zorvik-orig)" == "$orig_link" ]] ||
  fail "the original link was not kept beside it"
grep -q "^search corp.test" /etc/resolv.conf || fail "search domain lost: $(cat /etc/resolv.conf)"
routes6="$(ip -n "$u" -6 route)"
[[ "$routes6" == *"::/1 dev wintun"* && "$routes6" == *"8000::/1 dev wintun"* ]] || fail "IPv6 routes: $routes6"

# ---- faults injected on purpose (see the top)
case "$inject" in
  v6-routes) ip -n "$u" -6 route del ::/1; ip -n "$u" -6 route del 8000::/1 ;;
  direct-route) ip -n "$u" route add "$target/32" via 192.0.2.2 ;;
  resolv-conf) ln -sfn "$orig_link" /etc/resolv.conf ;;
  "") ;;
  *) fail "unknown ZV_LEAK_INJECT $inject" ;;
esac

# ---- phase 1: traffic while connected
reset_counts
# Every kind of traffic runs before anything is judged, so that a leak shows
# as the counters that prove it rather than as a failed transfer.
problems=""
problem() { problems+="$*; "; }
inu curl -sS --max-time 20 -o "$work/got" "http://$target:8080/blob" || problem "TCP through the tunnel"
cmp -s "$work/got" "$work/www/blob" || problem "TCP bytes differ"
udp_roundtrip='import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(5); s.connect((sys.argv[1],9999))
s.send(b"leak-check"); sys.exit(0 if s.recv(100)==b"leak-check" else 1)'
inu python3 -c "$udp_roundtrip" "$target" || problem "UDP through the tunnel"
# Names through the system resolver (glibc reads the rewritten resolv.conf).
lookup='import socket,sys
fam={"A":socket.AF_INET,"AAAA":socket.AF_INET6}[sys.argv[2]]
try: print(" ".join(sorted({a[4][0] for a in socket.getaddrinfo(sys.argv[1],80,fam,socket.SOCK_STREAM)})))
except socket.gaierror as e: print("error", e.args[0])'
got="$(inu timeout 20 python3 -c "$lookup" leak.test A)" || true
[[ "$got" == "$target" ]] || problem "A lookup of leak.test through the tunnel gave: $got"
inu timeout 20 python3 -c "$lookup" leak.test AAAA >/dev/null || true  # the answer does not matter: where it went does
# IPv6 cannot be carried: refused at once (connection error, not a time-out),
# for TCP, connected UDP and ping alike.
rc=0; inu curl -sS -6 --max-time 10 -o /dev/null "http://[$v6]:8080/blob" 2>"$work/curl6.err" || rc=$?
[[ $rc == 7 ]] || problem "IPv6 TCP: curl exit $rc (7 = refused at once, 28 = hung, 0 = went around): $(cat "$work/curl6.err")"
udp6='import socket,sys
s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM); s.settimeout(8); s.connect((sys.argv[1],9999))
try:
    s.send(b"x"); s.recv(10); print("answered")
except socket.timeout: print("timeout")
except OSError as e: print("refused", e.errno)'
got="$(inu python3 -c "$udp6" "$v6")"
[[ "$got" == refused* ]] || problem "IPv6 UDP: $got"
inu ping -6 -c 1 -W 3 "$v6" >"$work/ping6.out" 2>&1 && problem "IPv6 ping answered: $(cat "$work/ping6.out")"
# What may go directly does, and is seen by the counters.
inu curl -sS --max-time 20 -o /dev/null "http://$listed:8080/blob" || problem "listed-direct destination"
inu curl -sS --max-time 20 -o /dev/null "http://$dnr:8080/blob" || problem "do-not-route address"
check_no_leak "connected"
[[ -z "$problems" ]] || fail "connected: $problems"
if seen_to "$r1"; then active=1 next=$r2; elif seen_to "$r2"; then active=2 next=$r1; else
  fail "no packets to a relay: the counters do not see the traffic"
fi
seen_to "$listed" && seen_to "$dnr" || fail "direct destinations not counted"

# ---- phase 2: server change under traffic
reset_counts
traffic='for n in $(seq 1 20); do
  curl -s --max-time 2 -o /dev/null "http://$0:8080/blob"
  timeout 2 getent ahostsv4 leak.test >/dev/null
  sleep 0.1
done'
ip netns exec "$u" bash -c "$traffic" "$target" &
loop=$!
pids+=($loop)
sleep 0.5
kill -KILL "${relaypid[$active]}"
for _ in $(seq 1 200); do grep -q "changing server" "$work/service.log" && break; sleep 0.05; done
grep -q "changing server\|retry after" "$work/service.log" || fail "the pool did not notice the relay's end"
ok=""
for _ in $(seq 1 40); do
  inu curl -sS --max-time 5 -o "$work/got2" "http://$target:8080/blob" 2>/dev/null && { ok=1; break; }
  sleep 0.25
done
[[ -n "$ok" ]] && cmp -s "$work/got2" "$work/www/blob" || fail "no traffic through the next server"
wait "$loop" || true
check_no_leak "server change"
seen_to "$next" || fail "the next server was not used"

# ---- phase 3: the core is killed
# The service puts the kill switch where the adapter was (unreachable halves
# for IPv4 and IPv6), keeps the do-not-route host routes (the app reconnects
# through them) and leaves the resolver configuration naming the tunnel's DNS,
# so names fail at once instead of going to the uplink's resolver. Nothing but
# the allowed destinations may leave while it holds; stop lifts it and puts
# the original resolver configuration back.
kill -KILL "$core"
for _ in $(seq 1 200); do
  links="$(ip -n "$u" link 2>/dev/null)"; [[ "$links" != *wintun* ]] && break; sleep 0.05
done
[[ "$links" == *wintun* ]] && fail "adapter left after SIGKILL"
for _ in $(seq 1 100); do [[ "$(ip -n "$u" -6 route)" == *"unreachable 8000::/1"* ]] && break; sleep 0.05; done
routes="$(ip -n "$u" route)"; routes6="$(ip -n "$u" -6 route)"
[[ "$routes" == *192.168.133.1* ]] && fail "adapter routes left: $routes"
[[ "$routes" == *"unreachable 0.0.0.0/1"* && "$routes" == *"unreachable 128.0.0.0/1"* && "$routes" == *"$dnr"* ]] ||
  fail "no kill switch for IPv4 after SIGKILL: $routes"
[[ "$routes6" == *"unreachable ::/1"* && "$routes6" == *"unreachable 8000::/1"* ]] || fail "no kill switch for IPv6: $routes6"
resolv_points_at "$tdns" || fail "resolv.conf after the kill: $(cat /etc/resolv.conf)"
reset_counts
problems=""
inu curl -s --max-time 3 -o /dev/null "http://$target:8080/blob" && problem "TCP to the target went out"
inu curl -s --max-time 3 -o /dev/null "http://$listed:8080/blob" && problem "the listed-direct destination answered"
inu python3 -c "$udp_roundtrip" "$target" 2>/dev/null && problem "UDP to the target went out"
got="$(inu timeout 10 python3 -c "$lookup" leak.test A)" || true
[[ "$got" == error* ]] || problem "a name was resolved: $got"
inu curl -s -6 --max-time 3 -o /dev/null "http://[$v6]:8080/blob" && problem "IPv6 went out"
inu curl -sS --max-time 10 -o /dev/null "http://$dnr:8080/blob" || problem "the do-not-route address is unreachable (the app could not reconnect)"
check_no_leak "after the core was killed"
[[ -z "$problems" ]] || fail "after the core was killed: $problems"
r="$(inu curl -sS --max-time 20 -X POST http://127.0.0.1:5413/stop)"
[[ "$r" == *stopped* ]] || fail "stop: $r"
r="$(ip -n "$u" route)$(ip -n "$u" -6 route)"
[[ "$r" == *unreachable* || "$r" == *"$dnr"* ]] && fail "stop left routes: $r"
[[ -L /etc/resolv.conf && "$(readlink /etc/resolv.conf)" == "$orig_link" ]] ||
  fail "resolv.conf not restored by stop: $(ls -l /etc/resolv.conf)"
[[ -e /etc/resolv.conf.zorvik-orig || -L /etc/resolv.conf.zorvik-orig ]] && fail "backup left behind"

# ---- phase 4: a core killed without the service restores at its next start
kill -TERM "$svc"; wait "$svc" || true; svc=""
run_core() {  # LOG
  HOME="$work" ip netns exec "$u" "$bin/zorviktun" cmd -tun -servers "$next:7443" -token "$token" -verbose 2>"$work/$1.log" &
  core=$!
}
run_core core
resolv_points_at "$tdns" || fail "standalone core: resolv.conf not pointed: $(cat /etc/resolv.conf)"
kill -KILL "$core"; wait "$core" 2>/dev/null || true; core=""
[[ -L /etc/resolv.conf.zorvik-orig ]] || fail "a killed core left no backup"
[[ -f /etc/resolv.conf && ! -L /etc/resolv.conf ]] || fail "a killed core's resolv.conf: $(ls -l /etc/resolv.conf)"
run_core core2
for _ in $(seq 1 200); do grep -q "left by an earlier run" "$work/core2.log" && break; sleep 0.05; done
grep -q "restored /etc/resolv.conf left by an earlier run" "$work/core2.log" || fail "no restore at the next start"
resolv_points_at "$tdns" || fail "second core: resolv.conf not pointed: $(cat /etc/resolv.conf)"
[[ "$(readlink /etc/resolv.conf.zorvik-orig)" == "$orig_link" ]] || fail "the backup is not the original"
kill -INT "$core"
for _ in $(seq 1 200); do kill -0 "$core" 2>/dev/null || break; sleep 0.05; done
kill -0 "$core" 2>/dev/null && fail "core did not stop"
wait "$core" || fail "core exit status"
core=""
[[ -L /etc/resolv.conf && "$(readlink /etc/resolv.conf)" == "$orig_link" ]] ||
  fail "resolv.conf after an orderly stop: $(ls -l /etc/resolv.conf)"
[[ -e /etc/resolv.conf.zorvik-orig || -L /etc/resolv.conf.zorvik-orig ]] && fail "backup left after an orderly stop"
echo "PASS: no leaks while the adapter is up"

#!/usr/bin/env bash
# Nothing meant for the tunnel leaves the machine any other way. A "user"
# namespace (the machine, with IPv4 and IPv6 on its physical link to an
# "internet" namespace, and a LAN on the same link) runs zorvik-service, which
# starts the real core in TUN mode. nftables counts every packet that leaves
# the user's physical interface, by destination, and every DNS query apart.
# Only the tunnel servers, the do-not-route address, the listed-direct
# destination (and the LAN where it may be reached) may appear, and no DNS
# query at all, in each state of the tunnel:
#   - connecting (the relays unreachable): the resolver already names the adapter,
#     a lookup is held and answered once a session is up, nothing goes out;
#   - connected: TCP, UDP and DNS (A and AAAA, asked through the system
#     resolver) traffic and IPv6 traffic (which must fail at once, not hang or
#     go around);
#   - a server change (the relay in use is killed, the pool moves on) with
#     traffic running all through it;
#   - the core SIGKILLed: the service's kill switch must hold (nothing but the
#     allowed destinations leaves) until stop lifts it and puts the resolver
#     configuration back;
#   - disconnected: nothing is blocked any more.
# Each state is gone through three times: with the block switch off, on with
# the LAN allowed, and on with the LAN blocked. A program bound to the
# physical interface (curl --interface) gets out with the switch off and
# never with it on; the LAN host answers exactly when it may.
# Last, the core's own restore at its next start after a kill (without the
# service) is checked. The machine's own /etc is never touched: the whole test
# runs with a private /etc (scripts/private-etc), in which /etc/resolv.conf is
# a symbolic link, as resolver managers leave it.
#
# ZV_LEAK_INJECT=v6-routes|direct-route|resolv-conf adds one leak on purpose
# (drops the IPv6 routes, routes the tunnelled target around the adapter, or
# puts the original resolver back while connected); the test must then fail.
# ZV_LEAK_MODES="off on-lan on-nolan" picks the switch settings gone through.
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
# The LAN on the same link: a host with a web server that is also the
# original resolver (as home routers are).
lanhost=192.168.77.2
ip -n "$u" addr add 192.168.77.1/24 dev "$vu"; ip -n "$i" addr add "$lanhost/24" dev "$vi"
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
printf 'nameserver %s\nsearch corp.test\n' "$lanhost" >/etc/zv-leak-resolv.conf
rm -f /etc/resolv.conf /etc/resolv.conf.zorvik-orig
ln -s zv-leak-resolv.conf /etc/resolv.conf
orig_link="zv-leak-resolv.conf"

# ---- counters on the user's physical interface, by destination
inu nft -f - <<EOF
table inet zvleak {
  set out4 { type ipv4_addr; size 65535; flags dynamic; counter; }
  set out6 { type ipv6_addr; size 65535; flags dynamic; counter; }
  set dns4 { type ipv4_addr; size 65535; flags dynamic; counter; }
  set dns6 { type ipv6_addr; size 65535; flags dynamic; counter; }
  chain post {
    type filter hook postrouting priority 0; policy accept;
    oifname != "$vu" return
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, mld-listener-report, mld2-listener-report } return
    meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 add @dns4 { ip daddr }
    meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 add @dns6 { ip6 daddr }
    meta nfproto ipv4 add @out4 { ip daddr }
    meta nfproto ipv6 add @out6 { ip6 daddr }
  }
}
EOF
reset_counts() { for s in out4 out6 dns4 dns6; do inu nft flush set inet zvleak $s; done; }
# Prints "address packets" for every destination seen since the last reset
# (counts dns: of DNS queries only).
counts() {
  inu nft -j list table inet zvleak | python3 -c '
import json, sys
dns = sys.argv[1] == "dns"
for o in json.load(sys.stdin)["nftables"]:
    s = o.get("set")
    if not s or s["name"].startswith("dns") != dns: continue
    for e in s.get("elem", []):
        e = e["elem"]
        print(e["val"], e["counter"]["packets"])' "${1:-out}"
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
  seen="$(counts dns)"
  [[ -z "$seen" ]] || fail "$phase: DNS queries left outside the tunnel: $(tr '\n' ' ' <<<"$seen")"
}
# (Captured before grep: with pipefail, grep -q closing the pipe early would
# fail the pipeline through the writer's broken pipe.)
seen_to() { local c; c="$(counts)"; grep -q "^$1 " <<<"$c"; }

# ---- the internet's programs
mkdir -p "$work/www" "$work/data" "$work/state"
head -c 500000 /dev/urandom >"$work/www/blob"
for a in $target $dnr $listed $lanhost; do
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
# The LAN's resolver knows the name too: a lookup that leaked to it would succeed.
ip netns exec "$i" "$bin/zorvik-dnsserver" -listen "$lanhost:53" -a leak.test=$target >"$work/landns.log" 2>&1 &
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
    grep -q "listening" "$work/dns.log" && grep -q "listening" "$work/landns.log" && break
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
resolv_points_at() {  # ADDRESS: waits (bounded) until resolv.conf names only that server
  local c
  for _ in $(seq 1 300); do
    c="$(cat /etc/resolv.conf 2>/dev/null || true)"
    [[ "$c" == *"nameserver $1"* && "$(grep -c '^nameserver' /etc/resolv.conf)" == 1 ]] && return 0
    sleep 0.05
  done
  return 1
}
table_there() { inu nft list tables | grep -q zorvik_block; }
udp_roundtrip='import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(5); s.connect((sys.argv[1],9999))
s.send(b"leak-check"); sys.exit(0 if s.recv(100)==b"leak-check" else 1)'
# Names through the system resolver (glibc reads the rewritten resolv.conf).
lookup='import socket,sys
fam={"A":socket.AF_INET,"AAAA":socket.AF_INET6}[sys.argv[2]]
try: print(" ".join(sorted({a[4][0] for a in socket.getaddrinfo(sys.argv[1],80,fam,socket.SOCK_STREAM)})))
except socket.gaierror as e: print("error", e.args[0])'
udp6='import socket,sys
s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM); s.settimeout(8); s.connect((sys.argv[1],9999))
try:
    s.send(b"x"); s.recv(10); print("answered")
except socket.timeout: print("timeout")
except OSError as e: print("refused", e.errno)'
problems=""
problem() { problems+="$*; "; }

# What the switch adds, in any state but disconnected: a program bound to the
# physical interface, which no route can steer, gets out only with it off,
# and the LAN host answers unless the switch blocks it. The bound program's
# packets go to the target, so they are judged here, not by check_no_leak.
switch_probes() {  # PHASE
  local rc=0
  inu curl -s --interface "$vu" --max-time 3 -o /dev/null "http://$target:8080/blob" || rc=$?
  if [[ "$block" == 1 ]]; then
    [[ $rc != 0 ]] && ! seen_to "$target" || problem "$1: a program bound to the uplink got out"
  else
    [[ $rc == 0 ]] || problem "$1: a program bound to the uplink did not get out without the switch (curl $rc)"
  fi
  rc=0
  inu curl -s --max-time 3 -o /dev/null "http://$lanhost:8080/blob" || rc=$?
  if [[ "$lan_open" == 1 ]]; then
    [[ $rc == 0 ]] || problem "$1: the LAN host is unreachable (curl $rc)"
  else
    [[ $rc != 0 ]] || problem "$1: the LAN host answered with the LAN blocked"
  fi
  reset_target_count
}
# The bound program's packets to the target must not read as a leak later.
reset_target_count() { inu nft delete element inet zvleak out4 "{ $target }" 2>/dev/null || true; }

run_mode() {  # off | on-lan | on-nolan
  local mode="$1" flags="" r got rc
  case "$mode" in
    off) block=0 lan_open=1 ;;
    on-lan) block=1 lan_open=1; flags=',"blockSwitch":true,"allowLan":true' ;;
    on-nolan) block=1 lan_open=0; flags=',"blockSwitch":true,"allowLan":false' ;;
    *) fail "unknown mode $mode" ;;
  esac
  echo "==== block switch $mode"
  allowed=" $r1 $r2 $dnr $listed "
  [[ "$lan_open" == 1 ]] && allowed+="$lanhost "
  local body="{\"servers\":[\"$r1:7443\",\"$r2:7443\"],\"token\":\"$token\",\"donotRoute\":[\"$dnr\"],
    \"settings\":{\"enableSmartRoute\":true,\"dns\":\"\",\"disableTUN\":false,\"socks5Proxy\":\"\"},\"is_debug\":true$flags}"

  # ---- connecting: the relays' port drops every packet, so no session comes up
  ini nft -f - <<<'table inet zvhold { chain hold { type filter hook input priority 0; tcp dport 7443 drop; }; }'
  reset_counts
  r="$(inu curl -sS --max-time 20 -H 'Content-Type: application/json' --data-binary "$body" http://127.0.0.1:5413/start)"
  [[ "$r" =~ \"pid\":([0-9]+) ]] || fail "$mode: start: $r"
  core="${BASH_REMATCH[1]}"
  resolv_points_at 192.168.133.1 || fail "$mode: while connecting, resolv.conf does not name the adapter: $(cat /etc/resolv.conf)"
  [[ "$block" == 1 ]] && ! table_there && fail "$mode: no block table while connecting"
  [[ "$block" == 0 ]] && table_there && fail "$mode: a block table with the switch off"
  problems=""
  # A lookup made now is answered once a session is up (the resolver asks
  # again every 2 s, as resolvers do; the core holds each try meanwhile).
  inu env RES_OPTIONS="timeout:2 attempts:12" timeout 30 python3 -c "$lookup" leak.test A >"$work/held.out" 2>&1 &
  local held=$!
  inu curl -s --max-time 2 -o /dev/null "http://$target:8080/blob" && problem "connecting: TCP got through with no session"
  switch_probes connecting
  check_no_leak "$mode: connecting"
  [[ -z "$problems" ]] || fail "$mode: connecting: $problems"
  ini nft delete table inet zvhold
  # (The core's status reads "connected" from its start, sessions or not:
  # traffic through the tunnel is what tells that a session is up.)
  local up=""
  for _ in $(seq 1 60); do
    inu curl -s --max-time 2 -o /dev/null "http://$target:8080/blob" && { up=1; break; }
    sleep 0.25
  done
  [[ -n "$up" ]] || fail "$mode: no session once the relays were reachable: $(status)"
  wait "$held" || true
  [[ "$(cat "$work/held.out")" == "$target" ]] || fail "$mode: the lookup made while connecting gave: $(cat "$work/held.out")"

  resolv_points_at "$tdns" || fail "$mode: resolv.conf not pointed at the tunnel's DNS: $(cat /etc/resolv.conf)"
  [[ -L /etc/resolv.conf.zorvik-orig && "$(readlink /etc/resolv.conf.zorvik-orig)" == "$orig_link" ]] ||
    fail "$mode: the original link was not kept beside it"
  grep -q "^search corp.test" /etc/resolv.conf || fail "$mode: search domain lost: $(cat /etc/resolv.conf)"
  local routes6 routes links
  routes6="$(ip -n "$u" -6 route)"
  [[ "$routes6" == *"::/1 dev wintun"* && "$routes6" == *"8000::/1 dev wintun"* ]] || fail "$mode: IPv6 routes: $routes6"

  # ---- faults injected on purpose (see the top)
  case "$inject" in
    v6-routes) ip -n "$u" -6 route del ::/1; ip -n "$u" -6 route del 8000::/1 ;;
    direct-route) ip -n "$u" route replace "$target/32" via 192.0.2.2 ;;
    resolv-conf) ln -sfn "$orig_link" /etc/resolv.conf ;;
    "") ;;
    *) fail "unknown ZV_LEAK_INJECT $inject" ;;
  esac

  # ---- connected
  reset_counts
  # Every kind of traffic runs before anything is judged, so that a leak shows
  # as the counters that prove it rather than as a failed transfer.
  problems=""
  inu curl -sS --max-time 20 -o "$work/got" "http://$target:8080/blob" || problem "TCP through the tunnel"
  cmp -s "$work/got" "$work/www/blob" || problem "TCP bytes differ"
  inu python3 -c "$udp_roundtrip" "$target" || problem "UDP through the tunnel"
  got="$(inu timeout 20 python3 -c "$lookup" leak.test A)" || true
  [[ "$got" == "$target" ]] || problem "A lookup of leak.test through the tunnel gave: $got"
  inu timeout 20 python3 -c "$lookup" leak.test AAAA >/dev/null || true  # the answer does not matter: where it went does
  # IPv6 cannot be carried: refused at once (connection error, not a time-out),
  # for TCP, connected UDP and ping alike.
  rc=0; inu curl -sS -6 --max-time 10 -o /dev/null "http://[$v6]:8080/blob" 2>"$work/curl6.err" || rc=$?
  [[ $rc == 7 ]] || problem "IPv6 TCP: curl exit $rc (7 = refused at once, 28 = hung, 0 = went around): $(cat "$work/curl6.err")"
  got="$(inu python3 -c "$udp6" "$v6")"
  [[ "$got" == refused* ]] || problem "IPv6 UDP: $got"
  inu ping -6 -c 1 -W 3 "$v6" >"$work/ping6.out" 2>&1 && problem "IPv6 ping answered: $(cat "$work/ping6.out")"
  # What may go directly does, and is seen by the counters.
  inu curl -sS --max-time 20 -o /dev/null "http://$listed:8080/blob" || problem "listed-direct destination"
  inu curl -sS --max-time 20 -o /dev/null "http://$dnr:8080/blob" || problem "do-not-route address"
  check_no_leak "$mode: connected"
  [[ -z "$problems" ]] || fail "$mode: connected: $problems"
  if seen_to "$r1"; then active=1 next=$r2; elif seen_to "$r2"; then active=2 next=$r1; else
    fail "$mode: no packets to a relay: the counters do not see the traffic"
  fi
  seen_to "$listed" && seen_to "$dnr" || fail "$mode: direct destinations not counted"
  switch_probes connected
  [[ -z "$problems" ]] || fail "$mode: connected: $problems"

  # ---- server change under traffic
  reset_counts
  local traffic='for n in $(seq 1 20); do
    curl -s --max-time 2 -o /dev/null "http://$0:8080/blob"
    timeout 2 getent ahostsv4 leak.test >/dev/null
    sleep 0.1
  done'
  ip netns exec "$u" bash -c "$traffic" "$target" &
  local loop=$!
  pids+=($loop)
  sleep 0.5
  local changes_before
  changes_before="$(grep -c "changing server\|retry after" "$work/service.log" || true)"
  kill -KILL "${relaypid[$active]}"
  for _ in $(seq 1 200); do
    [[ "$(grep -c "changing server\|retry after" "$work/service.log" || true)" -gt "$changes_before" ]] && break
    sleep 0.05
  done
  [[ "$(grep -c "changing server\|retry after" "$work/service.log" || true)" -gt "$changes_before" ]] ||
    fail "$mode: the pool did not notice the relay's end"
  local ok=""
  for _ in $(seq 1 40); do
    inu curl -sS --max-time 5 -o "$work/got2" "http://$target:8080/blob" 2>/dev/null && { ok=1; break; }
    sleep 0.25
  done
  [[ -n "$ok" ]] && cmp -s "$work/got2" "$work/www/blob" || fail "$mode: no traffic through the next server"
  wait "$loop" || true
  check_no_leak "$mode: server change"
  seen_to "$next" || fail "$mode: the next server was not used"
  problems=""
  switch_probes "server change"
  [[ -z "$problems" ]] || fail "$mode: server change: $problems"
  # The killed relay comes back for the next round.
  start_relay "$active" "$([[ $active == 1 ]] && echo $r1 || echo $r2)"
  for _ in $(seq 1 200); do grep -q "relay listening" "$work/relay$active.log" && break; sleep 0.05; done

  # ---- the core is killed
  # The service puts the kill switch where the adapter was (unreachable halves
  # for IPv4 and IPv6), keeps the do-not-route host routes (the app reconnects
  # through them), keeps the block table when the switch is on, and leaves the
  # resolver configuration naming the tunnel's DNS, so names fail at once
  # instead of going to the uplink's resolver. Nothing but the allowed
  # destinations may leave while it holds; stop lifts it and puts the original
  # resolver configuration back.
  kill -KILL "$core"
  for _ in $(seq 1 200); do
    links="$(ip -n "$u" link 2>/dev/null)"; [[ "$links" != *wintun* ]] && break; sleep 0.05
  done
  [[ "$links" == *wintun* ]] && fail "$mode: adapter left after SIGKILL"
  for _ in $(seq 1 100); do [[ "$(ip -n "$u" -6 route)" == *"unreachable 8000::/1"* ]] && break; sleep 0.05; done
  routes="$(ip -n "$u" route)"; routes6="$(ip -n "$u" -6 route)"
  [[ "$routes" == *192.168.133.1* ]] && fail "$mode: adapter routes left: $routes"
  [[ "$routes" == *"unreachable 0.0.0.0/1"* && "$routes" == *"unreachable 128.0.0.0/1"* && "$routes" == *"$dnr"* ]] ||
    fail "$mode: no kill switch for IPv4 after SIGKILL: $routes"
  [[ "$routes6" == *"unreachable ::/1"* && "$routes6" == *"unreachable 8000::/1"* ]] || fail "$mode: no kill switch for IPv6: $routes6"
  resolv_points_at "$tdns" || fail "$mode: resolv.conf after the kill: $(cat /etc/resolv.conf)"
  [[ "$block" == 1 ]] && ! table_there && fail "$mode: the block table went with the core"
  reset_counts
  problems=""
  inu curl -s --max-time 3 -o /dev/null "http://$target:8080/blob" && problem "TCP to the target went out"
  inu curl -s --max-time 3 -o /dev/null "http://$listed:8080/blob" && problem "the listed-direct destination answered"
  inu python3 -c "$udp_roundtrip" "$target" 2>/dev/null && problem "UDP to the target went out"
  got="$(inu timeout 10 python3 -c "$lookup" leak.test A)" || true
  [[ "$got" == error* ]] || problem "a name was resolved: $got"
  inu curl -s -6 --max-time 3 -o /dev/null "http://[$v6]:8080/blob" && problem "IPv6 went out"
  inu curl -sS --max-time 10 -o /dev/null "http://$dnr:8080/blob" || problem "the do-not-route address is unreachable (the app could not reconnect)"
  check_no_leak "$mode: after the core was killed"
  switch_probes "core killed"
  [[ -z "$problems" ]] || fail "$mode: after the core was killed: $problems"

  # ---- disconnected: stop lifts everything, nothing is blocked
  r="$(inu curl -sS --max-time 20 -X POST http://127.0.0.1:5413/stop)"
  [[ "$r" == *stopped* ]] || fail "$mode: stop: $r"
  core=""
  r="$(ip -n "$u" route)$(ip -n "$u" -6 route)"
  [[ "$r" == *unreachable* || "$r" == *"$dnr"* ]] && fail "$mode: stop left routes: $r"
  table_there && fail "$mode: stop left the block table"
  [[ -L /etc/resolv.conf && "$(readlink /etc/resolv.conf)" == "$orig_link" ]] ||
    fail "$mode: resolv.conf not restored by stop: $(ls -l /etc/resolv.conf)"
  [[ -e /etc/resolv.conf.zorvik-orig || -L /etc/resolv.conf.zorvik-orig ]] && fail "$mode: backup left behind"
  problems=""
  inu curl -s --max-time 5 -o /dev/null "http://$target:8080/blob" || problem "the target is unreachable"
  inu curl -s --interface "$vu" --max-time 5 -o /dev/null "http://$target:8080/blob" || problem "a program bound to the uplink is blocked"
  inu curl -s --max-time 5 -o /dev/null "http://$lanhost:8080/blob" || problem "the LAN host is unreachable"
  got="$(inu timeout 10 python3 -c "$lookup" leak.test A)" || true
  [[ "$got" == "$target" ]] || problem "the original resolver does not answer: $got"
  [[ -z "$problems" ]] || fail "$mode: disconnected: $problems"
}

for m in ${ZV_LEAK_MODES:-off on-lan on-nolan}; do run_mode "$m"; done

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

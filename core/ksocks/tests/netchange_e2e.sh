#!/usr/bin/env bash
# The tunnel follows the network under it, without a restart of the core. A
# "user" namespace has two uplinks (veth pairs A 10.51.1.0/24 and B
# 10.51.2.0/24) to an "internet" namespace holding the relay (198.18.9.9) and a
# web server (198.18.7.7). The core runs in TUN mode in "user": its adapter
# carries 0.0.0.0/1 and 128.0.0.0/1, so only the gateway dialer keeps the
# sessions on a physical uplink. The way out then changes three times:
#   1. the default route moves from the current uplink to the other, and the
#      old uplink's link goes down;
#   2. the current uplink's address changes (old one deleted, a new one on
#      another subnet added, the default route added again);
#   3. the current uplink goes down, then up again (route added again).
# After each the pool reports the change (status 6, or its "network changed"
# line when 6 lasted less than one poll), the control port reads 2 again, the
# relay holds a session from the new address, and a fetch through the adapter
# works. The time from the change to status 2 is printed.
# ZV_NETCHANGE_CASES="1 2 3" picks the cases (each works from the uplink in use).
set -euo pipefail
. "$(cd "$(dirname "$0")/../../.." && pwd)/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
cases="${ZV_NETCHANGE_CASES:-1 2 3}"
u="zvncU-$$"; i="zvncI-$$"
work="$(mktemp -d /tmp/zv-netchange.XXXXXX)"
pids=()
cleanup() {
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$u" "$i"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- status"; cat "$work/status.log" || true
  echo "--- routes"; ip -n "$u" route || true
  echo "--- curl"; cat "$work/curl.err" || true
  echo "--- relay log"; tail -n 20 "$work/relay.log" || true
  echo "--- core log"; tail -n 60 "$work/core.log" || true
  exit 1
}
now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

ip netns add "$u"; ip netns add "$i"
ip -n "$u" link set lo up; ip -n "$i" link set lo up
# Uplink X: user side uX$$ (10.51.N.2), internet side iX$$ (10.51.N.1); the
# internet side also answers on 10.51.N+2.1 for the address change of case 2.
declare -A dev net alt addr gw
dev[A]="uA$$"; net[A]=1; alt[A]=3
dev[B]="uB$$"; net[B]=2; alt[B]=4
for x in A B; do
  ip link add "${dev[$x]}" type veth peer name "i$x$$"
  ip link set "${dev[$x]}" netns "$u"; ip link set "i$x$$" netns "$i"
  ip -n "$i" addr add "10.51.${net[$x]}.1/24" dev "i$x$$"
  ip -n "$i" addr add "10.51.${alt[$x]}.1/24" dev "i$x$$"
  ip -n "$i" link set "i$x$$" up
  addr[$x]="10.51.${net[$x]}.2"; gw[$x]="10.51.${net[$x]}.1"
  ip -n "$u" addr add "${addr[$x]}/24" dev "${dev[$x]}"
  ip -n "$u" link set "${dev[$x]}" up
done
ip -n "$u" route add default via "${gw[A]}" dev "${dev[A]}"
ip -n "$i" addr add 198.18.9.9/32 dev lo
ip -n "$i" addr add 198.18.7.7/32 dev lo

mkdir -p "$work/www" "$work/home"
head -c 200000 /dev/urandom >"$work/www/small"
(cd "$work/www" && exec ip netns exec "$i" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
ip netns exec "$i" "$bin/zorvik-relay" -listen 198.18.9.9:7443 -allow 198.18.0.0/15 -threads 2 -keepalive_ms 500 \
  2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "relay listening" "$work/relay.log" && break; sleep 0.1; done
grep -q "relay listening" "$work/relay.log" || fail "relay did not start"
for _ in $(seq 1 100); do ip netns exec "$i" curl -s -o /dev/null http://198.18.7.7:8080/small && break; sleep 0.1; done

# Timers: keep-alive NOP 500 ms, session set-up 2000 ms, flow wait 6000 ms; the
# keep-alive time-out is long (20 s), so a session that dies with its uplink is
# never found dead by the keep-alive within the bounds below: only the core's
# watch on the network can notice it in time.
ZV_TEST_TIMERS="500,20000,2000,6000" HOME="$work/home" ip netns exec "$u" "$bin/zorviktun" cmd -tun \
  -servers 198.18.9.9:7443 -token e2e -verbose 2>"$work/core.log" &
core=$!
pids+=($core)

# Every status change seen on the control port, with its time.
poll='import json,socket,time
last=None; end=time.time()+120
while time.time()<end:
    try:
        s=socket.create_connection(("127.0.0.1",5433),timeout=1); s.sendall(b"{\"cmd\":\"status\"}\n")
        d=b""
        while not d.endswith(b"}") and len(d)<65536:
            x=s.recv(512)
            if not x: break
            d+=x
        s.close(); st=json.loads(d.split(b"\n")[0])["status"]
    except Exception: st=None
    if st!=last and st is not None:
        print("%.3f %d" % (time.time(), st), flush=True); last=st
    time.sleep(0.05)'
ip netns exec "$u" python3 -c "$poll" >"$work/status.log" 2>&1 &
pids+=($!)

# fetch OUT: one download through the adapter (the half routes take it into the tunnel).
fetch() {
  ip netns exec "$u" curl -sS --max-time 10 -o "$1" http://198.18.7.7:8080/small 2>>"$work/curl.err" &&
    cmp -s "$1" "$work/www/small"
}
# The client addresses the relay holds established sessions from.
sessions_from() {
  local out; out="$(ip netns exec "$i" ss -Htn state established '( sport = :7443 )')"
  awk '{ split($NF, p, ":"); print p[1] }' <<<"$out" | sort -u | tr '\n' ' '
}
changes() { grep -c "network changed" "$work/core.log" || true; }
made_from() { grep -c "new kelvra session created $1:" "$work/core.log" || true; }
made() { grep -c "new kelvra session created" "$work/core.log" || true; }
last_status() { tail -n 1 "$work/status.log" | awk '{ print $2 }'; }

# check NAME T_EVENT N0 NEWADDR M0: the core noticed the change (its "network
# changed" line, status 6), made a new session from NEWADDR (M0 made from it
# before), the control port reads 2, the relay holds the new session, and a
# fetch through the adapter works. Prints the time from the change to the new
# session (the pool reports 2 right after making it).
check() {
  local name="$1" t_ev="$2" n0="$3" want="$4" m0="$5" t2="" end=$((SECONDS + 20))
  while ((SECONDS < end)); do
    (( $(made_from "$want") > m0 )) && { t2="$(now)"; break; }
    sleep 0.02
  done
  [[ -n "$t2" ]] || fail "$name: no new session from $want"
  # The pool's own retry may win the race with the watcher's quiet period
  # (the old dialer works again once a link is back): the line may follow.
  for _ in $(seq 1 100); do (( $(changes) > n0 )) && break; sleep 0.05; done
  (( $(changes) > n0 )) || fail "$name: the core did not report a network change"
  for _ in $(seq 1 100); do [[ "$(last_status)" == 2 ]] && break; sleep 0.05; done
  [[ "$(last_status)" == 2 ]] || fail "$name: the control port does not read 2"
  local t6; t6="$(awk -v a="$t_ev" '$2 == 6 && $1 > a { print $1; exit }' "$work/status.log")"
  for _ in $(seq 1 50); do [[ "$(sessions_from)" == *"$want "* ]] && break; sleep 0.1; done
  [[ "$(sessions_from)" == *"$want "* ]] || fail "$name: the relay holds no session from $want: $(sessions_from)"
  kill -0 "$core" 2>/dev/null || fail "$name: the core is gone"
  fetch "$work/got-$name" || fail "$name: fetch through the adapter after the change"
  echo "$name: change->new session (status 2) $(since "$t_ev" "$t2") s${t6:+ (6 seen on the control port)}"
}

for _ in $(seq 1 150); do grep -q "new kelvra session created" "$work/core.log" && break; sleep 0.1; done
grep -q "new kelvra session created" "$work/core.log" || fail "no session"
for _ in $(seq 1 100); do routes="$(ip -n "$u" route)"; [[ "$routes" == *"128.0.0.0/1 via 192.168.133.1"* ]] && break; sleep 0.1; done
[[ "$routes" == *"0.0.0.0/1 via 192.168.133.1"* ]] || fail "the adapter's half routes are missing"
fetch "$work/first" || fail "first fetch through the adapter"
for _ in $(seq 1 100); do [[ "$(last_status)" == 2 ]] && break; sleep 0.1; done
[[ "$(last_status)" == 2 ]] || fail "the control port does not read 2"
cur=A
[[ "$(sessions_from)" == *"${addr[A]} "* ]] || fail "first session not from uplink A: $(sessions_from)"

for c in $cases; do
  n0="$(changes)"
  case "$c" in
    1)
      other=B; [[ "$cur" == B ]] && other=A
      m0="$(made_from "${addr[$other]}")"; t_ev="$(now)"
      ip -n "$u" route replace default via "${gw[$other]}" dev "${dev[$other]}"
      ip -n "$u" link set "${dev[$cur]}" down
      check "route moved $cur->$other" "$t_ev" "$n0" "${addr[$other]}" "$m0"
      cur="$other"
      ;;
    2)
      new="10.51.${alt[$cur]}.2"
      t_ev="$(now)"
      ip -n "$u" addr del "${addr[$cur]}/24" dev "${dev[$cur]}"
      ip -n "$u" addr add "$new/24" dev "${dev[$cur]}"
      ip -n "$u" route replace default via "10.51.${alt[$cur]}.1" dev "${dev[$cur]}"
      addr[$cur]="$new"; gw[$cur]="10.51.${alt[$cur]}.1"
      check "address changed on $cur" "$t_ev" "$n0" "$new" 0
      ;;
    3)
      t_down="$(now)"
      ip -n "$u" link set "${dev[$cur]}" down
      # No way out now: the session goes and the status says so, long before
      # the keep-alive could have given up on it.
      end=$((SECONDS + 10))
      while ((SECONDS < end)); do [[ "$(last_status)" == 6 ]] && break; sleep 0.05; done
      [[ "$(last_status)" == 6 ]] || fail "link down: status is $(last_status), not 6"
      echo "link $cur down: ->6 $(since "$t_down" "$(now)") s"
      sleep 1.5
      [[ "$(last_status)" == 6 ]] || fail "link down: status $(last_status) without any way out"
      n0="$(changes)"; m0="$(made_from "${addr[$cur]}")"; t_ev="$(now)"
      ip -n "$u" link set "${dev[$cur]}" up
      ip -n "$u" route replace default via "${gw[$cur]}" dev "${dev[$cur]}"
      check "link $cur down and up" "$t_ev" "$n0" "${addr[$cur]}" "$m0"
      ;;
    *) fail "unknown case $c" ;;
  esac
done

echo "sessions made: $(made)"
kill -INT "$core"
for _ in $(seq 1 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
kill -0 "$core" 2>/dev/null && fail "core did not stop"
grep -q "Server all routine exit" "$work/core.log" || fail "no orderly stop"
echo "control-port status changes (time, status):"; cat "$work/status.log"
echo "PASS: the tunnel follows route, address and link changes"

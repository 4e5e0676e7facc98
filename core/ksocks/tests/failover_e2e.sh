#!/usr/bin/env bash
# A tunnel that holds: the core (SOCKS5 front, two relays) in a client
# namespace, the relays and a web server in a server namespace. Each way a
# session can die is tried in turn and must be noticed and replaced:
#   1. relay A stopped (SIGSTOP): nothing arrives; noticed by the keep-alive
#      time-out, the pool reports 6, opens a session to relay B, reports 2;
#   2. relay B's packets dropped (its replies blackholed): the same, back to A;
#   3. relay A killed in the middle of a download: the download ends (no hang),
#      the pool moves to B at once;
#   4. relay B killed while A is down: a server refusing TCP is skipped after the
#      retry delay; a flow started meanwhile waits and succeeds once A is back.
# In every case flows started after the change was reported succeed, the flows
# that were on the dead session end, and the times are printed.
# Timers are shortened for the test (ZV_TEST_TIMERS): keep-alive NOP 500 ms,
# time-out 3000 ms, session set-up 2000 ms, flow wait 6000 ms; the relays send
# their NOPs every 500 ms too.
set -euo pipefail
. "$(cd "$(dirname "$0")/../../.." && pwd)/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
a="zvfoA-$$"; b="zvfoB-$$"
work="$(mktemp -d /tmp/zv-failover.XXXXXX)"
pids=()
cleanup() {
  # A relay may still be stopped by the test: it must run to take its signal.
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- status"; cat "$work/status.log" || true
  echo "--- core log"; tail -n 80 "$work/core.log" || true
  exit 1
}
now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
KA_TIMEOUT=3.0

zv_veth_pair "$a" "$b" "fa$$" "fb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$b" addr add 192.0.2.3/24 dev "fb$$"
ip -n "$a" route add default via 192.0.2.2
ip -n "$b" addr add 198.18.7.7/32 dev lo

mkdir -p "$work/www" "$work/home"
head -c 200000 /dev/urandom >"$work/www/small"
head -c 50000000 /dev/zero >"$work/www/big"
(cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
# A server that holds every connection silently, for flows that sit idle on a session.
hold='import socket,threading
l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); l.bind(("198.18.7.7",9000)); l.listen(16)
l.settimeout(200)
conns=[]
while True:
    c,_=l.accept(); conns.append(c)'
ip netns exec "$b" timeout 200 python3 -c "$hold" >/dev/null 2>&1 &
pids+=($!)

declare -A relay
start_relay() {  # start_relay A|B
  local ip; [[ "$1" == A ]] && ip=192.0.2.2 || ip=192.0.2.3
  : >"$work/relay$1.log"
  ip netns exec "$b" "$bin/zorvik-relay" -listen "$ip:7443" -allow 198.18.0.0/15 -threads 2 -keepalive_ms 500 2>"$work/relay$1.log" &
  relay[$1]=$!
  pids+=($!)
  for _ in $(seq 1 100); do grep -q "relay listening" "$work/relay$1.log" && return 0; sleep 0.1; done
  fail "relay $1 did not start"
}
start_relay A
start_relay B

ZV_TEST_TIMERS="500,3000,2000,6000" HOME="$work/home" ip netns exec "$a" "$bin/zorviktun" cmd \
  -socks5 127.0.0.1:1080 -servers 192.0.2.2:7443,192.0.2.3:7443 -token e2e -verbose 2>"$work/core.log" &
core=$!
pids+=($core)

# Every status change seen on the control port, with its time.
poll='import json,socket,sys,time
last=None; end=time.time()+170
while time.time()<end:
    try:
        s=socket.create_connection(("127.0.0.1",5433),timeout=1); s.sendall(b"{\"cmd\":\"status\"}\n")
        d=b""
        while not d.endswith(b"}"):
            x=s.recv(512)
            if not x: break
            d+=x
        s.close(); st=json.loads(d.split(b"\n")[0])["status"]
    except Exception: st=None
    if st!=last and st is not None:
        print("%.3f %d" % (time.time(), st), flush=True); last=st
    time.sleep(0.05)'
ip netns exec "$a" python3 -c "$poll" >"$work/status.log" 2>&1 &
poller=$!
pids+=($poller)

fetch() {  # fetch OUT [MAXTIME]: one small download through the SOCKS5 front
  ip netns exec "$a" curl -sS --max-time "${2:-10}" --socks5 127.0.0.1:1080 -o "$1" http://198.18.7.7:8080/small 2>>"$work/curl.err" &&
    cmp -s "$1" "$work/www/small"
}
# wait_status CODE AFTER LIMIT: prints the time of the first change to CODE after AFTER.
wait_status() {
  local t end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    t="$(awk -v c="$1" -v a="$2" '$2 == c && $1 > a { print $1; exit }' "$work/status.log")"
    [[ -n "$t" ]] && { echo "$t"; return 0; }
    sleep 0.05
  done
  return 1
}
status_now() {
  ip netns exec "$a" python3 -c 'import json,socket
s=socket.create_connection(("127.0.0.1",5433),timeout=2); s.sendall(b"{\"cmd\":\"status\"}\n")
print(json.loads(s.recv(512).split(b"\n")[0])["status"])'
}
changes() { grep -c "changing server" "$work/core.log" || true; }
# wait_change AFTER LIMIT N0: prints when the change of server was reported after
# AFTER: status 6 on the control port, or the pool's "changing server" line (the
# change to a healthy server takes milliseconds, often less than one poll).
wait_change() {
  local t n0="$3" end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    t="$(awk -v a="$1" '$2 == 6 && $1 > a { print $1; exit }' "$work/status.log")"
    [[ -n "$t" ]] && { echo "$t"; return 0; }
    (( $(changes) > n0 )) && { now; return 0; }
    sleep 0.05
  done
  return 1
}
carrier() {  # which relay holds the client's established sessions
  local out; out="$(ip netns exec "$b" ss -Htn state established '( sport = :7443 )')"
  [[ "$out" == *192.0.2.2:7443* ]] && echo A
  [[ "$out" == *192.0.2.3:7443* ]] && echo B
  true
}
# Flows opened through the SOCKS5 front to the holding server; each reports how
# long after its start it ended.
idle_flow='import socket,struct,sys,time
s=socket.create_connection(("127.0.0.1",1080),timeout=10)
s.sendall(b"\x05\x01\x00"); s.recv(2)
s.sendall(b"\x05\x01\x00\x01"+socket.inet_aton("198.18.7.7")+struct.pack(">H",9000))
r=s.recv(10)
if len(r)<2 or r[1]!=0: print("refused"); sys.exit(1)
print("open", flush=True); t=time.time(); s.settimeout(60)
try: x=s.recv(1)
except Exception as e: x=e
print("ended after %.1f: %r" % (time.time()-t, x), flush=True)'
start_idle() {  # start_idle NAME
  ip netns exec "$a" python3 -c "$idle_flow" >"$work/idle-$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q open "$work/idle-$1.log" && return 0; sleep 0.05; done
  fail "idle flow $1 did not open: $(cat "$work/idle-$1.log")"
}
check_idle_ended() {  # check_idle_ended NAME: the flow on the dead session has ended
  for _ in $(seq 1 100); do grep -q "ended after" "$work/idle-$1.log" && return 0; sleep 0.1; done
  fail "flow $1 on the dead session still open: $(cat "$work/idle-$1.log")"
}
# Fetches started one after the other from now on, each logged with its start
# time and outcome, until the file $work/stop-$1 appears (bounded anyway).
fetch_loop() {  # fetch_loop NAME
  local i=0
  while [[ ! -e "$work/stop-$1" ]] && ((i < 200)); do
    local t0; t0="$(now)"
    if fetch "$work/got-$1-$i" 15; then echo "$t0 ok $(now)"; else echo "$t0 fail $(now)"; fi
    i=$((i + 1)); sleep 0.1
  done >"$work/fetch-$1.log"
}
# report NAME T_EVENT T6: checks the change and prints its figures.
report() {
  local name="$1" t_ev="$2" t6="$3" t2
  # Back to 2: the control port's next change after 6, or (when 6 lasted less
  # than one poll) 2 right now.
  local seen6; seen6="$(awk -v a="$t_ev" '$2 == 6 && $1 > a { print $1; exit }' "$work/status.log")"
  if [[ -n "$seen6" ]]; then
    t2="$(wait_status 2 "$seen6" 20)" || fail "$name: status never returned to 2"
  else
    for _ in $(seq 1 100); do [[ "$(status_now)" == 2 ]] && break; sleep 0.1; done
    [[ "$(status_now)" == 2 ]] || fail "$name: status never returned to 2"
    t2="$(now)"
  fi
  # Every fetch started once the change was reported must succeed.
  for _ in $(seq 1 200); do
    awk -v t="$t6" '$1 >= t { n++ } END { exit !(n >= 2) }' "$work/fetch-$name.log" 2>/dev/null && break
    sleep 0.1
  done
  touch "$work/stop-$name"; wait "$floop" 2>/dev/null || true
  local bad; bad="$(awk -v t="$t6" '$1 >= t && $2 == "fail"' "$work/fetch-$name.log")"
  [[ -z "$bad" ]] || fail "$name: a flow started after status 6 failed: $bad"
  local first; first="$(awk -v t="$t_ev" '$2 == "ok" && $1 >= t { print $3; exit }' "$work/fetch-$name.log")"
  [[ -n "$first" ]] || fail "$name: no fetch succeeded after the event"
  echo "$name: event->6 $(since "$t_ev" "$t6") s, event->2 $(since "$t_ev" "$t2") s, event->first new flow ok $(since "$t_ev" "$first") s"
}

for _ in $(seq 1 150); do grep -q "new kelvra session created" "$work/core.log" && break; sleep 0.1; done
grep -q "new kelvra session created" "$work/core.log" || fail "no session"
wait_status 2 0 10 >/dev/null || fail "never connected"
fetch "$work/first" || fail "first fetch"
[[ "$(carrier)" == A ]] || fail "first session not on relay A (round robin starts at the first server): $(carrier)"

# 1. Relay A stopped.
start_idle freeze
fetch_loop freeze & floop=$!; pids+=($floop)
n0="$(changes)"; t_ev="$(now)"; kill -STOP "${relay[A]}"
t6="$(wait_change "$t_ev" 15 "$n0")" || fail "freeze: status 6 never reported"
# Noticed within the keep-alive time-out after the last frame (plus scheduling).
python3 -c "import sys; sys.exit(0 if float(sys.argv[2])-float(sys.argv[1]) <= $KA_TIMEOUT + 1.5 else 1)" "$t_ev" "$t6" ||
  fail "freeze noticed only after $(since "$t_ev" "$t6") s"
report freeze "$t_ev" "$t6"
check_idle_ended freeze
[[ "$(carrier)" == *B* ]] || fail "freeze: no session on relay B"
kill -CONT "${relay[A]}"

# 2. Relay B's packets dropped: everything it sends is blackholed.
start_idle drop
fetch_loop drop & floop=$!; pids+=($floop)
n0="$(changes)"; t_ev="$(now)"
ip -n "$b" rule add from 192.0.2.3 lookup 77 priority 77
ip -n "$b" route add blackhole default table 77
t6="$(wait_change "$t_ev" 15 "$n0")" || fail "drop: status 6 never reported"
python3 -c "import sys; sys.exit(0 if float(sys.argv[2])-float(sys.argv[1]) <= $KA_TIMEOUT + 1.5 else 1)" "$t_ev" "$t6" ||
  fail "drop noticed only after $(since "$t_ev" "$t6") s"
report drop "$t_ev" "$t6"
check_idle_ended drop
ip -n "$b" rule del priority 77
ip -n "$b" route flush table 77
for _ in $(seq 1 50); do [[ "$(carrier)" == A ]] && break; sleep 0.1; done
[[ "$(carrier)" == A ]] || fail "drop: the new session is not on relay A: $(carrier)"

# 3. Relay A killed in the middle of a download.
ip netns exec "$a" curl -sS --max-time 60 --limit-rate 8M --socks5 127.0.0.1:1080 -o /dev/null \
  http://198.18.7.7:8080/big 2>"$work/big.err" &
big=$!; pids+=($big)
sleep 1
fetch_loop kill & floop=$!; pids+=($floop)
n0="$(changes)"; t_ev="$(now)"; kill -KILL "${relay[A]}"
t6="$(wait_change "$t_ev" 10 "$n0")" || fail "kill: status 6 never reported"
report kill "$t_ev" "$t6"
# The download on the dead session ends with an error (not a hang, not success)
# once curl has read what already reached its socket: up to ~5 MB of buffers,
# which took up to 4.8 s at the 2 MB/s this test once read at.
for _ in $(seq 1 100); do kill -0 "$big" 2>/dev/null || break; sleep 0.1; done
kill -0 "$big" 2>/dev/null && fail "kill: the download on the dead session still runs"
wait "$big" && fail "kill: the cut download was reported complete"
[[ "$(carrier)" == B ]] || fail "kill: the new session is not on relay B: $(carrier)"

# 4. Relay B killed while A is down: A refuses TCP and is skipped after the
# retry delay, B likewise, until A is back. A flow started meanwhile waits.
t_ev="$(now)"; kill -KILL "${relay[B]}"
t6="$(wait_status 6 "$t_ev" 10)" || fail "both down: status 6 never reported"
t0="$(now)"
( fetch "$work/got-wait" 15 && echo ok || echo fail ) >"$work/wait.log" &
waiter=$!; pids+=($waiter)
sleep 1.5
start_relay A
wait "$waiter" || true
[[ "$(cat "$work/wait.log")" == ok ]] || fail "both down: the flow started during the change failed"
t2="$(wait_status 2 "$t6" 10)" || fail "both down: status never returned to 2"
refused="$(grep -c "NewKelvraSession.*192.0.2.[23]:7443" "$work/core.log" || true)"
((refused >= 2)) || fail "both down: refused servers were not retried"
echo "both down: event->6 $(since "$t_ev" "$t6") s, waiting flow took $(since "$t0" "$(now)") s, event->2 $(since "$t_ev" "$t2") s"

kill -INT "$core"
for _ in $(seq 1 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
kill -0 "$core" 2>/dev/null && fail "core did not stop"
echo "control-port status changes (time, status):"; cat "$work/status.log"
echo "PASS: sessions that fail are noticed and replaced"

#!/usr/bin/env bash
# The service end to end, as the app drives it: two network namespaces joined
# by a veth pair; the client namespace runs zorvik-service (which starts the
# real core), the "internet" namespace the test relay and a web server. A start
# request over HTTP must bring the adapter up with the token kept off the
# core's command line, carry a download byte for byte, and keep host routes for
# the do-not-route addresses; stop, a SIGKILLed core and a stopped service must
# each leave no route and no adapter behind (the killed core: a crash log); a
# SIGKILLed service's core is stopped when the service comes back. A core that
# dies by itself leaves the kill switch (nothing goes out around the dead
# adapter) until the next start or stop.
set -euo pipefail
# A TUN core points /etc/resolv.conf at the tunnel while it runs: all of this
# runs with a private /etc, so the machine's own is never touched.
root="$(cd "$(dirname "$0")/../.." && pwd)"
[[ -n "${ZV_PRIVATE_ETC:-}" ]] || exec "$root/scripts/private-etc" bash "$0" "$@"
. "$root/scripts/lib/netns.sh"
bin="${ZV_BIN_DIR:?}"
a="zvsvcA-$$"; b="zvsvcB-$$"
work="$(mktemp -d /tmp/zv-svc-e2e.XXXXXX)"
pids=()
svc=""
cleanup() {
  # The service first: it stops its core and takes the routes down.
  [[ -n "$svc" ]] && zv_stop TERM "$svc"
  zv_stop TERM "${pids[@]}"
  zv_netns_del "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- service log"; cat "$work/service.log" || true; echo "--- relay log"; cat "$work/relay.log" || true; exit 1; }

zv_veth_pair "$a" "$b" "sa$$" "sb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
ip -n "$b" addr add 198.18.7.7/32 dev lo

mkdir -p "$work/www"
head -c 2000000 /dev/urandom > "$work/www/blob"
(cd "$work/www" && exec ip netns exec "$b" python3 -m http.server 8080 --bind 198.18.7.7 >"$work/web.log" 2>&1) &
pids+=($!)
token="e2e-tok-$RANDOM$RANDOM"
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 -token "$token" 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 1 200); do grep -q "relay listening" "$work/relay.log" && break; sleep 0.05; done
for _ in $(seq 1 200); do ip netns exec "$b" curl -s -o /dev/null http://198.18.7.7:8080/blob && break; sleep 0.05; done

ip netns exec "$a" "$bin/zorvik-service" run --state-dir "$work/state" 2>"$work/service.log" &
svc=$!
for _ in $(seq 1 200); do grep -q "service listening" "$work/service.log" && break; sleep 0.05; done

http() {  # METHOD PATH [BODY]: prints the body, then the status on its own line
  local args=(-sS --max-time 20 -o - -w '\n%{http_code}' -X "$1")
  [[ $# -ge 3 ]] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  ip netns exec "$a" curl "${args[@]}" "http://127.0.0.1:5413$2"
}
status() {  # the core's control port, as the app reads it
  ip netns exec "$a" bash -c 'exec 3<>/dev/tcp/127.0.0.1/5433 && printf "{\"cmd\":\"status\"}" >&3 && cat <&3' 2>/dev/null || true
}
control() {  # REQUEST: one request on the core's control port
  ip netns exec "$a" timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/5433 && printf "%s" "$1" >&3 && cat <&3' _ "$1" 2>/dev/null || true
}
logs() {  # [NAME]: the crash logs as the app's log pages read them, from the service
  local r; r="$(http GET "/logs${1:+/$1}")"
  [[ "${r##*$'\n'}" == 200 ]] || { echo "HTTP ${r##*$'\n'}"; return; }
  printf '%s' "${r%$'\n'*}"
}
body="{\"servers\":[\"192.0.2.2:7443\"],\"token\":\"$token\",\"donotRoute\":[\"203.0.113.9\",\"198.51.100.20\"],
  \"settings\":{\"enableSmartRoute\":true,\"dns\":\"\",\"disableTUN\":false,\"socks5Proxy\":\"\"},\"is_debug\":true}"
start() {
  local r; r="$(http POST /start "$body")"
  [[ "${r##*$'\n'}" == 200 ]] || fail "start: $r"
  r="${r%$'\n'*}"
  [[ "$r" =~ \"pid\":([0-9]+) ]] || fail "no pid in $r"
  core="${BASH_REMATCH[1]}"
  for _ in $(seq 1 100); do [[ "$(status)" == *'"status":2'* ]] && break; sleep 0.05; done
  [[ "$(status)" == *'"status":2'* ]] || fail "core not connected: $(status)"
}
routes_gone() {
  local r
  for _ in $(seq 1 100); do
    r="$(ip -n "$a" route)"
    [[ "$r" != *203.0.113.9* && "$r" != *198.51.100.20* && "$r" != *192.168.133.1* ]] && return 0
    sleep 0.05
  done
  fail "$1: routes left: $r"
}

start
cmdline="$(tr '\0' ' ' </proc/"$core"/cmdline)"
[[ "$cmdline" == *"$token"* ]] && fail "token in the core's command line: $cmdline"
[[ "$cmdline" == *"-token_fd 3"* && "$cmdline" == *"-tun"* && "$cmdline" == *"-smart_cncidr"* ]] || fail "cmdline: $cmdline"
# The app's debug switch: debug lines, no diagnostic listener open to other users.
[[ "$cmdline" == *"-verbose -no_diag"* ]] || fail "debug without the listener: $cmdline"
ip netns exec "$a" curl -s --max-time 3 -o /dev/null http://127.0.0.1:6060/debug/pprof/ && fail "a diagnostic listener runs"
[[ "$(logs)" == "[]" ]] || fail "logs before any crash: $(logs)"
# The problem report's core lines: what a crash log would keep, while the core runs.
recent="$(logs recent)"
[[ "$recent" == *"OS Platform: linux"* ]] || fail "recent core lines: $recent"
[[ "$recent" == *"level=debug"* || "$recent" == *"$token"* ]] && fail "debug lines or the token in the recent lines"
r="$(ip -n "$a" route show 203.0.113.9/32)"; [[ "$r" == *"via 192.0.2.2 dev sa$$"* ]] || fail "host route: $r"
ip netns exec "$a" curl -sS --max-time 30 --retry 20 --retry-delay 0 --retry-all-errors -o "$work/got" \
  http://198.18.7.7:8080/blob || fail "curl through the adapter"
cmp "$work/got" "$work/www/blob" || fail "bytes differ"
web="$(cat "$work/web.log")"
[[ "$web" == *"192.0.2.1 - - "* ]] && fail "the download did not go through the tunnel"
grep -q "new conn to TCP:198.18.7.7:8080" "$work/service.log" || fail "no tunnel stream for the download"

r="$(http POST /stop)"; [[ "${r##*$'\n'}" == 200 ]] || fail "stop: $r"
[[ -e /proc/$core ]] && fail "core still running after stop"
routes_gone "after stop"
links="$(ip -n "$a" link)"; [[ "$links" == *wintun* ]] && fail "adapter left after stop"
[[ -z "$(ls -A "$work/state/crash-logs" 2>/dev/null)" ]] || fail "crash log after an ordered stop"

start
kill -KILL "$core"
# The kill switch takes the dead adapter's place: unreachable halves, the
# do-not-route host routes kept for the app's reconnect.
for _ in $(seq 1 100); do [[ "$(ip -n "$a" route)" == *"unreachable 128.0.0.0/1"* ]] && break; sleep 0.05; done
r="$(ip -n "$a" route)"
[[ "$r" == *"unreachable 0.0.0.0/1"* && "$r" == *"unreachable 128.0.0.0/1"* ]] || fail "no kill switch after SIGKILL: $r"
[[ "$r" == *203.0.113.9* && "$r" != *192.168.133.1* ]] || fail "routes after SIGKILL: $r"
[[ "$(ip -n "$a" -6 route)" == *"unreachable ::/1"* ]] || fail "no IPv6 kill switch: $(ip -n "$a" -6 route)"
ip netns exec "$a" curl -s --max-time 3 -o /dev/null http://198.18.7.7:8080/blob && fail "traffic went out after the core died"
for _ in $(seq 1 100); do [[ -n "$(ls -A "$work/state/crash-logs" 2>/dev/null)" ]] && break; sleep 0.05; done
log="$(cat "$work/state/crash-logs"/crash-*.log 2>/dev/null)" || fail "no crash log after SIGKILL"
[[ "$log" == *"killed by signal 9"* ]] || fail "crash log: $log"
[[ "$log" == *"$token"* ]] && fail "token in the crash log"
[[ "$log" == *"zv_session"* || "$log" == *"Cookie"* ]] && fail "cookie in the crash log"

# The service serves the log to the app's pages (the core's control port, open
# to every local user, does not); a second crash (SIGSEGV) is listed first.
start
first="$(basename "$work/state/crash-logs"/crash-*.log)"
[[ "$(logs)" == "[\"$first\"]" ]] || fail "logs: $(logs)"
[[ "$(logs "$first")" == "$log" ]] || fail "the served log differs from the log"
[[ "$(logs "..%2fcrash-logs%2f$first")" == "HTTP 404" ]] || fail "a path was served"
[[ -z "$(control '{"cmd":"list_log"}')" ]] || fail "the core's control port lists crash logs"
kill -SEGV "$core"
for _ in $(seq 1 100); do [[ $(ls "$work/state/crash-logs" | wc -l) -ge 2 ]] && break; sleep 0.05; done
start
list="$(logs)"
[[ "$list" =~ ^\[\"(crash-[0-9-]+\.log)\",\"$first\"\]$ ]] || fail "logs after the second crash: $list"
second="${BASH_REMATCH[1]}"
second_log="$(logs "$second")"
# A core built with sanitizers has their handler catch the signal and end it
# with their exit status (1 for ASan and UBSan, 66 for TSan).
if [[ "${ZV_SANITIZED:-0}" == 1 ]]; then
  [[ "$second_log" == *"killed by signal 11"* || "$second_log" =~ "exit status "(1|66)([^0-9]|$) ]] ||
    fail "SIGSEGV log: $second_log"
else
  [[ "$second_log" == *"killed by signal 11"* ]] || fail "SIGSEGV log: $second_log"
fi

# A killed service cannot stop its core; the next run of the service does,
# before it takes the host routes away (only that very process: same program,
# same start time).
kill -KILL "$svc"; wait "$svc" 2>/dev/null || true
[[ -e /proc/$core ]] || fail "the core ended with the killed service (nothing left to check)"
old_core="$core"
ip netns exec "$a" "$bin/zorvik-service" run --state-dir "$work/state" 2>"$work/service.log" &
svc=$!
for _ in $(seq 1 200); do grep -q "service listening" "$work/service.log" && break; sleep 0.05; done
grep -q "service listening" "$work/service.log" || fail "service did not come back"
# (it was the killed service's child: ended, it may linger as a zombie until adopted and reaped)
[[ -e /proc/$old_core && "$(awk '{print $3}' /proc/$old_core/stat 2>/dev/null)" != Z ]] &&
  fail "core $old_core left running after the service came back"
grep -q "core pid $old_core left running by an earlier run" "$work/service.log" || fail "leftover core not reported"
routes_gone "after the service came back"
start
kill -SEGV "$core"
for _ in $(seq 1 100); do [[ "$(ip -n "$a" route)" == *"unreachable 0.0.0.0/1"* ]] && break; sleep 0.05; done
r="$(http POST /stop)"; [[ "${r##*$'\n'}" == 200 ]] || fail "stop after a crash: $r"
routes_gone "after stop lifted the kill switch"
[[ "$(ip -n "$a" route)$(ip -n "$a" -6 route)" == *unreachable* ]] && fail "kill switch left after stop: $(ip -n "$a" route)"
start
kill -TERM "$svc"
for _ in $(seq 1 200); do kill -0 "$svc" 2>/dev/null || break; sleep 0.05; done
kill -0 "$svc" 2>/dev/null && fail "service did not stop"
wait "$svc" || fail "service exit status"
svc=""
[[ -e /proc/$core ]] && fail "core left running by the stopped service"
routes_gone "after the service stopped"
[[ "$(ip -n "$a" route)$(ip -n "$a" -6 route)" == *unreachable* ]] && fail "kill switch left by the stopped service"

# What a killed service left behind (its core with the adapter up, the host
# routes, the resolver pointed at the tunnel) goes with `cleanup` when no
# service comes back (the package's removal runs it); while a service holds
# the state folder, cleanup refuses and touches nothing.
ip netns exec "$a" "$bin/zorvik-service" run --state-dir "$work/state" 2>>"$work/service.log" &
svc=$!
for _ in $(seq 1 200); do [[ "$(grep -c "service listening" "$work/service.log")" -ge 2 ]] && break; sleep 0.05; done
start
[[ -e /etc/resolv.conf.zorvik-orig ]] || fail "the core left the resolver alone (nothing for cleanup to undo)"
out="$(ip netns exec "$a" "$bin/zorvik-service" cleanup --state-dir "$work/state" 2>&1)" &&
  fail "cleanup ran beside a running service"
[[ "$out" == *"another zorvik-service is running"* ]] || fail "cleanup refusal: $out"
[[ -e /proc/$core && -e /etc/resolv.conf.zorvik-orig ]] || fail "a refused cleanup changed something"
[[ "$(ip -n "$a" route)" == *203.0.113.9* ]] || fail "a refused cleanup took a route"
# The same for a second service: refused, it leaves the first one's tunnel be.
ip netns exec "$a" "$bin/zorvik-service" run --state-dir "$work/state" 2>"$work/second.log" &&
  fail "a second service ran"
[[ -e /proc/$core && -e /etc/resolv.conf.zorvik-orig ]] || fail "a refused second service changed something"
[[ "$(ip -n "$a" route)" == *203.0.113.9* ]] || fail "a refused second service took a route"
kill -KILL "$svc"; wait "$svc" 2>/dev/null || true
svc=""
ip netns exec "$a" "$bin/zorvik-service" cleanup --state-dir "$work/state" || fail "cleanup"
[[ -e /proc/$core && "$(awk '{print $3}' /proc/$core/stat 2>/dev/null)" != Z ]] && fail "core left by cleanup"
routes_gone "after cleanup"
[[ -e /etc/resolv.conf.zorvik-orig ]] && fail "resolver change left by cleanup"
[[ "$(ip -n "$a" link)" == *wintun* ]] && fail "adapter left by cleanup"
ip netns exec "$a" "$bin/zorvik-service" cleanup --state-dir "$work/nothing-here" || fail "cleanup with no state"
[[ -e "$work/nothing-here" ]] && fail "cleanup made a state folder"
grep -q "$token" "$work/service.log" && fail "token in the service log"
echo "PASS: service end to end"

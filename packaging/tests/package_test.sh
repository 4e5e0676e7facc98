#!/usr/bin/env bash
# The Debian package as a user meets it, in a throw-away root: an overlay of
# this machine's own root (its Debian packages are what the package depends
# on) in private mount, pid and network namespaces, so whatever the package
# does to files, groups, routes and processes goes when the test ends, even
# if it is killed. Checks first: lintian (no error), appstreamcli,
# desktop-file-validate, systemd-analyze verify on the unit. Then, with no
# systemd (the init script starts the service):
#   install: the group is made, the service answers on 127.0.0.1:5413, to root
#     and to a user only once the user is put in the group;
#   a tunnel through the test relay, then a crash of its core (crash log, the
#     traffic block);
#   upgrade to a newer build: the service runs again, the user is still in the
#     group, the user's settings and the crash log are kept, the block lifted;
#   a tunnel again, the service killed with it up (its core, host routes and
#     resolver change left behind), then purge: nothing of the package is left,
#     no process, no route, no rule, no group, /etc/group as before, and no
#     file changed on the root beyond the package manager's own records.
# usage: package_test.sh DEB [BIN_DIR]   (BIN_DIR: the build's programs, for the test relay)
# Prints one line per step; exits non-zero at the first that fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [[ "${1:-}" == --in-root ]]; then
  # ---- inside the throw-away root, as its root user -----------------------------
  shift
  deb="$1" newdeb="$2" relay="$3" token="$4" shots="${5:-}" bin="${6:-}" demo="${7:-}"
  fail() {
    echo "FAIL: $*"
    echo "--- service log"; cat /var/log/zorvik-service.log 2>/dev/null | tail -40 || true
    exit 1
  }
  step() { echo "package: $* (${SECONDS} s)"; }
  snapshot() {  # what the package must leave as it found it
    ip -4 route; ip -6 route; ip -4 rule; ip -6 rule
    nft list ruleset 2>/dev/null || true
    ip -br link
    getent group | sort
  }
  http() {  # USER METHOD PATH [BODY]: the body, then the status on its own line
    local who="$1" args=(-sS --max-time 20 -o - -w '\n%{http_code}' -X "$2")
    [[ $# -ge 4 ]] && args+=(-H 'Content-Type: application/json' --data-binary "$4")
    if [[ "$who" == root ]]; then curl "${args[@]}" "http://127.0.0.1:5413$3"
    else runuser -u "$who" -- curl "${args[@]}" "http://127.0.0.1:5413$3"; fi
  }
  code() { local r; r="$(http "$@" 2>/dev/null)" || true; echo "${r##*$'\n'}"; }
  answers() {  # USER CODE: the service answers USER with CODE within 10 s
    for _ in $(seq 1 100); do [[ "$(code "$1" GET /status)" == "$2" ]] && return 0; sleep 0.1; done
    return 1
  }
  service_pid() { cat /run/zorvik-service.pid 2>/dev/null || true; }
  ours() { pgrep -f 'zorviktun|zorvik-service' || true; }
  status() {  # the core's control port
    timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/5433 && printf "{\"cmd\":\"status\"}" >&3 && cat <&3' 2>/dev/null || true
  }
  body="{\"servers\":[\"$relay\"],\"token\":\"$token\",\"donotRoute\":[\"203.0.113.9\"],
    \"settings\":{\"enableSmartRoute\":true,\"dns\":\"\",\"disableTUN\":false,\"socks5Proxy\":\"\"},\"is_debug\":false}"
  tunnel() {  # as the user: start, wait until connected; sets core
    local r; r="$(http zvuser POST /start "$body")"
    [[ "${r##*$'\n'}" == 200 ]] || fail "start: $r"
    [[ "$r" =~ \"pid\":([0-9]+) ]] || fail "no pid in $r"
    core="${BASH_REMATCH[1]}"
    for _ in $(seq 1 200); do [[ "$(status)" == *'"status":2'* ]] && break; sleep 0.05; done
    [[ "$(status)" == *'"status":2'* ]] || fail "tunnel not connected: $(status)"
    [[ "$(ip -4 route)" == *"203.0.113.9 via 192.0.2.2"* ]] || fail "no host route: $(ip -4 route)"
  }

  before="$(snapshot)"
  cp /etc/resolv.conf /tmp/resolv.before
  getent group zorvikvpn >/dev/null && fail "group zorvikvpn exists before the install"

  out="$(DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" 2>&1)" || fail "install: $out"
  [[ "$out" == *"gpasswd -a USER zorvikvpn"* ]] || fail "the install does not say how to let a user in: $out"
  getent group zorvikvpn >/dev/null || fail "no group after the install"
  [[ -z "$(getent group zorvikvpn | cut -d: -f4)" ]] || fail "the install put users in the group"
  answers root 200 || fail "the service does not answer root after the install: $out"
  answers zvuser 403 || fail "the service does not refuse a user outside the group"
  out="$(systemd-analyze verify /lib/systemd/system/zorvik-service.service 2>&1)" || fail "systemd-analyze verify: $out"
  [[ -z "$out" ]] || fail "systemd-analyze verify: $out"
  [[ "$(readlink -f /usr/bin/zorvikvpn)" == /usr/lib/zorvikvpn/zorvikvpn ]] || fail "launcher: $(readlink -f /usr/bin/zorvikvpn)"
  [[ -e /usr/lib/zorvikvpn/system-service ]] || fail "no mark telling the app the package runs the service"
  out="$(QT_QPA_PLATFORM=offscreen runuser -u zvuser -- zorvikvpn --help 2>&1)" || fail "the app from the launcher: $out"
  [[ "$out" == *--settings* ]] || fail "the app's help: $out"
  step "installed; service answers on 5413 (pid $(service_pid)), user refused until in the group"
  if [[ -n "$shots" ]]; then
    # The app as the menu starts it: the desktop entry's command (without its
    # field codes), against the demo's fakes of the backend and the package's
    # own service, under Xvfb.
    exec_line="$(sed -n 's/^Exec=//p' /usr/share/applications/io.zorvik.zorvikvpn.desktop | sed 's/ %[fFuUdDnNickvm]//g')"
    [[ "$(command -v "${exec_line%% *}")" == /usr/bin/zorvikvpn ]] || fail "the desktop entry runs $exec_line"
    out="$(ZV_BIN_DIR="$bin" ZV_DEMO_APP_CMD="$exec_line" ZV_DEMO_REAL_SERVICE=1 timeout 120 "$demo" \
      --screenshot "$shots/desktop-entry-start.png" --screenshot-on onboarding 2>&1)" || fail "the app from its desktop entry: $out"
    [[ -s "$shots/desktop-entry-start.png" ]] || fail "no picture from the app started by its desktop entry"
    step "the app started from its desktop entry under Xvfb: $shots/desktop-entry-start.png"
  fi

  gpasswd -a zvuser zorvikvpn >/dev/null
  answers zvuser 200 || fail "the service refuses a user in the group"
  prefs=/home/zvuser/.config/zorvik/zorvikvpn/prefs.ini
  runuser -u zvuser -- mkdir -p "$(dirname "$prefs")"
  runuser -u zvuser -- sh -c "printf '[vpn]\nsmart_route=false\n' > $prefs"
  cp "$prefs" /tmp/prefs.before
  tunnel
  kill -SEGV "$core"
  for _ in $(seq 1 100); do [[ "$(ip -4 route)" == *"unreachable 0.0.0.0/1"* ]] && break; sleep 0.05; done
  [[ "$(ip -4 route)" == *"unreachable 0.0.0.0/1"* ]] || fail "no traffic block after the core's crash"
  logs="$(http zvuser GET /logs)"
  [[ "${logs##*$'\n'}" == 200 && "$logs" == *'["crash-'* ]] || fail "crash logs: $logs"
  logs="${logs%$'\n'*}"
  step "user in the group: tunnel up, then its core crashed (crash log, traffic blocked)"

  old_pid="$(service_pid)"
  out="$(DEBIAN_FRONTEND=noninteractive dpkg -i "$newdeb" 2>&1)" || fail "upgrade: $out"
  new_version="$(dpkg-deb -f "$newdeb" Version)"
  [[ "$(dpkg-query -W -f='${Version}' zorvikvpn)" == "$new_version" ]] || fail "version after the upgrade"
  answers zvuser 200 || fail "the service does not answer the user after the upgrade"
  [[ "$(service_pid)" != "$old_pid" && -n "$(service_pid)" ]] || fail "the service was not restarted by the upgrade"
  [[ "$(getent group zorvikvpn | cut -d: -f4)" == zvuser ]] || fail "group after the upgrade: $(getent group zorvikvpn)"
  cmp -s "$prefs" /tmp/prefs.before || fail "the user's settings changed in the upgrade"
  r="$(http zvuser GET /logs)"; [[ "${r%$'\n'*}" == "$logs" ]] || fail "crash logs after the upgrade: $r"
  [[ "$(ip -4 route)$(ip -6 route)" == *unreachable* ]] && fail "traffic still blocked after the upgrade"
  step "upgraded to $new_version: service restarted, group, settings and crash log kept, block lifted"

  tunnel
  [[ -e /etc/resolv.conf.zorvik-orig ]] || fail "the tunnel left the resolver alone (nothing to undo)"
  kill -KILL "$(service_pid)"
  sleep 0.2
  [[ -e /proc/$core ]] || fail "the core ended with the killed service (nothing left to check)"
  out="$(DEBIAN_FRONTEND=noninteractive dpkg --purge zorvikvpn 2>&1)" || fail "purge: $out"
  for _ in $(seq 1 50); do [[ -z "$(ours)" ]] && break; sleep 0.1; done
  [[ -z "$(ours)" ]] || fail "left running after the purge: $(ps -o pid,args -p "$(ours | tr '\n' ,)1")"
  [[ -e /proc/$core && "$(awk '{print $3}' /proc/$core/stat 2>/dev/null)" != Z ]] && fail "core $core left running"
  after="$(snapshot)"
  [[ "$after" == "$before" ]] || fail "the purge left a change: $(diff <(echo "$before") <(echo "$after"))"
  cmp -s /etc/resolv.conf /tmp/resolv.before || fail "resolver file not put back"
  [[ -e /etc/resolv.conf.zorvik-orig ]] && fail "resolver backup left"
  cmp -s "$prefs" /tmp/prefs.before || fail "the purge touched the user's settings"
  dpkg-query -W zorvikvpn >/dev/null 2>&1 && fail "still known to dpkg"
  step "tunnel up, service killed, purge: no process, route, rule, link or group left"
  exit 0
fi

if [[ "${1:-}" == --in-ns ]]; then
  # ---- in private mount and pid namespaces, inside the test's network ---------
  shift
  deb="$1" newdeb="$2" relay="$3" token="$4" work="$5" shots="${6:-}" bin="${7:-}" demo="${8:-}"
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 zv-package-test "$work"
  mkdir "$work/upper" "$work/ovl" "$work/root"
  mount -t overlay zv-package-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl" "$work/root"
  r="$work/root"
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  # A fresh /run: no systemd runs here, so the package falls back to its init script.
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mkdir -p "$r/run/lock"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  # A container image's rule that no package may start a service: a machine
  # without systemd has none.
  rm -f "$r/usr/sbin/policy-rc.d"
  # And the runlevel a machine booted by sysvinit reports (this one's runlevel
  # asks systemd, which sees a chroot and answers nothing): invoke-rc.d starts
  # only services linked for the current runlevel.
  rm -f "$r/sbin/runlevel"
  printf '#!/bin/sh\necho "N 2"\n' >"$r/sbin/runlevel"
  chmod 755 "$r/sbin/runlevel"
  chroot "$r" useradd --create-home --shell /bin/sh zvuser
  # The one folder whose writes outlive the root: where pictures go.
  [[ -n "$shots" ]] && mount --bind "$shots" "$r$shots"
  cp "$deb" "$r/tmp/zorvikvpn.deb"
  cp "$newdeb" "$r/tmp/zorvikvpn-new.deb"
  cp "$0" "$r/tmp/package_test.sh"
  # Every file the test itself changed so far; what the package changes is measured against it.
  listing() { (cd "$work/upper" && find . -path ./tmp -prune -o -print | LC_ALL=C sort); }
  listing >"$work/listing.before"
  (cd "$work/upper" && find . -path ./tmp -prune -o -type f -print0 | xargs -0 -r md5sum | LC_ALL=C sort -k2) \
    >"$work/sums.before"
  chroot "$r" bash /tmp/package_test.sh --in-root /tmp/zorvikvpn.deb /tmp/zorvikvpn-new.deb "$relay" "$token" \
    "$shots" "$bin" "$demo"
  [[ -n "$shots" ]] && umount "$r$shots"
  # After the purge: a path the package run added or changed must be the
  # package manager's own record, or hold again exactly what this machine's
  # root holds (a cache a trigger rebuilt the same).
  bad=""
  while read -r p; do
    p="${p#./}"
    [[ -z "$p" || "$p" == . ]] && continue
    case "$p" in
      var/lib/dpkg | var/lib/dpkg/* | var/log | var/log/dpkg.log | var/log/alternatives.log | var/cache/debconf | \
        var/cache/debconf/* | etc/group- | etc/gshadow- | etc/.pwd.lock | var/lib/systemd | \
        var/lib/systemd/deb-systemd-helper-enabled | var/lib/systemd/deb-systemd-helper-masked | \
        etc/rc?.d | var/lib/ucf | var/lib/ucf/* | home/zvuser | home/zvuser/* | var/cache/man | var/cache/man/*) continue ;;
    esac
    up="$work/upper/$p"
    if [[ -d "$up" && ! -L "$up" ]]; then
      [[ -d "/$p" ]] || bad+=" $p/"
      continue
    fi
    if grep -qxF "./$p" "$work/listing.before"; then
      # There before the package: its content must be as the test left it.
      if [[ -f "$up" ]]; then
        s="$(grep -F "  ./$p" "$work/sums.before" | awk -v f="./$p" '$2 == f {print $1}')"
        [[ "$(md5sum <"$up" | cut -d' ' -f1)" == "$s" ]] || bad+=" $p(changed)"
      fi
      continue
    fi
    if [[ -f "$up" && ! -L "$up" && -f "/$p" ]] && cmp -s "$up" "/$p"; then continue; fi
    bad+=" $p"
  done < <(listing)
  [[ -z "$bad" ]] || { echo "FAIL: the purge left files changed or added:$bad"; exit 1; }
  echo "package: the throw-away root holds no file of the package after the purge"
  exit 0
fi

# ---- on the machine: static checks, the test's network, the relay ----------------
deb="${1:?usage: package_test.sh DEB [BIN_DIR]}"
deb="$(realpath "$deb")"
bin="${2:-$root/build/bin}"
[[ $(id -u) == 0 ]] || { echo "package_test: needs root (namespaces, a throw-away root)" >&2; exit 1; }
. "$root/scripts/lib/netns.sh"
work="$(mktemp -d "$(dirname "$deb")/package-test.XXXXXX")"
a="zvpkgA-$$" b="zvpkgB-$$"
relay_pid=""
cleanup() {
  [[ -n "$relay_pid" ]] && zv_stop TERM "$relay_pid"
  zv_netns_del "$a" "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
t0=$SECONDS

out="$(lintian --fail-on error "$deb" 2>&1)" || { echo "FAIL: lintian: $out"; exit 1; }
out="$(grep -v "^running with root privileges" <<<"$out" || true)"
echo "package: lintian: no error${out:+ ($(grep -c . <<<"$out") warnings or notes)} ($((SECONDS - t0)) s)"
dpkg-deb -x "$deb" "$work/x"
appstreamcli validate --no-net "$work/x/usr/share/metainfo/"*.metainfo.xml >/dev/null ||
  { appstreamcli validate --no-net --explain "$work/x/usr/share/metainfo/"*.metainfo.xml; exit 1; }
desktop-file-validate "$work/x/usr/share/applications/"*.desktop
echo "package: appstreamcli validate and desktop-file-validate pass"

# A newer build of the same programs: what an upgrade replaces the package with.
dpkg-deb -R "$deb" "$work/new"
version="$(dpkg-deb -f "$deb" Version)"
sed -i "s/^Version: .*/Version: $version+1/" "$work/new/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$work/new" "$work/zorvikvpn-new.deb" >/dev/null

zv_veth_pair "$a" "$b" "pa$$" "pb$$" 192.0.2.1/24 192.0.2.2/24
ip -n "$a" route add default via 192.0.2.2
token="pkg-tok-$RANDOM$RANDOM"
ip netns exec "$b" "$bin/zorvik-relay" -listen 192.0.2.2:7443 -allow 198.18.0.0/15 -token "$token" \
  2>"$work/relay.log" &
relay_pid=$!
for _ in $(seq 1 200); do grep -q "relay listening" "$work/relay.log" && break; sleep 0.05; done
grep -q "relay listening" "$work/relay.log" || { echo "FAIL: relay"; cat "$work/relay.log"; exit 1; }

mkdir "$work/root"
# ZV_PACKAGE_SHOTS=DIR: a picture of the installed app, started from its desktop entry, into DIR.
shots=""
if [[ -n "${ZV_PACKAGE_SHOTS:-}" ]]; then
  mkdir -p "$ZV_PACKAGE_SHOTS"
  shots="$(realpath "$ZV_PACKAGE_SHOTS")"
fi
ip netns exec "$a" unshare --mount --pid --fork --kill-child \
  bash "$0" --in-ns "$deb" "$work/zorvikvpn-new.deb" 192.0.2.2:7443 "$token" "$work/root" "$shots" "$(realpath "$bin")" \
  "$root/scripts/demo-app"
echo "package: all checks passed in $((SECONDS - t0)) s"

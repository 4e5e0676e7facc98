#!/usr/bin/env bash
# zorvik-service install / uninstall on a machine without systemd, run in a
# network namespace of its own (scripts/netns-run): the daemon serves, the
# group is created with the invoking user in it (so that user is served), and
# both commands can run twice. The group is a throwaway one.
set -euo pipefail
bin="${ZV_BIN_DIR:?}"
g="zvt-grp-$$"
work="$(mktemp -d /tmp/zv-svc-install.XXXXXX)"
opts=(--no-systemd --allow-group "$g" --state-dir "$work/state" --pid-file "$work/pid" --log-file "$work/log")
cleanup() {
  "$bin/zorvik-service" uninstall "${opts[@]}" >/dev/null 2>&1 || true
  getent group "$g" >/dev/null && groupdel "$g"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/log" 2>/dev/null || true; exit 1; }
# A process that runs (a daemon's reaper may leave a zombie behind for a while).
running() { local s; s="$(ps -o stat= -p "$1" 2>/dev/null || true)"; [[ -n "$s" && "$s" != Z* ]]; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s -o /dev/null -w '%{http_code}' "$@" || true; }

[[ "$(as_nobody http://127.0.0.1:5413/status)" == 000 ]] || fail "something already serves 5413"
# A service program (or core) that another user could change is never registered to run as root.
mkdir -p "$work/open"
cp "$bin/zorvik-service" "$work/open/zorvik-service"
chmod 0777 "$work/open/zorvik-service"
out="$("$work/open/zorvik-service" install "${opts[@]}" 2>&1)" && fail "installed a program others can change"
[[ "$out" == *"can be changed by other users"* ]] || fail "refusal: $out"
chmod 0755 "$work/open/zorvik-service"; chmod 0777 "$work/open"
out="$("$work/open/zorvik-service" install "${opts[@]}" 2>&1)" && fail "installed from a folder others can change"
out="$("$bin/zorvik-service" install "${opts[@]}" --core "$work/open/zorvik-service" 2>&1)" && fail "registered a core others can swap"
[[ -e "$work/pid" ]] && fail "a refused install started a daemon"
getent group "$g" >/dev/null && fail "a refused install created the group"
# Installed by the system's package (its mark beside the program): neither
# install nor uninstall touches what the package manages.
mkdir -m 0755 "$work/pkg"
cp "$bin/zorvik-service" "$work/pkg/zorvik-service"
echo "the package runs it" >"$work/pkg/system-service"
out="$(SUDO_UID=65534 "$work/pkg/zorvik-service" install "${opts[@]}" 2>&1)" && fail "installed over the package's service"
[[ "$out" == *"the system's package runs this service"* ]] || fail "package refusal: $out"
[[ -e "$work/pid" ]] && fail "an install over the package's service started a daemon"
getent group "$g" >/dev/null && fail "an install over the package's service created the group"
groupadd "$g"
out="$("$work/pkg/zorvik-service" uninstall "${opts[@]}" 2>&1)" && fail "uninstalled the package's service"
getent group "$g" >/dev/null || fail "an uninstall of the package's service removed the group"
groupdel "$g"
SUDO_UID=65534 "$bin/zorvik-service" install "${opts[@]}" || fail "install"
pid="$(cat "$work/pid")"
[[ "$(getent group "$g")" == *nobody* ]] || fail "nobody not in $g: $(getent group "$g")"
[[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5413/status)" == 200 ]] || fail "status as root"
[[ "$(as_nobody http://127.0.0.1:5413/status)" == 200 ]] || fail "status as a member of the group"
SUDO_UID=65534 "$bin/zorvik-service" install "${opts[@]}" | grep -q "already running" || fail "second install"
[[ "$(cat "$work/pid")" == "$pid" ]] || fail "second install started another daemon"
[[ "$(tr '\0' ' ' </proc/"$pid"/cmdline)" == *"run --allow-group $g --state-dir $work/state"* ]] || fail "daemon options"

# A block switch the user left on outlives the service's stop: uninstall takes it away.
nft -f - <<<'table inet zorvik_block { chain zv_out { type filter hook output priority 0; policy accept; }; }'
"$bin/zorvik-service" uninstall "${opts[@]}" || fail "uninstall"
nft list tables | grep -q zorvik_block && fail "uninstall left the block table"
running "$pid" && fail "daemon still running"
getent group "$g" >/dev/null && fail "group still there"
[[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5413/status || true)" == 000 ]] || fail "still serving"
"$bin/zorvik-service" uninstall "${opts[@]}" || fail "second uninstall"
echo "PASS: install and uninstall"

#!/bin/sh
# Runs a command on a private Xvfb display. The server chooses a free display
# number itself (-displayfd), so runs started together, by this test suite or
# anyone else on the machine, never share or race for a display.
set -u
dir="$(mktemp -d /tmp/zv-xvfb.XXXXXX)"
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.err" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
i=0
while ! grep -q '^[0-9][0-9]*$' "$dir/display"; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with_xvfb: Xvfb did not start" >&2
    cat "$dir/xvfb.err" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
"$@"

#!/usr/bin/env bash
# Installs the npm package flag-icons (country flags as SVG, MIT licensed)
# into third_party/npm/ (ignored by git); the app's build takes the square
# flags from there. Idempotent: does nothing once the flags are in place.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dest="$root/third_party/npm"
flags="$dest/node_modules/flag-icons/flags/1x1"
version="7.5.0"

if [[ -f "$flags/jp.svg" ]] && grep -q "\"version\": \"$version\"" "$dest/node_modules/flag-icons/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "flag-icons.sh: npm is missing (scripts/setup.d/00-npm.sh installs it)" >&2
  exit 1
fi
mkdir -p "$dest"
# A private package.json keeps npm from looking for one further up.
[[ -f "$dest/package.json" ]] || echo '{"name":"zv-third-party","private":true}' >"$dest/package.json"
npm install --prefix "$dest" --no-audit --no-fund --silent "flag-icons@$version"
test -f "$flags/jp.svg"
echo "flag-icons.sh: flags ready in $flags"

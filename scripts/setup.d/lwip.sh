#!/usr/bin/env bash
# Fetches the upstream lwIP 2.1.3 sources from Debian's source package `lwip`,
# unpacks them beside our own lwIP files (ignored by git) and applies our patch.
# Idempotent: does nothing once the patched tree is in place.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
lwipdir="$root/core/ipstack/lwip"
dest="$lwipdir/upstream"
patch_file="$lwipdir/zv-hooks.patch"
stamp="$dest/.zv-patched"

if [[ -f "$stamp" ]] && cmp -s "$stamp" "$patch_file"; then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# A deb-src entry derived from the machine's own Debian entries, so the source
# comes from the same mirror and suites as the binary packages.
srcfile=/etc/apt/sources.list.d/zv-deb-src.sources
if ! apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
  tmp="$(mktemp)"
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" && "$f" != "$srcfile" ]] || continue
    # Keep the stanzas of Debian's own archive (signed by its keyring), as deb-src.
    if grep -q 'debian-archive-keyring' "$f"; then
      awk 'BEGIN{RS=""; ORS="\n\n"} /debian-archive-keyring/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
      found=1
    fi
  done
  if [[ $found -eq 0 && -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
    if [[ -s "$tmp.list" ]]; then
      $SUDO cp "$tmp.list" /etc/apt/sources.list.d/zv-deb-src.list
      found=1
    fi
    rm -f "$tmp.list"
  fi
  if [[ $found -eq 1 && -s "$tmp" ]]; then
    $SUDO cp "$tmp" "$srcfile"
  fi
  rm -f "$tmp"
  $SUDO apt-get update -qq
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only lwip >/dev/null)
dsc="$(ls "$work"/lwip_*.dsc | head -n1)"
# Unpack the upstream tarball only (no Debian changes on top).
orig="$(ls "$work"/lwip_*.orig.tar.* | head -n1)"
mkdir -p "$work/src"
tar -xf "$orig" -C "$work/src"
top="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -n1)"
if [[ ! -f "$top/src/core/tcp_in.c" ]]; then
  echo "lwip.sh: unexpected layout in $orig" >&2
  exit 1
fi
grep -q '2\.1\.3' "$dsc" || { echo "lwip.sh: expected lwIP 2.1.3, got $(grep ^Version "$dsc")" >&2; exit 1; }
(cd "$top" && patch -p1 --quiet --binary <"$patch_file")
rm -rf "$dest"
mv "$top" "$dest"
cp "$patch_file" "$stamp"
echo "lwip.sh: lwIP 2.1.3 sources ready in $dest"

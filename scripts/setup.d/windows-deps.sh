#!/usr/bin/env bash
# The libraries the core's Windows build needs and Debian ships no mingw build
# of: OpenSSL and LMDB, built from Debian's source packages with the mingw-w64
# toolchain into a cache folder (ZV_WIN_DEPS_DIR, default .cache/win-deps).
# The header-only libraries (asio, nlohmann-json, spdlog with fmt) are taken
# from the installed Debian -dev packages: their headers serve any target.
# Idempotent: each part is built once and marked done by a stamp naming its version.
set -euo pipefail
# Only for the Windows leg (scripts/build-windows sets it).
[[ "${ZV_WINDOWS:-0}" == 1 ]] || exit 0
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dest="${ZV_WIN_DEPS_DIR:-$root/.cache/win-deps}"
host=x86_64-w64-mingw32
jobs="${ZV_JOBS:-$(nproc)}"

if ! command -v "$host-gcc-posix" >/dev/null; then
  echo "windows-deps.sh: $host-gcc-posix missing (scripts/deps/windows.txt)" >&2
  exit 1
fi
mkdir -p "$dest/include" "$dest/lib/pkgconfig"

# Debian's sources: a security update's Debian part may be missing on a mirror
# while the upstream tarball is there; only the upstream tarball is used.
fetch_orig() {  # name -> path of the upstream tarball
  local name="$1" work="$2"
  (cd "$work" && apt-get source --download-only "$name" >/dev/null 2>&1) || true
  local orig
  orig="$(ls "$work"/"$name"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)"
  if [[ -z "$orig" ]]; then
    # The deb-src entry comes from lwip.sh (it runs first); make sure it did.
    bash "$here/lwip.sh" >/dev/null
    (cd "$work" && apt-get source --download-only "$name" >/dev/null 2>&1) || true
    orig="$(ls "$work"/"$name"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)"
  fi
  [[ -n "$orig" ]] || { echo "windows-deps.sh: no source of $name from Debian" >&2; return 1; }
  echo "$orig"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# OpenSSL: static libraries, no tests or docs (only libcrypto and libssl are used).
if [[ ! -f "$dest/.openssl-done" ]]; then
  t0=$SECONDS
  orig="$(fetch_orig openssl "$work")"
  mkdir -p "$work/openssl" && tar -xf "$orig" -C "$work/openssl" --strip-components=1
  if ! (
    cd "$work/openssl"
    ./Configure mingw64 no-shared no-tests no-module no-legacy \
      --cross-compile-prefix="$host-" --prefix="$dest" --libdir=lib --openssldir="$dest/ssl"
    make -j"$jobs" build_libs
    make install_dev
  ) >"$work/openssl.log" 2>&1; then
    tail -n 40 "$work/openssl.log" >&2
    echo "windows-deps.sh: the OpenSSL build for $host failed" >&2
    exit 1
  fi
  basename "$orig" >"$dest/.openssl-done"
  echo "windows-deps.sh: OpenSSL for $host built in $((SECONDS - t0)) s"
fi

# LMDB: two C files.
if [[ ! -f "$dest/.lmdb-done" ]]; then
  orig="$(fetch_orig lmdb "$work")"
  mkdir -p "$work/lmdb" && tar -xf "$orig" -C "$work/lmdb" --strip-components=1
  src="$(dirname "$(find "$work/lmdb" -name mdb.c | head -n1)")"
  for f in mdb midl; do
    "$host-gcc-posix" -O2 -w -c "$src/$f.c" -o "$work/$f.o"
  done
  "$host-ar" rcs "$dest/lib/liblmdb.a" "$work/mdb.o" "$work/midl.o"
  cp "$src/lmdb.h" "$dest/include/"
  basename "$orig" >"$dest/.lmdb-done"
  echo "windows-deps.sh: LMDB for $host built"
fi

# pkg-config files, so the build finds both the same way as on Linux.
cat >"$dest/lib/pkgconfig/lmdb.pc" <<EOF
prefix=$dest
Name: lmdb
Description: LMDB for $host
Version: 0.9
Libs: -L\${prefix}/lib -llmdb
Cflags: -I\${prefix}/include
EOF

# Header-only libraries from the installed Debian packages.
hdr="$dest/headers"
mkdir -p "$hdr"
for h in asio asio.hpp nlohmann spdlog fmt; do
  [[ -e /usr/include/$h ]] || { echo "windows-deps.sh: /usr/include/$h missing (scripts/deps/core.txt)" >&2; exit 1; }
  ln -sfn "/usr/include/$h" "$hdr/$h"
done

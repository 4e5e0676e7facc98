#!/usr/bin/env bash
# Makes the peers' programs available to the bench without installing their
# packages: openssh-server and shadowsocks-libev start (and enable) system
# services from their install scripts, so their .debs are only downloaded and
# unpacked into DIR, and nothing on the machine changes. The libraries they need
# are plain packages listed in scripts/deps/bench.txt.
#   setup.sh DIR   -> DIR/bin/{sshd,ss-server,ss-local}
set -euo pipefail
dir="${1:?usage: setup.sh DIR}"
root="$(cd "$(dirname "$0")/../.." && pwd)"

missing=()
while read -r pkg _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$root/scripts/deps/bench.txt"
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
if ((${#missing[@]})); then
  echo "bench setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [[ -x "$dir/bin/sshd" && -x "$dir/bin/ss-server" && -x "$dir/bin/ss-local" ]]; then
  exit 0
fi
mkdir -p "$dir/debs" "$dir/root" "$dir/bin"
fetch() { (cd "$dir/debs" && apt-get download openssh-server shadowsocks-libev) 2>&1 | grep -v "unsandboxed" >&2; }
if ! fetch; then
  $SUDO apt-get update -qq
  fetch
fi
for deb in "$dir"/debs/openssh-server_*.deb "$dir"/debs/shadowsocks-libev_*.deb; do
  dpkg-deb -x "$deb" "$dir/root"
done
ln -sf "$dir/root/usr/sbin/sshd" "$dir/bin/sshd"
ln -sf "$dir/root/usr/bin/ss-server" "$dir/bin/ss-server"
ln -sf "$dir/root/usr/bin/ss-local" "$dir/bin/ss-local"
for b in sshd ss-server ss-local; do
  if ldd "$dir/bin/$b" | grep -q "not found"; then
    echo "bench setup: $b lacks libraries:" >&2
    ldd "$dir/bin/$b" | grep "not found" >&2
    exit 1
  fi
done
echo "bench setup: peers unpacked into $dir" >&2

#!/usr/bin/env bash
# The IP-to-country data set behind the service's smart-route CIDR file:
# the npm package @ip-location-db/geo-whois-asn-country (CSV of IPv4 ranges;
# package CC0, data CC BY 4.0 by the NRO), installed into third_party/npm/
# (ignored by git). The build turns its CN rows into service-data/cn_cidr.bin.
# Idempotent: does nothing once the pinned version is in place.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
pkg="@ip-location-db/geo-whois-asn-country"
version="2.3.2026061719"
dest="$root/third_party/npm"
have="$dest/node_modules/$pkg/package.json"

if [[ -f "$have" ]] && grep -q "\"version\": \"$version\"" "$have" \
   && [[ -s "$dest/node_modules/$pkg/geo-whois-asn-country-ipv4.csv" ]]; then
  exit 0
fi
mkdir -p "$dest"
npm install --prefix "$dest" --no-audit --no-fund --ignore-scripts --loglevel=error "$pkg@$version" >/dev/null
[[ -s "$dest/node_modules/$pkg/geo-whois-asn-country-ipv4.csv" ]] || { echo "ip-country.sh: $pkg has no IPv4 CSV" >&2; exit 1; }
echo "ip-country.sh: $pkg $version ready in $dest"

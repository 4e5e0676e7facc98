#!/usr/bin/env bash
# npm for the data packages the build takes from the npm registry (flags, the
# IP-to-country ranges). Not in the deps lists: a machine whose nodejs already
# bundles npm must not get Debian's npm on top of it (the two conflict).
set -euo pipefail
command -v npm >/dev/null && exit 0
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm

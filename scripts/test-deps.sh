#!/usr/bin/env bash
# Test-only helpers: a few Debian packages and the npm reference clients. Each test directory
# that needs them lists them in its own package.json; nothing here is needed by the product.
set -euo pipefail
cd "$(dirname "$0")/.."

# The WebRTC tests' peer, TURN server and HTTP proxy, eu-stack for the thread stacks of a stop
# that goes wrong, and node with npm for the reference clients (Debian packages).
apt_missing=()
for p in python3-aiortc coturn tinyproxy elfutils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || apt_missing+=("$p")
done
# A node from elsewhere brings its own npm; only a machine without them gets Debian's.
command -v node >/dev/null 2>&1 || apt_missing+=(nodejs)
command -v npm >/dev/null 2>&1 || apt_missing+=(npm)
if [ ${#apt_missing[@]} -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  ($SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends "${apt_missing[@]}") ||
    echo "apt-get install failed: ${apt_missing[*]}"
fi
for pj in $(git ls-files '*package.json' 2>/dev/null | grep -v node_modules || true); do
  d=$(dirname "$pj")
  if [ ! -d "$d/node_modules" ] || [ "$pj" -nt "$d/node_modules" ]; then
    if command -v npm >/dev/null 2>&1; then
      (cd "$d" && npm install --no-audit --no-fund --silent) || echo "npm install failed in $d"
      touch "$d/node_modules" 2>/dev/null || true
    fi
  fi
done

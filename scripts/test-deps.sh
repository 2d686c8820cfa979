#!/usr/bin/env bash
# Test-only helpers that are not Debian packages (npm reference clients). Each test directory
# that needs them lists them in its own package.json; nothing here is needed by the product.
set -euo pipefail
cd "$(dirname "$0")/.."
for pj in $(git ls-files '*package.json' 2>/dev/null | grep -v node_modules || true); do
  d=$(dirname "$pj")
  if [ ! -d "$d/node_modules" ] || [ "$pj" -nt "$d/node_modules" ]; then
    if command -v npm >/dev/null 2>&1; then
      (cd "$d" && npm install --no-audit --no-fund --silent) || echo "npm install failed in $d"
      touch "$d/node_modules" 2>/dev/null || true
    fi
  fi
done

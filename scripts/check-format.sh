#!/usr/bin/env bash
# Checks that every C++ file of the tree (src, libs, testing, bench, fuzz) is as clang-format
# writes it with the tree's own .clang-format. Prints each file that differs and exits 1;
# "format ok" and exit 0 when none does. CLANG_FORMAT names another clang-format binary.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "no $clang_format"; exit 2; }
[ -f .clang-format ] || { echo "no .clang-format in $(pwd)"; exit 2; }

roots=()
for r in base src libs testing bench fuzz; do [ -d "$r" ] && roots+=("$r"); done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Batches on a few processes: the whole tree takes a few seconds.
find "${roots[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \) \
  -not -path '*/node_modules/*' -print0 | sort -z |
  xargs -0 -r -n 64 -P 4 "$clang_format" --style=file --dry-run -Werror >"$out" 2>&1 || true
bad=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' "$out" | sort -u)
if [ -n "$bad" ]; then
  echo "$bad" | sed 's/^/not formatted: /'
  echo "$(echo "$bad" | wc -l) file(s) differ from .clang-format (run clang-format -i on them)"
  exit 1
fi
if grep -q . "$out"; then  # clang-format failed some other way
  cat "$out"
  exit 1
fi
echo "format ok"

#!/usr/bin/env bash
# Runs check-format.sh on a small tree with the repository's .clang-format: a formatted file
# passes, a misformatted one fails and is named.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/check-format.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

make_tree() {
  rm -rf "$tmp/t" && mkdir -p "$tmp/t/src/a" "$tmp/t/libs/b"
  cp "$here/../.clang-format" "$tmp/t/.clang-format"
  printf '#pragma once\n\nnamespace a {\nint Twice(int x);\n}  // namespace a\n' >"$tmp/t/src/a/a.h"
  printf '#include "a/a.h"\n\nnamespace a {\nint Twice(int x) { return 2 * x; }\n}  // namespace a\n' \
    >"$tmp/t/src/a/a.cpp"
}

expect() {  # expect <exit code> <text in the output> <case name>
  local out code
  out=$(bash "$check" "$tmp/t" 2>&1)
  code=$?
  if [ "$code" -ne "$1" ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $3: exit $code, output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

make_tree
expect 0 "format ok" "formatted files"

make_tree
printf 'int   Thrice( int x ){return 3*x;}\n' >"$tmp/t/libs/b/b.cpp"
expect 1 "not formatted: libs/b/b.cpp" "a misformatted file"

make_tree
printf '#pragma once\n\nnamespace a {\n    int Twice(int x);\n}  // namespace a\n' >"$tmp/t/src/a/a.h"
expect 1 "not formatted: src/a/a.h" "a header indented by four"

make_tree
printf 'int Once(int x) { return x; }\n' >"$tmp/t/src/a/a_test.cpp"
printf 'int Once(int x)  { return x; }\n' >"$tmp/t/src/a/b_test.cpp"
expect 1 "1 file(s) differ" "only the misformatted file counts"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "check-format: all cases pass"

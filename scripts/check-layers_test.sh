#!/usr/bin/env bash
# Runs check-layers.sh on small trees that keep or break the layer rules.
set -uo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A tree with one package per layer, each including the one below it.
make_tree() {
  rm -rf "$tmp/t" && mkdir -p "$tmp/t"
  local d
  for d in src/pkg/errors libs/lib src/pkg/net src/ctl src/ctl2 src/program/main; do
    mkdir -p "$tmp/t/$d" && touch "$tmp/t/$d/CMakeLists.txt"
  done
  echo '#pragma once' >"$tmp/t/src/pkg/errors/errors.h"
  printf '#include "pkg/errors/errors.h"\n' >"$tmp/t/libs/lib/lib.h"
  printf '#include "lib/lib.h"\n#include <vector>\n' >"$tmp/t/src/pkg/net/net.h"
  printf '#include "pkg/net/net.h"\n' >"$tmp/t/src/ctl/ctl.h"
  printf '#include "ctl/ctl.h"\n' >"$tmp/t/src/ctl2/ctl2.h"
  printf '#include "ctl2/ctl2.h"\n' >"$tmp/t/src/program/main/main.cpp"
}

expect() {  # expect <exit code> <text in the output or ""> <case name>
  local out code
  out=$(bash "$check" "$tmp/t" 2>&1)
  code=$?
  if [ "$code" -ne "$1" ] || { [ -n "$2" ] && ! grep -qF -- "$2" <<<"$out"; }; then
    echo "FAIL $3: exit $code, output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

make_tree
expect 0 "layers ok" "downward includes"

make_tree
printf '#include "pkg/net/net.h"\n' >>"$tmp/t/libs/lib/lib.h"
expect 1 "upward include: libs/lib/lib.h: pkg/net/net.h" "library reaching up"

make_tree
printf '#include "ctl/ctl.h"\n' >>"$tmp/t/src/pkg/net/net.cpp"
expect 1 "upward include: src/pkg/net/net.cpp: ctl/ctl.h" "package reaching into the controller"

make_tree
printf '#include "ctl2/ctl2.h"\n' >>"$tmp/t/src/ctl/ctl.cpp"
expect 1 "include cycle between folders" "two controller folders including each other"

make_tree
printf '#include "ctl2/ctl2.h"\n' >>"$tmp/t/src/ctl/ctl_test.cpp"
expect 0 "layers ok" "a test closes no loop"

make_tree
printf '#include <ctl/ctl.h>\n' >>"$tmp/t/src/pkg/net/net.cpp"
expect 1 "upward include: src/pkg/net/net.cpp: ctl/ctl.h" "an upward include in angle brackets"

make_tree
printf '#include "../../ctl/ctl.h"\n' >>"$tmp/t/src/pkg/net/net.cpp"
expect 1 "upward include: src/pkg/net/net.cpp: ../../ctl/ctl.h" "an upward include by a relative path"

make_tree
printf '#include "net.h"\n' >>"$tmp/t/src/pkg/net/net.cpp"
expect 0 "layers ok" "a relative include inside its own folder"

make_tree
mkdir -p "$tmp/t/testing/x" && echo '#pragma once' >"$tmp/t/testing/x/x.h"
printf '#include "testing/x/x.h"\n' >>"$tmp/t/src/ctl/ctl.cpp"
expect 1 "production code includes test support: src/ctl/ctl.cpp: testing/x/x.h" \
  "production code reaching into testing/"

make_tree
mkdir -p "$tmp/t/testing/x" && echo '#pragma once' >"$tmp/t/testing/x/x.h"
printf '#include "testing/x/x.h"\n#include "ctl2/ctl2.h"\n' >"$tmp/t/src/ctl/fakes_test.h"
printf '#include "ctl2/ctl2.h"\n' >>"$tmp/t/src/ctl/ctl_test.cpp"
expect 0 "layers ok" "a test-only header uses testing/ and closes no loop"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "check-layers: all cases pass"

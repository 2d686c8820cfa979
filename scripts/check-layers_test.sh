#!/usr/bin/env bash
# Runs check-layers.sh on small trees that keep or break the layer rules.
set -uo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A tree with one package per layer, each including the one below it and declaring it.
make_tree() {
  rm -rf "$tmp/t" && mkdir -p "$tmp/t"
  local d
  for d in base/errors libs/lib src/pkg/net src/ctl src/ctl2 src/program/main; do
    mkdir -p "$tmp/t/$d"
  done
  echo 'sc_package(DEPS fmt::fmt)' >"$tmp/t/base/errors/CMakeLists.txt"
  echo 'sc_package(DEPS base_errors)' >"$tmp/t/libs/lib/CMakeLists.txt"
  echo 'sc_package(DEPS lib)' >"$tmp/t/src/pkg/net/CMakeLists.txt"
  printf 'sc_package(DEPS pkg_net # the network\n           TEST_DEPS ctl2)\n' \
    >"$tmp/t/src/ctl/CMakeLists.txt"
  echo 'sc_package(NAME ctl2 DEPS ctl)' >"$tmp/t/src/ctl2/CMakeLists.txt"
  echo 'sc_package(DEPS ctl2)' >"$tmp/t/src/program/main/CMakeLists.txt"
  echo '#pragma once' >"$tmp/t/base/errors/errors.h"
  printf '#include "base/errors/errors.h"\n' >"$tmp/t/libs/lib/lib.h"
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

make_tree
echo '#pragma once' >"$tmp/t/src/ctl/fakes_test.h"
printf '#include "ctl/fakes_test.h"\n' >>"$tmp/t/src/ctl/ctl.cpp"
expect 1 "production code includes a test header: src/ctl/ctl.cpp: ctl/fakes_test.h" \
  "production code using its own package's test header"

make_tree
echo '#pragma once' >"$tmp/t/src/ctl/fakes_test.h"
printf '#include "ctl/fakes_test.h"\n' >>"$tmp/t/src/ctl2/ctl2.h"
expect 1 "production code includes a test header: src/ctl2/ctl2.h: ctl/fakes_test.h" \
  "production code using another package's test header"

make_tree
echo '#pragma once' >"$tmp/t/src/ctl/fakes_test.h"
printf '#include "ctl/fakes_test.h"\n' >>"$tmp/t/src/ctl2/ctl2_test.cpp"
expect 0 "layers ok" "a test using another package's test header"

make_tree
printf '#include "lib/lib.h"\n' >>"$tmp/t/src/ctl/ctl.cpp"
expect 0 "layers ok" "an include declared through a dependency's dependencies"

make_tree
printf '#include "pkg/net/net.h"\n' >>"$tmp/t/src/program/main/main.cpp"
echo 'sc_package(DEPS ctl2)' >"$tmp/t/src/program/main/CMakeLists.txt"
mkdir -p "$tmp/t/src/lone" && echo 'sc_package(DEPS fmt::fmt)' >"$tmp/t/src/lone/CMakeLists.txt"
echo '#pragma once' >"$tmp/t/src/lone/lone.h"
printf '#include "lone/lone.h"\n' >>"$tmp/t/src/program/main/main.cpp"
expect 1 "include of a target not declared (lone): src/program/main/main.cpp: lone/lone.h" \
  "an include of a package the target does not declare"

make_tree
printf '#include "ctl2/ctl2.h"\n' >>"$tmp/t/src/ctl/ctl.cpp"
expect 1 "include of a target not declared (ctl2): src/ctl/ctl.cpp: ctl2/ctl2.h" \
  "production code using a package its tests alone declare"

make_tree
printf 'add_library(gen STATIC)\ntarget_link_libraries(gen PUBLIC base_errors)\n' \
  >"$tmp/t/src/pkg/net/CMakeLists.txt"
printf 'target_link_libraries(gen_test PRIVATE ctl)\n' >>"$tmp/t/src/pkg/net/CMakeLists.txt"
printf 'sc_package(DEPS gen)\n' >"$tmp/t/src/ctl/CMakeLists.txt"
printf '#include "lib/lib.h"\n' >>"$tmp/t/src/pkg/net/net.cpp"
expect 1 "include of a target not declared (lib): src/pkg/net/net.cpp: lib/lib.h" \
  "a target made by add_library declares its own libraries only"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "check-layers: all cases pass"

#!/usr/bin/env bash
# Checks the include layers of src/ and libs/, bottom up:
#   0 foundation  src/pkg/{errors,log,text,base64,timeutil,utils}
#   1 libs        libs/*        (may include only layers 0 and 1)
#   2 packages    the rest of src/pkg
#   3 controller  src/* outside src/pkg and src/program
#   4 program     src/program, src/main.cpp
# An include may go to its own layer or a lower one, never to a higher one; and no two package
# folders (directories with a CMakeLists.txt) may include each other, directly or around a
# loop (tests are leaves and count only for the layers). Includes of testing/ (shared test doubles) and of generated files are not checked.
# Exit code 0 when the tree keeps the rules; each fault is printed as "file: include".
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layer_of() {
  case "$1" in
    src/pkg/errors | src/pkg/errors/* | src/pkg/log | src/pkg/log/* | src/pkg/text | src/pkg/text/* | \
      src/pkg/base64 | src/pkg/base64/* | src/pkg/timeutil | src/pkg/timeutil/* | \
      src/pkg/utils | src/pkg/utils/*) echo 0 ;;
    libs/*) echo 1 ;;
    src/pkg/*) echo 2 ;;
    src/program | src/program/* | src/main.cpp) echo 4 ;;
    src/*) echo 3 ;;
    *) echo "" ;;
  esac
}

# The package folder of a file: its nearest directory with a CMakeLists.txt.
package_of() {
  local d
  d=$(dirname "$1")
  while [ "$d" != "." ] && [ ! -f "$d/CMakeLists.txt" ]; do d=$(dirname "$d"); done
  echo "$d"
}

faults=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r file; do
  from_layer=$(layer_of "$file")
  from_pkg=$(package_of "$file")
  while IFS= read -r inc; do
    target=""
    for root in src libs; do
      if [ -f "$root/$inc" ]; then target="$root/$inc"; break; fi
    done
    [ -n "$target" ] || continue  # a system header, testing/ or a generated file
    to_pkg=$(package_of "$target")
    [ "$to_pkg" = "$from_pkg" ] && continue
    # A test is a leaf: nothing includes it, so it closes no loop.
    case "$file" in *_test.cpp) ;; *) echo "$from_pkg $to_pkg" >>"$edges" ;; esac
    to_layer=$(layer_of "$target")
    if [ "$to_layer" -gt "$from_layer" ]; then
      echo "upward include: $file: $inc"
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src libs -type f \( -name '*.h' -o -name '*.cpp' \) -not -path '*/node_modules/*' | sort)

# tsort names the folders of every loop it breaks.
if ! loops=$(sort -u "$edges" | tsort 2>&1 >/dev/null); then :; fi
if [ -n "$loops" ]; then
  echo "include cycle between folders:"
  echo "$loops" | sed -e 's/^tsort: -: input contains a loop:$/  loop:/' -e 's/^tsort: /    /'
  faults=$((faults + 1))
fi

if [ "$faults" -ne 0 ]; then
  echo "$faults layer fault(s)"
  exit 1
fi
echo "layers ok"

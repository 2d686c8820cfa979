#!/usr/bin/env bash
# Checks the include layers of src/ and libs/, bottom up:
#   0 foundation  src/pkg/{errors,log,text,base64,timeutil,utils}
#   1 libs        libs/*        (may include only layers 0 and 1)
#   2 packages    the rest of src/pkg
#   3 controller  src/* outside src/pkg and src/program
#   4 program     src/program, src/main.cpp
# An include may go to its own layer or a lower one, never to a higher one; and no two package
# folders (directories with a CMakeLists.txt) may include each other, directly or around a
# loop (tests are leaves and count only for the layers). Tests are the *_test.cpp files and
# the test-only headers, named *_test.h; only they may include testing/ (the shared test
# doubles). Both include forms ("…" and <…>) are resolved: a quoted one first beside the
# including file (so "../x/y.h" counts), then, like the compiler's -I list, under src/, libs/
# and the tree's root. System and generated headers resolve to nothing and are not checked.
# Exit code 0 when the tree keeps the rules; each fault is printed as "file: include".
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Each helper sets REPLY instead of printing, so that the loop forks no subshell per include.
layer_of() {
  case "$1" in
    src/pkg/errors | src/pkg/errors/* | src/pkg/log | src/pkg/log/* | src/pkg/text | src/pkg/text/* | \
      src/pkg/base64 | src/pkg/base64/* | src/pkg/timeutil | src/pkg/timeutil/* | \
      src/pkg/utils | src/pkg/utils/*) REPLY=0 ;;
    libs/*) REPLY=1 ;;
    src/pkg/*) REPLY=2 ;;
    src/program | src/program/* | src/main.cpp) REPLY=4 ;;
    src/*) REPLY=3 ;;
    *) REPLY="" ;;
  esac
}

# The package folder of a file: its nearest directory with a CMakeLists.txt.
declare -A package_cache
package_of() {
  local d=${1%/*}
  [ "$d" = "$1" ] && d=.
  if [ -n "${package_cache[$d]+x}" ]; then REPLY=${package_cache[$d]}; return; fi
  local start=$d
  while [ "$d" != "." ] && [ ! -f "$d/CMakeLists.txt" ]; do
    case "$d" in */*) d=${d%/*} ;; *) d=. ;; esac
  done
  package_cache[$start]=$d
  REPLY=$d
}

is_test() { case "$1" in *_test.cpp | *_test.h) return 0 ;; *) return 1 ;; esac; }

# Folds "." and ".." out of a relative path.
fold_path() {
  local IFS=/ part out=()
  for part in $1; do
    case "$part" in
      "" | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  REPLY="${out[*]}"
}

# The tree path an include names, or "" for a system or generated header.
# $1: the including file, $2: the form (q or a), $3: the include's text.
resolve() {
  local cand="" dir=${1%/*} root
  if [ "$2" = q ] && [ -f "$dir/$3" ]; then
    cand="$dir/$3"
  else
    for root in src libs .; do
      if [ -f "$root/$3" ]; then cand="$root/$3"; break; fi
    done
  fi
  REPLY=""
  [ -n "$cand" ] || return 0
  fold_path "$cand"
}

faults=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r file; do
  layer_of "$file"
  from_layer=$REPLY
  package_of "$file"
  from_pkg=$REPLY
  while read -r form inc; do
    resolve "$file" "$form" "$inc"
    target=$REPLY
    [ -n "$target" ] || continue
    case "$target" in
      testing/*)
        if ! is_test "$file"; then
          echo "production code includes test support: $file: $inc"
          faults=$((faults + 1))
        fi
        continue
        ;;
      src/* | libs/*) ;;
      *) continue ;;
    esac
    package_of "$target"
    to_pkg=$REPLY
    [ "$to_pkg" = "$from_pkg" ] && continue
    # A test is a leaf: nothing includes it, so it closes no loop.
    is_test "$file" || echo "$from_pkg $to_pkg" >>"$edges"
    layer_of "$target"
    if [ "$REPLY" -gt "$from_layer" ]; then
      echo "upward include: $file: $inc"
      faults=$((faults + 1))
    fi
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/q \1/p' \
    -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/a \1/p' "$file")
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

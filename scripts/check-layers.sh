#!/usr/bin/env bash
# Checks the include layers of src/ and libs/, bottom up:
#   0 foundation  base/*      (errors, log, text, base64, timeutil, utils)
#   1 libs        libs/*        (may include only layers 0 and 1)
#   2 packages    src/pkg
#   3 controller  src/* outside src/pkg and src/program
#   4 program     src/program, src/main.cpp
# An include may go to its own layer or a lower one, never to a higher one; and no two package
# folders (directories with a CMakeLists.txt) may include each other, directly or around a
# loop (tests are leaves and count only for the layers). Tests are the *_test.cpp files and
# the test-only headers, named *_test.h; only they may include testing/ (the shared test
# doubles), and no production file may include a *_test.h, its own package's or another's.
# An include of another package's header must be declared: the target file's package target is
# in the including package's DEPS (its tests: DEPS, TEST_DEPS and the package itself), directly
# or through the DEPS of a declared target, which CMake passes on as PUBLIC. Headers under
# testing/ serve their package's tests too, so their includes may come from TEST_DEPS. Both
# include forms ("…" and <…>) are resolved: a quoted one first beside the
# including file (so "../x/y.h" counts), then, like the compiler's -I list, under src/, libs/
# and the tree's root. System and generated headers resolve to nothing and are not checked.
# Exit code 0 when the tree keeps the rules; each fault is printed as "file: include".
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
roots=()
for r in base src libs testing; do [ -d "$r" ] && roots+=("$r"); done

# Each helper sets REPLY instead of printing, so that the loop forks no subshell per include.
layer_of() {
  case "$1" in
    base | base/*) REPLY=0 ;;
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

# The targets each package folder declares, read from its CMakeLists.txt: sc_package()'s NAME,
# DEPS and TEST_DEPS, or add_library() and target_link_libraries() (a "*_test" target's
# libraries count as TEST_DEPS). Prints "folder name", then "folder D|T dep..." lines.
read_targets() {
  local l
  for l in "$@"; do
    awk -v dir="${l%/CMakeLists.txt}" '
      { sub(/#.*/, ""); text = text " " $0 }
      END {
        name = dir; sub(/^(src|libs)\//, "", name); gsub(/\//, "_", name)
        deps = ""; tdeps = ""
        if (match(text, /sc_package\([^)]*\)/)) {
          n = split(substr(text, RSTART + 11, RLENGTH - 12), tok, /[ \t]+/); cur = ""
          for (i = 1; i <= n; i++) {
            t = tok[i]
            if (t == "") continue
            if (t ~ /^(NAME|DEPS|TEST_DEPS|SOURCES|BEAST|NO_TESTS)$/) { cur = t; continue }
            if (cur == "NAME") name = t
            else if (cur == "DEPS") deps = deps " " t
            else if (cur == "TEST_DEPS") tdeps = tdeps " " t
          }
        } else {
          if (match(text, /add_library\([ \t]*[A-Za-z0-9_]+/)) {
            name = substr(text, RSTART + 12, RLENGTH - 12); gsub(/[ \t]/, "", name)
          }
          rest = text
          while (match(rest, /target_link_libraries\([^)]*\)/)) {
            n = split(substr(rest, RSTART + 22, RLENGTH - 23), tok, /[ \t]+/)
            rest = substr(rest, RSTART + RLENGTH)
            tgt = ""
            for (i = 1; i <= n; i++) {
              t = tok[i]
              if (t == "" || t ~ /^(PUBLIC|PRIVATE|INTERFACE)$/) continue
              if (tgt == "") { tgt = t; continue }
              if (tgt ~ /_test$/) tdeps = tdeps " " t; else deps = deps " " t
            }
          }
        }
        print dir " N " name; print dir " D" deps; print dir " T" tdeps
      }' "$l"
  done
}

declare -A pkg_name name_deps pkg_deps pkg_tdeps
while read -r dir kind rest; do
  case "$kind" in
    N) pkg_name[$dir]=$rest ;;
    D) pkg_deps[$dir]=$rest ;;
    T) pkg_tdeps[$dir]=$rest ;;
  esac
done < <(read_targets $(find "${roots[@]}" -name CMakeLists.txt -not -path '*/node_modules/*' | sort))
for dir in "${!pkg_name[@]}"; do name_deps[${pkg_name[$dir]}]=${pkg_deps[$dir]}; done

# The targets reachable from a list of targets through their DEPS, as " a b c ".
declare -A reach_cache
reach() {
  local key="k $1"
  if [ -n "${reach_cache[$key]+x}" ]; then REPLY=${reach_cache[$key]}; return; fi
  local -A seen=()
  local todo=($1) t out=" "
  while [ ${#todo[@]} -gt 0 ]; do
    t=${todo[-1]}
    unset 'todo[-1]'
    [ -n "${seen[$t]+x}" ] && continue
    seen[$t]=1
    out+="$t "
    [ -n "${name_deps[$t]+x}" ] && todo+=(${name_deps[$t]})
  done
  reach_cache[$key]=$out
  REPLY=$out
}

faults=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r file; do
  layer_of "$file"
  from_layer=$REPLY
  package_of "$file"
  from_pkg=$REPLY
  declared=""
  if [ -n "${pkg_name[$from_pkg]+x}" ]; then
    if is_test "$file"; then
      reach "${pkg_name[$from_pkg]} ${pkg_deps[$from_pkg]} ${pkg_tdeps[$from_pkg]}"
    else
      case "$file" in
        testing/*.h) reach "${pkg_deps[$from_pkg]} ${pkg_tdeps[$from_pkg]}" ;;
        *) reach "${pkg_deps[$from_pkg]}" ;;
      esac
    fi
    declared=$REPLY
  fi
  while read -r form inc; do
    resolve "$file" "$form" "$inc"
    target=$REPLY
    [ -n "$target" ] || continue
    if [ "${target%_test.h}" != "$target" ] && ! is_test "$file"; then
      echo "production code includes a test header: $file: $inc"
      faults=$((faults + 1))
      continue
    fi
    case "$target" in
      testing/*)
        if ! is_test "$file" && [ "${file#testing/}" = "$file" ]; then
          echo "production code includes test support: $file: $inc"
          faults=$((faults + 1))
          continue
        fi
        ;;
      src/* | libs/*) ;;
      *) continue ;;
    esac
    package_of "$target"
    to_pkg=$REPLY
    [ "$to_pkg" = "$from_pkg" ] && continue
    if [ -n "$declared" ] && [ -n "${pkg_name[$to_pkg]+x}" ] &&
      [[ "$declared" != *" ${pkg_name[$to_pkg]} "* ]]; then
      echo "include of a target not declared (${pkg_name[$to_pkg]}): $file: $inc"
      faults=$((faults + 1))
    fi
    case "$file:$target" in testing/* | *:testing/*) continue ;; esac
    # A test is a leaf: nothing includes it, so it closes no loop.
    is_test "$file" || echo "$from_pkg $to_pkg" >>"$edges"
    layer_of "$target"
    if [ "$REPLY" -gt "$from_layer" ]; then
      echo "upward include: $file: $inc"
      faults=$((faults + 1))
    fi
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/q \1/p' \
    -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/a \1/p' "$file")
done < <(find "${roots[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -not -path '*/node_modules/*' | sort)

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

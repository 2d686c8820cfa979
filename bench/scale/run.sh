#!/bin/sh
# Runs the scale harness at each fleet size given (default 200 1000 2000) and prints the
# summaries; the per-second samples are in $SCALE_OUT/scale-N.csv.
#   bench/scale/run.sh [build dir] [sizes...]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ $# -gt 0 ] && shift
sizes=${*:-200 1000 2000}
out=${SCALE_OUT:-$here/out}
mkdir -p "$out"
cmake --build "$build" -j "${SCALE_BUILD_JOBS:-8}" --target rivizezozud scale_harness >/dev/null
for n in $sizes; do
  echo "== $n devices"
  (cd "$out" && SC_BUILD_DIR="$build" SCALE_DEVICES=$n SCALE_OUT="$out" \
    "$build/bench/scale/scale_harness" --gtest_brief=1 >"$out/harness-$n.log" 2>&1) ||
    { echo "harness failed, see $out/harness-$n.log"; tail -20 "$out/harness-$n.log"; }
  cat "$out/scale-$n.txt" 2>/dev/null || true
done

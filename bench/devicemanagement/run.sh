#!/bin/sh
# Runs the devices-query benchmark and graphql-js over the same workload, and prints the time
# per query of each and the ratio.   bench/devicemanagement/run.sh [build dir]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -d "$here/node_modules/graphql" ] || (cd "$here" && npm install --no-audit --no-fund >/dev/null)
BENCH_DM_WORKLOAD=$work/workload "$build/bench/devicemanagement/devicemanagement_bench" \
  --benchmark_out="$work/cpp.json" --benchmark_out_format=json --benchmark_min_time=2 | grep -v " INFO "
node "$here/bench.js" "$work/workload" | tee "$work/js.txt"
node -e '
const fs = require("fs");
const cpp = JSON.parse(fs.readFileSync(process.argv[1]));
const js = JSON.parse(fs.readFileSync(process.argv[2], "utf8").trim().split("\n").pop());
for (const b of cpp.benchmarks) {
  const ms = b.real_time, ref = js[b.label];
  if (ref === undefined) { console.log(`${b.name}: ${ms.toFixed(2)} ms`); continue; }
  console.log(`${b.label}: ours ${ms.toFixed(2)} ms, graphql-js ${ref.toFixed(2)} ms, ${(ref / ms).toFixed(1)}x`);
}' "$work/cpp.json" "$work/js.txt"

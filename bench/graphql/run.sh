#!/bin/sh
# Runs bench_graphql and graphql-js (npm graphql 16.8.1, installed here for the benchmark only)
# over the same workload, and prints the ratios: the text answer against execute +
# JSON.stringify, parse+validate+execute as a value against graphqlSync, the cached execute
# as a value against execute.   bench/graphql/run.sh [build dir] [rounds]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -d "$here/node_modules/graphql" ] || (cd "$here" && npm install --no-audit --no-fund >/dev/null)
uptime
i=1
while [ "$i" -le "$rounds" ]; do
  "$build/bench/graphql/bench_graphql" --benchmark_filter='BM_ParseValidateExecute$|BM_CachedExecute$|BM_CachedExecuteText$' \
    --benchmark_out="$work/cpp$i.json" --benchmark_out_format=json --benchmark_min_time=2 >/dev/null
  node "$here/bench.js" | tail -1 > "$work/js$i.txt"
  node -e '
const fs = require("fs");
const cpp = {};
for (const b of JSON.parse(fs.readFileSync(process.argv[1])).benchmarks) cpp[b.name] = b.real_time;
const js = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const row = (what, ours, ref) => console.log(`${what}: ours ${ours.toFixed(1)} us, graphql-js ${ref.toFixed(1)} us, ${(ref / ours).toFixed(1)}x`);
console.log(`round ${process.argv[3]}`);
row("text answer (cached) vs execute+stringify", cpp.BM_CachedExecuteText, js.text_us);
row("parse+validate+execute as a value vs graphqlSync", cpp.BM_ParseValidateExecute, js.full_us);
row("cached execute as a value vs execute", cpp.BM_CachedExecute, js.cached_us);' "$work/cpp$i.json" "$work/js$i.txt" "$i"
  i=$((i + 1))
done
uptime

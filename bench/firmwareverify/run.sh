#!/usr/bin/env bash
# Verification and store-hash throughput on a signed 128 MiB image beside `sha256sum` of the
# same file (and `openssl dgst -sha256`), REPS runs (default 3); prints each run and the
# medians in MB/s (10^6 bytes/s).
# Usage: bench/firmwareverify/run.sh <build dir>
set -euo pipefail
build=${1:-build}
reps=${REPS:-3}
bin="$build/bench/firmwareverify/firmwareverify_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image="$work/image"

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

for r in $(seq "$reps"); do
  FIRMWAREVERIFY_KEEP="$image" "$bin" --benchmark_format=json --benchmark_min_time=2 \
    >"$work/run$r.json"
  bytes=$(stat -c %s "$image")
  cat "$image" >/dev/null  # same page-cache state as the benchmark's reads
  # sha256sum, and `openssl dgst` as the reference for the library the product hashes with.
  for tool in sha256sum openssl; do
    cmd=(sha256sum "$image")
    [ "$tool" = openssl ] && cmd=(openssl dgst -sha256 "$image")
    command -v "$tool" >/dev/null || continue
    start=$(date +%s.%N)
    "${cmd[@]}" >/dev/null
    end=$(date +%s.%N)
    awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f\n", b / (e - s) / 1e6}' \
      >>"$work/$tool"
  done
  python3 - "$work/run$r.json" >>"$work/bench" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    print(f'{b["name"]} {b["bytes_per_second"] / 1e6:.1f}')
PY
  echo "run $r: sha256sum $(tail -1 "$work/sha256sum"); openssl dgst $(tail -1 "$work/openssl" 2>/dev/null); $(tail -3 "$work/bench" | tr '\n' ';')"
done
echo "medians over $reps runs (MB/s):"
for name in $(awk '{print $1}' "$work/bench" | sort -u); do
  echo "  $name $(awk -v n="$name" '$1 == n {print $2}' "$work/bench" | median)"
done
echo "  sha256sum $(median <"$work/sha256sum")"
[ -f "$work/openssl" ] && echo "  openssl-dgst-sha256 $(median <"$work/openssl")"

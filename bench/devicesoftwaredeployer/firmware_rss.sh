#!/usr/bin/env bash
# Ten devices upgraded at once with 16 MiB and then 128 MiB images, REPS runs (default 3, one
# process each, as the peak RSS is a process's high-water mark); prints each run and the
# medians of the time to all upgraded and of the deployer's peak RSS.
# Usage: bench/devicesoftwaredeployer/firmware_rss.sh <build dir>
set -euo pipefail
build=${1:-build}
reps=${REPS:-3}
bin="$build/bench/devicesoftwaredeployer/devicesoftwaredeployer_firmware_rss_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for r in $(seq "$reps"); do
  "$bin" --benchmark_out="$work/run$r.json" --benchmark_out_format=json >"$work/run$r.log" 2>&1 ||
    { tail -20 "$work/run$r.log" >&2; exit 1; }
done
python3 - "$work"/run*.json <<'PY'
import json, statistics, sys
rows = {}
for n, path in enumerate(sys.argv[1:], 1):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f'run {n}: {b["name"]}: {b.get("error_message")}')
        mib = int(b["image_MiB"])
        rows.setdefault(mib, []).append((b["real_time"], b["maxrss_MiB"]))
        print(f'run {n}: {mib} MiB images: {b["real_time"]:.0f} ms, peak RSS {b["maxrss_MiB"]:.1f} MiB')
print(f"medians over {len(sys.argv) - 1} runs:")
for mib, v in sorted(rows.items()):
    t = statistics.median(x[0] for x in v)
    m = statistics.median(x[1] for x in v)
    print(f"  {mib} MiB images: all 10 upgraded in {t:.0f} ms, peak RSS {m:.1f} MiB")
PY

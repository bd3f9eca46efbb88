#!/usr/bin/env bash
# Builds the release preset and runs every benchmark (bench/*_bench.cpp), five repetitions
# each (the soak and the idle watch thread run once: their figures are counts over one long
# run), then prints one summary table: median, minimum and maximum of every figure over the
# repetitions, with the goal beside each figure that has one (scripts/bench-summary.py).
# The JSON results stay in build/release/bench-results. Extra arguments go to each
# benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
out=build/release/bench-results
rm -rf "$out"
mkdir -p "$out"
for b in build/release/bench/bench_*; do
  [[ -x $b ]] || continue
  name=$(basename "$b")
  echo "== $name =="
  reps=(--benchmark_repetitions=5)
  # One long run each (VORNIK_SOAK_LOGONS, VORNIK_SOAK_CYCLES).
  [[ $name == bench_soak ]] && reps=()
  "$b" "${reps[@]}" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" |
    grep -E '^(Benchmark|-|BM_)' | grep -vE '_(mean|median|stddev|cv) ' || true
done
echo
echo "== summary =="
python3 scripts/bench-summary.py "$out"/*.json

#!/usr/bin/env bash
# Builds the release preset and runs every benchmark (bench/*_bench.cpp), reporting the
# median of five repetitions (the soak runs once). Extra arguments go to each benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
for b in build/release/bench/bench_*; do
  [[ -x $b ]] || continue
  if [[ $(basename "$b") == bench_soak ]]; then
    # One long run each (VORNIK_SOAK_LOGONS, VORNIK_SOAK_CYCLES): its figures are the
    # start and end counts, not a time.
    echo "== bench_soak =="
    "$b" "$@" | grep -E '^(Benchmark|-|BM_)' || true
    continue
  fi
  echo "== $(basename "$b") =="
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@" |
    grep -E '^(Benchmark|-|.*_median)' || true
done

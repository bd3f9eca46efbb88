#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang-16 with ASan + UBSan) and runs each
# one over a working copy of its checked-in seed corpus.
#
#   scripts/run-fuzz.sh                 every target for 10 s (what the test run does)
#   scripts/run-fuzz.sh --time 3600     every target for an hour
#   scripts/run-fuzz.sh --time 600 card emulator    named targets only
#
# A finding stops the run with a non-zero exit status; the input that caused it is kept
# under build/fuzz/findings/<target>/ and can be replayed with
#   build/fuzz/tests/fuzz/fuzz_<target> build/fuzz/findings/<target>/<file>
# The working corpora (build/fuzz/corpus/) grow from run to run; `fuzz_seeds DIR` writes
# the seed corpora of tests/fuzz/corpus/ again.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
targets=()
while (($#)); do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(ls tests/fuzz/corpus)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_targets

bin=build/fuzz/tests/fuzz
status=0
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  cp -n tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  log=build/fuzz/$t.log
  if "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz_$t: FINDING (kept in $findings/):"
    grep -E -m 12 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x' "$log" || tail -20 "$log"
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the Windows DLLs (MinGW-w64 cross build), loaded and called under Wine, and brisco's
#      dialogs shown for real (Wine on Xvfb, driven by xdotool),
#   2. the Linux build under AddressSanitizer + UndefinedBehaviorSanitizer with all unit,
#      integration (a private pcscd each) and export tests, the DLLs' exports included,
#   3. the thread-heavy suites (names containing "Concurrency") under ThreadSanitizer,
#   4. every fuzz target for a short time over its seed corpus (scripts/run-fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh

jobs=$(nproc)
root=$PWD

echo "== Windows DLLs (mingw) =="
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
echo "== Windows DLLs under Wine =="
(cd build/mingw/deliverables &&
  WINEPREFIX="$root/build/mingw/wineprefix" WINEDEBUG=-all timeout 300 wine dll_smoke.exe)
(cd build/mingw/platform &&
  WINEPREFIX="$root/build/mingw/wineprefix" WINEDEBUG=-all timeout 300 wine packaging_smoke.exe)
echo "== brisco's dialogs under Wine on Xvfb (screenshots in build/mingw/screenshots) =="
WINEPREFIX="$root/build/mingw/wineprefix" timeout 600 \
  cardlib/dialogs/tests/dialogs_wine.sh build/mingw/dialogs-wine build/mingw/screenshots

echo "== Linux, ASan + UBSan =="
cmake --preset asan-ubsan -DVORNIK_WINDOWS_DLL_DIR="$root/build/mingw/deliverables" >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset asan-ubsan -j "$jobs" --timeout 300

echo "== Linux, ThreadSanitizer (Concurrency suites) =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target concurrency_tests
ctest --preset tsan -j "$jobs" --timeout 300 -R Concurrency --no-tests=error

echo "== Fuzz targets (libFuzzer, ${VORNIK_FUZZ_SECONDS:-10} s each) =="
scripts/run-fuzz.sh --time "${VORNIK_FUZZ_SECONDS:-10}"

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the Windows DLLs (MinGW-w64 cross build), loaded and called under Wine, vornik-admin.exe
#      run there without a card, and brisco's dialogs shown for real (Wine on Xvfb, driven
#      by xdotool),
#      then (after the Linux build, whose vornik-vicc it needs) vornik.dll logging on under
#      Wine through a private pcscd for every card family (tests/wine/logon_wine.sh),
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
echo "== Windows DLLs: imports (system DLLs only), version resources, the MSI's tables =="
# The project() version, as CMake wrote it into the build folder.
version=$(cat build/mingw/project-version)
scripts/check-dll-imports.sh --version "$version" build/mingw/deliverables/vornik.dll build/mingw/deliverables/brisco.dll
deploy/build-msi.sh build/mingw/deliverables/vornik.dll build/mingw/deploy/vornik.msi "$version"
deploy/check-msi.sh build/mingw/deploy/vornik.msi
echo "== Windows DLLs under Wine =="
# One Wine prefix for the whole run, made here once and reused by every Wine stage.
export WINEPREFIX="$root/build/mingw/wineprefix"
WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true
(cd build/mingw/deliverables && WINEDEBUG=-all timeout 300 wine dll_smoke.exe)
(cd build/mingw/platform && WINEDEBUG=-all timeout 300 wine packaging_smoke.exe)
echo "== vornik-admin.exe under Wine (imports, no card) =="
scripts/check-dll-imports.sh --version "$version" build/mingw/apps/admin/vornik-admin.exe
timeout 600 apps/admin/tests/admin_wine.sh build/mingw/apps/admin/vornik-admin.exe
echo "== brisco's dialogs under Wine on Xvfb (screenshots in build/mingw/screenshots) =="
WINEPREFIX="$root/build/mingw/wineprefix" timeout 600 \
  cardlib/dialogs/tests/dialogs_wine.sh build/mingw/dialogs-wine build/mingw/screenshots

echo "== Linux, ASan + UBSan =="
cmake --preset asan-ubsan -DVORNIK_WINDOWS_DLL_DIR="$root/build/mingw/deliverables" >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset asan-ubsan -j "$jobs" --timeout 300

echo "== vornik.dll logging on under Wine through pcscd (all four families) =="
timeout 600 tests/wine/logon_wine.sh build/mingw/logon-wine build/asan-ubsan/apps/vicc/vornik-vicc

echo "== Linux, ThreadSanitizer (Concurrency suites) =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target concurrency_tests
ctest --preset tsan -j "$jobs" --timeout 300 -R Concurrency --no-tests=error

echo "== Fuzz targets (libFuzzer, ${VORNIK_FUZZ_SECONDS:-10} s each) =="
scripts/run-fuzz.sh --time "${VORNIK_FUZZ_SECONDS:-10}"

#!/usr/bin/env bash
# Runs every test: the native tests (Release), the Windows tests under Wine,
# the native tests again on the portable code paths, the native tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of every
# fuzz target with its seed corpus.
#
# KEZ_FUZZ_SECONDS sets the time per fuzz target (default 10).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"

status=0
step() { echo; echo "== [$(date +%H:%M:%S), ${SECONDS}s] $*"; }

python3 "$ROOT/scripts/check_includes.py" || status=1

step "build: native and mingw-w64 (x86_64 with tests, i686 products)"
configure_and_build "$BUILD/release" -DCMAKE_BUILD_TYPE=Release -DKEZ_WINDOWS=ON -DKEZ_BENCH=OFF \
  -DKEZ_WIN32_MODULE_ONLY=ON
prepare_wine

step "tests: native and Windows (Wine)"
ctest --test-dir "$BUILD/release" --output-on-failure -j "$JOBS" || status=1

step "tests: portable code paths (no CPU-specific instructions)"
KEZ_FORCE_PORTABLE=1 ctest --test-dir "$BUILD/release" --output-on-failure -j "$JOBS" \
  -E '^win64_' || status=1

step "build and tests: AddressSanitizer + UndefinedBehaviorSanitizer (clang), with the fuzz targets"
# One instrumented build serves the sanitizer run of the tests and the fuzz
# targets alike.
configure_and_build "$BUILD/asan" -DCMAKE_BUILD_TYPE=Debug -DKEZ_SANITIZE=ON -DKEZ_FUZZ=ON -DKEZ_WINDOWS=OFF \
  -DKEZ_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$BUILD/asan" --output-on-failure -j "$JOBS" || status=1

step "static checks: cppcheck (scripts/lint.sh runs clang-tidy as well)"
"$ROOT/scripts/lint.sh" --cppcheck-only || status=1

step "fuzz targets: corpus replay and a short run each"
seconds="${KEZ_FUZZ_SECONDS:-10}"
shopt -s nullglob
for target in "$BUILD"/asan/fuzz/fuzz_*; do
  name="$(basename "$target")"
  name="${name#fuzz_}"
  corpus="$ROOT/fuzz/corpus/$name"
  work="$BUILD/asan/fuzz-work/$name"
  mkdir -p "$work" "$corpus"
  echo "-- $name"
  if ! "$target" -runs=0 "$corpus" >"$work/replay.log" 2>&1; then
    tail -30 "$work/replay.log"; status=1; continue
  fi
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work" "$corpus" >"$work/run.log" 2>&1; then
    tail -30 "$work/run.log"; status=1
  fi
done

echo
echo "== finished after ${SECONDS}s"
if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== FAILURES (see above)"; fi
exit "$status"

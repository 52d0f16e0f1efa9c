#!/usr/bin/env bash
# Runs every test: the native tests (Release), the Windows tests under Wine,
# the native tests again on the portable code paths, the native tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the static checks of src/ (cppcheck and clang-tidy) and a
# short run of every fuzz target. Every fuzz corpus is replayed by the
# ordinary tests (natively, under Wine and under the sanitizers). Warnings are
# errors here.
#
# Builds into build/test, build/asan and build/tsan (presets test, asan and
# tsan); clang-tidy reads the compile commands of build/lint.
# KEZ_FUZZ_SECONDS sets the time per fuzz target (default 10).
# The sample archives are required (../shared/samples beside the source tree,
# or KEZ_SAMPLES_DIR): a missing folder fails the tests that read them.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"

status=0
step() { echo; echo "== [$(date +%H:%M:%S), ${SECONDS}s] $*"; }
samples=()
if [ -n "${KEZ_SAMPLES_DIR:-}" ]; then samples=(-DKEZ_SAMPLES_DIR="$KEZ_SAMPLES_DIR"); fi
export KEZ_REQUIRE_SAMPLES=1

python3 "$ROOT/scripts/check_includes.py" || status=1

step "build: native and mingw-w64 (x86_64 with tests, i686 module)"
configure_and_build test "${samples[@]}"
prepare_wine

step "tests: native and Windows (Wine)"
ctest --test-dir "$BUILD/test" --output-on-failure -j "$JOBS" || status=1

step "tests: portable code paths (no CPU-specific instructions)"
KEZ_FORCE_PORTABLE=1 ctest --test-dir "$BUILD/test" --output-on-failure -j "$JOBS" \
  -E '^win64_' || status=1

step "build and tests: AddressSanitizer + UndefinedBehaviorSanitizer (clang), with the fuzz targets"
# One instrumented build serves the sanitizer run of the tests and the fuzz
# targets alike.
configure_and_build asan "${samples[@]}"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$BUILD/asan" --output-on-failure -j "$JOBS" || status=1

step "build and tests: ThreadSanitizer (clang), the threaded tests"
# Only the tool and the programs of the threaded tests are built. A finished
# worker that the fatal end of a run leaves unjoined is no fault (the process
# ends there), so thread leaks are not reported; any race ends its program.
# Nor does a program wait a second at its end while other threads still run
# (the sanitizer's default, for races in exit handlers, which an end through
# _exit does not run): the fault sweeps end hundreds of such processes.
(cd "$ROOT" && cmake --preset tsan -B "$BUILD/tsan" "${samples[@]}" >/dev/null) \
  || die "configuring $BUILD/tsan (preset tsan) failed"
cmake --build "$BUILD/tsan" -j "$JOBS" --target kez test_archive test_extract test_lzpack test_tool test_unpack \
  || die "building $BUILD/tsan failed"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:atexit_sleep_ms=0 \
  ctest --test-dir "$BUILD/tsan" --output-on-failure -j "$JOBS" -L threads || status=1

step "static checks: cppcheck and clang-tidy over src/"
"$ROOT/scripts/lint.sh" || status=1

step "fuzz targets: a short run each"
seconds="${KEZ_FUZZ_SECONDS:-10}"
shopt -s nullglob
targets=()
for target in "$BUILD"/asan/fuzz/fuzz_*; do
  # fuzz_replay_* are the corpus replays of the ordinary tests.
  [[ "$(basename "$target")" == fuzz_replay_* ]] || targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets were built"; status=1; }
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  name="${name#fuzz_}"
  corpus="$ROOT/fuzz/corpus/$name"
  work="$BUILD/asan/fuzz-work/$name"
  mkdir -p "$work" "$corpus"
  echo "-- $name"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work" "$corpus" >"$work/run.log" 2>&1; then
    tail -30 "$work/run.log"; status=1
  fi
done

echo
echo "== finished after ${SECONDS}s"
if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== FAILURES (see above)"; fi
exit "$status"

#!/usr/bin/env bash
# Static checks of src/: cppcheck (quick; the test command runs it too) and,
# unless --cppcheck-only is given, clang-tidy with the checks of .clang-tidy
# over every file the Linux build compiles. Exits non-zero on any finding.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
status=0

echo "== cppcheck"
if ! (cd "$ROOT" && cppcheck --quiet --std=c++20 --language=c++ -j "$JOBS" --enable=warning,performance,portability \
     --inline-suppr --suppressions-list=scripts/cppcheck-suppressions.txt --error-exitcode=1 \
     -I src -i src/os/win32 -i src/ui/win32 src); then
  status=1
fi

if [ "${1:-}" != "--cppcheck-only" ]; then
  echo "== clang-tidy"
  cmake -S "$ROOT" -B "$BUILD/lint" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKEZ_WINDOWS=OFF \
    -DKEZ_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
  findings="$(cd "$ROOT" && find src -name '*.cpp' -not -path '*/win32/*' -print0 |
    xargs -0 -P "$JOBS" -n 4 clang-tidy -p "$BUILD/lint" --quiet 2>/dev/null | grep -E 'warning:|error:' | sort -u)"
  if [ -n "$findings" ]; then
    echo "$findings"
    status=1
  fi
fi

if [ "$status" -eq 0 ]; then echo "== lint clean"; else echo "== lint FINDINGS (see above)"; fi
exit "$status"

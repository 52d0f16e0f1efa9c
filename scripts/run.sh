#!/usr/bin/env bash
# Builds everything (Linux and Windows) and runs the main job: the kez tool
# and the self-extracting module starting.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"

echo "== building (native and mingw-w64)"
configure_and_build "$BUILD/release" -DCMAKE_BUILD_TYPE=Release -DKEZ_WINDOWS=ON
prepare_wine

KEZ="$BUILD/release/src/kez"
MODULE="$BUILD/release/win64/src/kezsfx.exe"

if [ -x "$KEZ" ]; then
  echo "== kez"
  "$KEZ" --help || true
fi
if [ -f "$MODULE" ]; then
  echo "== kezsfx.exe ($(stat -c %s "$MODULE") bytes) under Wine"
  set +e
  "$WINE64" "$MODULE" -s
  echo "kezsfx.exe ended with exit code $?"
  set -e
fi

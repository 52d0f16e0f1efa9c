#!/usr/bin/env bash
# Builds everything (Linux and Windows) and runs the main job: the kez tool
# and the self-extracting module starting.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"

echo "== building (native and mingw-w64)"
configure_and_build "$BUILD/release" -DCMAKE_BUILD_TYPE=Release -DKEZ_WINDOWS=ON -DKEZ_WIN32_MODULE_ONLY=OFF
prepare_wine

KEZ="$BUILD/release/src/kez"
MODULE="$BUILD/release/win64/src/kezsfx.exe"
DEMO="$BUILD/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO"

echo "== kez"
"$KEZ" --help
if [ -f "$MODULE" ]; then
  echo
  echo "== kez sfx: a demo installer from examples/demo"
  (cd "$ROOT/examples/demo" && "$KEZ" sfx --module "$MODULE" --script script.txt -5 "$DEMO/setup.exe" files)
  echo
  echo "== kez list, test and extract of the installer"
  "$KEZ" list "$DEMO/setup.exe"
  "$KEZ" test -q "$DEMO/setup.exe"
  "$KEZ" x -q -o "$DEMO/extracted" "$DEMO/setup.exe"
  find "$DEMO/extracted" -type f | sed "s|$DEMO/||"
  echo
  echo "== the module starting under Wine ($(stat -c %s "$MODULE") bytes)"
  set +e
  (cd "$DEMO" && "$WINE64" setup.exe -s)
  echo "setup.exe ended with exit code $?"
  set -e
fi

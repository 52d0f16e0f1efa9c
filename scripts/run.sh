#!/usr/bin/env bash
# Builds everything (Linux and Windows) and runs the main job: the kez tool
# and the demo installer made from examples/demo, run under Wine and pressed
# through its dialogs (screenshots under build/screenshots). Fails when the
# installer fails or leaves less than its script promises.
# Builds into build/release (preset release). Any step that fails ends the
# script with an error.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"

echo "== building (native and mingw-w64)"
configure_and_build release
prepare_wine

KEZ="$BUILD/release/src/kez"
MODULE="$BUILD/release/win64/src/kezsfx.exe"
DEMO="$BUILD/demo"
[ -x "$KEZ" ] || die "kez was not built ($KEZ)"
[ -f "$MODULE" ] || die "the module was not built ($MODULE)"
rm -rf "$DEMO"
mkdir -p "$DEMO"

echo "== kez"
"$KEZ" --help

echo
echo "== kez sfx: a demo installer from examples/demo"
(cd "$ROOT/examples/demo/files" && "$KEZ" sfx --module "$MODULE" --script ../script.txt -5 "$DEMO/setup.exe" .)

echo
echo "== kez list, test and extract of the installer"
"$KEZ" list "$DEMO/setup.exe"
"$KEZ" test -q "$DEMO/setup.exe"
"$KEZ" x -q -o "$DEMO/extracted" "$DEMO/setup.exe"
find "$DEMO/extracted" -type f | sed "s|$DEMO/||"

echo
echo "== the installer under Wine ($(stat -c %s "$MODULE") bytes of module), pressed through its dialogs"
PRESS="$BUILD/release/win64/tests/kezpress.exe"
SHOTS="$BUILD/screenshots"
TARGET="$WINEPREFIX/drive_c/Program Files/DoxpanDemo"
DESKTOP="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/Desktop"
mkdir -p "$SHOTS"
rm -rf "$TARGET" "$SHOTS"/demo_*.png
rm -f "$DESKTOP/Doxpan demo readme.lnk"
display=()
if [ -z "${DISPLAY:-}" ]; then display=(xvfb-run -a -s "-screen 0 1280x1024x24"); fi
set +e
(cd "$DEMO" && KEZ_SCREENSHOT_DIR="$SHOTS" "${display[@]}" "$WINE64" "$PRESS" setup.exe)
code=$?
set -e
if [ "$code" -ne 0 ]; then
  echo "run.sh: the demo installer failed (exit code $code); screenshots in $SHOTS" >&2
  exit 1
fi
missing=0
for f in readme.txt docs/licence.txt setup-ran.txt; do
  if [ ! -f "$TARGET/$f" ]; then echo "run.sh: the installer left no $TARGET/$f" >&2; missing=1; fi
done
if [ ! -f "$DESKTOP/Doxpan demo readme.lnk" ]; then echo "run.sh: no shortcut on the desktop" >&2; missing=1; fi
if [ "$missing" -ne 0 ]; then exit 1; fi
echo "installed into $TARGET:"
(cd "$TARGET" && find . -type f | sort)
echo "screenshots: $(ls "$SHOTS"/demo_*.png | tr '\n' ' ')"

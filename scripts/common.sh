# Shared settings of the build and test scripts (sourced).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KEZ_BUILD_DIR:-$ROOT/build}"
JOBS="${KEZ_JOBS:-$(nproc)}"

# One Wine prefix for every Windows program of the run, created once before
# the tests; no installer dialog asks for add-ons, and the shortcuts the
# installers make stay inside the prefix (no menu entries in the home folder).
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINEPREFIX="${WINEPREFIX:-$BUILD/wineprefix}"

die() { echo "error: $*" >&2; exit 1; }

# Sets WINE64 to the 64-bit Wine loader (Debian keeps it outside PATH); call
# it after scripts/setup.sh has installed Wine.
find_wine() {
  if [ -x /usr/lib/wine/wine64 ]; then
    WINE64=/usr/lib/wine/wine64
  elif command -v wine64 >/dev/null; then
    WINE64="$(command -v wine64)"
  else
    die "no 64-bit Wine loader (wine64) found; scripts/setup.sh installs it"
  fi
}

prepare_wine() {
  find_wine
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # wineboot reports failures of optional parts by its exit code; the prefix
    # exists when its registry does.
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
    [ -f "$WINEPREFIX/system.reg" ] || die "wineboot did not create the Wine prefix $WINEPREFIX"
  fi
}

# Configures build/PRESET (under KEZ_BUILD_DIR when set) from the preset of
# CMakePresets.json and builds it. Each script has its own presets, so that
# running one never changes the settings of another's build.
configure_and_build() {  # preset, extra cmake arguments...
  local preset="$1"
  shift
  local dir="$BUILD/$preset"
  (cd "$ROOT" && cmake --preset "$preset" -B "$dir" "$@" >/dev/null) \
    || die "configuring $dir (preset $preset) failed"
  cmake --build "$dir" -j "$JOBS" || die "building $dir failed"
}

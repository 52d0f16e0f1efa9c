# Shared settings of the build and test scripts (sourced).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KEZ_BUILD_DIR:-$ROOT/build}"
JOBS="${KEZ_JOBS:-$(nproc)}"

# One Wine prefix for every Windows program of the run, created once before
# the tests; no installer dialog asks for add-ons.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$BUILD/wineprefix}"

# Debian keeps the 64-bit loader outside PATH.
if [ -x /usr/lib/wine/wine64 ]; then WINE64=/usr/lib/wine/wine64; else WINE64=wine64; fi

prepare_wine() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}

configure_and_build() {  # build-dir, extra cmake arguments...
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

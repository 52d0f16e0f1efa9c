#!/usr/bin/env bash
# Builds the benchmarks and runs them all; each compares against the tools a
# user would otherwise pick (zlib, openssl, gzip, bzip2, xz, zstd, tar) on the
# same data in the same run and prints ratios. KEZ_BENCH_QUICK=1 runs them on
# a tenth of the corpus. Builds into build/bench (preset bench). Every
# benchmark runs even when an earlier one misses its target; the script exits
# non-zero at the end and names the ones that missed.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"
configure_and_build bench
benches=("$BUILD"/bench/bench/bench_*)
[ -x "${benches[0]}" ] || die "no benchmarks were built"
missed=()
run() {
  echo
  echo "== $(basename "$1")${2:+ $2}"
  "$@" || missed+=("$(basename "$1")${2:+ $2}")
}
for bench in "${benches[@]}"; do
  [ -x "$bench" ] || continue
  run "$bench"
  if [ "$(basename "$bench")" = bench_lz_decoder ]; then
    run "$bench" --tools
  fi
done
echo
if [ ${#missed[@]} -gt 0 ]; then
  echo "== targets missed or failed: ${missed[*]}"
  exit 1
fi
echo "== every benchmark met its targets"

#!/usr/bin/env bash
# Builds the benchmarks and runs them all; each compares against the tools a
# user would otherwise pick (zlib, openssl, gzip, bzip2, xz, zstd, tar) on the
# same data in the same run and prints ratios. KEZ_BENCH_QUICK=1 runs them on
# a tenth of the corpus. Builds into build/bench (preset bench).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$ROOT/scripts/setup.sh"
configure_and_build bench
benches=("$BUILD"/bench/bench/bench_*)
[ -x "${benches[0]}" ] || die "no benchmarks were built"
for bench in "${benches[@]}"; do
  [ -x "$bench" ] || continue
  echo
  echo "== $(basename "$bench")"
  "$bench"
  if [ "$(basename "$bench")" = bench_lz_decoder ]; then
    echo
    echo "== bench_lz_decoder --tools"
    "$bench" --tools
  fi
done

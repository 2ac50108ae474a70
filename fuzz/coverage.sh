#!/usr/bin/env bash
# Line and branch coverage that the fuzz corpora reach in the product code:
#   fuzz/coverage.sh CORPUS_ROOT    (CORPUS_ROOT/<target>/ as make fuzz leaves them,
#                                    or fuzz/corpus; JOBS=n limits the build)
# Builds the replay programs with clang's source-based coverage in
# build-cov/, runs every corpus file through its target and prints one
# report per target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=$(cd "${1:?usage: fuzz/coverage.sh CORPUS_ROOT}" && pwd)  # absolute: the runs start in /tmp
build=$root/build-cov
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DD8_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
objects=""
for t in plain arj arj_struct decode decode_fast main decode_diff block_diff bmp; do
  [ -d "$corpus/$t" ] || continue
  rm -f "$build"/$t-*.profraw
  find "$corpus/$t" -type f -print0 | \
    (cd /tmp && LLVM_PROFILE_FILE="$build/$t-%p.profraw" xargs -0 -n 500 "$build/fuzz/fuzz_$t" >/dev/null 2>&1 || true)
  llvm-profdata merge -sparse "$build"/$t-*.profraw -o "$build/$t.profdata"
  printf '%-12s %6d inputs  ' "fuzz_$t" "$(find "$corpus/$t" -type f | wc -l)"
  llvm-cov report "$build/fuzz/fuzz_$t" -instr-profile="$build/$t.profdata" \
    "$root/arj" "$root/d8" "$root/app" "$root/io" "$root/platform" | grep '^TOTAL' | \
    awk '{print "regions " $4 ", lines " $10 ", branches " $13}'
  if [ -z "$objects" ]; then objects="$build/fuzz/fuzz_$t"; else objects="$objects -object $build/fuzz/fuzz_$t"; fi
done
echo "== all targets together"
llvm-profdata merge -sparse "$build"/*.profdata -o "$build/all.profdata.merged"
# shellcheck disable=SC2086
llvm-cov report $objects -instr-profile="$build/all.profdata.merged" \
  "$root/arj" "$root/d8" "$root/app" "$root/io" "$root/platform" | sed "s|$root/||"

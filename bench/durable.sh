#!/usr/bin/env bash
# Durable outputs against --no-sync: 2,000 small files converted into a
# fresh folder and over the BMPs of the run before, ROUNDS rounds each,
# the two modes interleaved.  Prints the median of each and the ratios.
# The folder is made below D8_BENCH_DIR (default: /tmp), so that the file
# system under test (ext4 for the figure in doc/PERFORMANCE.md) is chosen
# by where it lies.
#
#   bench/durable.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: bench/durable.sh BUILD_DIR [ROUNDS]}
rounds=${2:-7}
exe="$(cd "$build" && pwd)/d8tobmp"
src="$(cd "$(dirname "$0")/.." && pwd)/samples/odd.d8"
work=$(mktemp -d "${D8_BENCH_DIR:-/tmp}/d8durable.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for i in $(seq -w 1 2000); do cp "$src" "$work/in/F$i.d8"; done
sync

# Seconds of one run, with the arguments given.
run() {
    local start end
    start=$(date +%s%N)
    "$exe" "$@" "$work/in/*.d8"
    end=$(date +%s%N)
    echo "scale=4; ($end - $start) / 1000000000" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/t"
for _ in $(seq "$rounds"); do
    for mode in durable nosync; do
        flag=(); [ "$mode" = nosync ] && flag=(--no-sync)
        rm -rf "$work/out"; mkdir "$work/out"; sync
        echo "$mode fresh $(run "${flag[@]}" -o "$work/out")" >> "$work/t"
        echo "$mode over $(run "${flag[@]}" -o "$work/out")" >> "$work/t"
    done
done
for kind in fresh over; do
    d=$(awk -v k=$kind '$1 == "durable" && $2 == k { print $3 }' "$work/t" | median)
    n=$(awk -v k=$kind '$1 == "nosync" && $2 == k { print $3 }' "$work/t" | median)
    printf '%-6s durable %.3f s, --no-sync %.3f s, ratio %.2f (target <= 1.5)\n' "$kind" "$d" "$n" "$(echo "$d / $n" | bc -l)"
done

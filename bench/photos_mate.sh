#!/usr/bin/env bash
# bench/photos_mate.sh OUT_DIR BUILD_DIR: makes the benchmark files of a
# second set of real photographs, the nature wallpapers of the Debian
# package mate-backgrounds (backgrounds/mate/nature/, found with dpkg -L),
# with ImageMagick and the project's own encoders (BUILD_DIR/d8pack and
# BUILD_DIR/arjpack).  OUT_DIR is made afresh.
#
# Two montages of different photographs, so that no run of pixels comes
# back within the reach of any window:
#
#   16m  4096 x 4096 (16 MiB of pixels): 2 x 2 tiles of 2048 x 2048, each
#        photograph (2560 x 1600) scaled up to cover its tile and cut to
#        its middle: smooth pictures, which compress well
#   4m   2048 x 2048 (4 MiB of pixels): 2 x 2 tiles of 1024 x 1024, four
#        other photographs scaled down the same way
#
# Each is quantised to 256 colours with and without dithering (fs:
# -dither FloydSteinberg, nd: +dither), as an 8-bit BMP, then packed:
#
#   mate_SIZE_DITHER.bmp     the quantised montage
#   mate_SIZE_DITHER.d8      d8pack -t 16 of it
#   mate_SIZE_DITHER_m1.arj  arjpack -m 1 of the D8 file
#   mate_SIZE_DITHER_m4.arj  arjpack -m 4 of the D8 file
#
# ImageMagick runs on one thread, so the same packages give the same bytes
# on every run.  Exit status 0, 1 when something is missing or fails.
set -euo pipefail

script=photos_mate.sh
# shellcheck source=bench/photolib.sh
source "$(dirname "$0")/photolib.sh"

data=""
if command -v dpkg >/dev/null 2>&1; then
  data=$(dpkg -L mate-backgrounds 2>/dev/null | sed -n 's|/nature/Aqua\.jpg$|/nature|p' | head -n 1)
fi
[ -n "$data" ] && [ -d "$data" ] || fail "the MATE nature photographs not found (Debian package mate-backgrounds)"
for f in Aqua.jpg Garden.jpg LadyBird.jpg YellowFlower.jpg TwoWings.jpg Wood.jpg RainDrops.jpg Storm.jpg; do
  [ -f "$data/$f" ] || fail "$data/$f missing"
done

export MAGICK_THREAD_LIMIT=1
rm -rf "$out"
mkdir -p "$out"

# shellcheck disable=SC2046  # the tiles' words are split on purpose
"$im" -quiet -limit thread 1 \
  "(" $(fill 2048 Aqua.jpg) $(fill 2048 Garden.jpg) +append ")" \
  "(" $(fill 2048 LadyBird.jpg) $(fill 2048 YellowFlower.jpg) +append ")" \
  -append -depth 8 -strip "PPM:$out/montage_16m.ppm"
# shellcheck disable=SC2046
"$im" -quiet -limit thread 1 \
  "(" $(fill 1024 TwoWings.jpg) $(fill 1024 Wood.jpg) +append ")" \
  "(" $(fill 1024 RainDrops.jpg) $(fill 1024 Storm.jpg) +append ")" \
  -append -depth 8 -strip "PPM:$out/montage_4m.ppm"

pack_montages mate 16m 4m

#!/usr/bin/env bash
# bench/photos.sh OUT_DIR BUILD_DIR: makes the benchmark files of real
# photographs, those of scikit-image's sample data (Debian package
# python3-skimage) and the nature photographs of Debian's desktop
# backgrounds (package mate-backgrounds), with ImageMagick and the
# project's own encoders (BUILD_DIR/d8pack and BUILD_DIR/arjpack).  OUT_DIR
# is made afresh.
#
# Two montages of different photographs, so that no run of pixels comes
# back within the reach of any window (32 KiB is 16 rows of the large one):
#
#   4m    2048 x 2048 (4 MiB of pixels): 4 x 4 tiles of 512 x 512, each a
#         different photograph or a different piece of one (retina.jpg gives
#         four that do not overlap); the smaller photographs are scaled to
#         fill their tile, the larger cropped
#   256k  512 x 512 (256 KiB of pixels): 2 x 2 tiles of 256 x 256, four
#         colour photographs scaled down
#
# Each is quantised to 256 colours with and without dithering (fs:
# -dither FloydSteinberg, nd: +dither), as an 8-bit BMP, then packed:
#
#   photo_SIZE_DITHER.bmp     the quantised montage
#   photo_SIZE_DITHER.d8      d8pack -t 16 of it
#   photo_SIZE_DITHER_m1.arj  arjpack -m 1 of the D8 file
#   photo_SIZE_DITHER_m4.arj  arjpack -m 4 of the D8 file
#
# And block-coded pictures of single photographs, 640 x 400 (a block-coded
# picture of a photograph must keep its code stream within 65,535 bytes),
# each scaled to cover that and cut to its middle, quantised to the 128
# colours a two-colour block can name, without dithering unless the name
# says fs, then packed by d8pack -t 32:
#
#   photo32_NAME.bmp, photo32_NAME.d8   NAME: astronaut, coffee, chelsea
#         (scikit-image), storm, ladybird, dune (mate-backgrounds:
#         nature/Storm.jpg, LadyBird.jpg, Dune.jpg), astronaut_fs (dithered)
#
# ImageMagick runs on one thread, so the same packages give the same bytes
# on every run.  Exit status 0, 1 when something is missing or fails.
set -euo pipefail

script=photos.sh
# shellcheck source=bench/photolib.sh
source "$(dirname "$0")/photolib.sh"

data=""
if command -v dpkg >/dev/null 2>&1; then
  data=$(dpkg -L python3-skimage 2>/dev/null | sed -n 's|/astronaut\.png$||p' | head -n 1)
fi
[ -n "$data" ] && [ -d "$data" ] || fail "scikit-image's sample data not found (Debian package python3-skimage)"
nature=""
if command -v dpkg >/dev/null 2>&1; then
  nature=$(dpkg -L mate-backgrounds 2>/dev/null | sed -n 's|/Storm\.jpg$||p' | head -n 1)
fi
[ -n "$nature" ] && [ -d "$nature" ] || fail "the nature photographs not found (Debian package mate-backgrounds)"
for f in Storm.jpg LadyBird.jpg Dune.jpg; do
  [ -f "$nature/$f" ] || fail "$nature/$f missing"
done
for f in astronaut.png chelsea.png coffee.png rocket.jpg motorcycle_left.png hubble_deep_field.jpg \
         retina.jpg ihc.png camera.png moon.png grass.png gravel.png brick.png; do
  [ -f "$data/$f" ] || fail "$data/$f missing"
done

export MAGICK_THREAD_LIMIT=1
rm -rf "$out"
mkdir -p "$out"

# A tile of 512 x 512 cut out of a photograph at its own scale.
cut() {  # FILE X Y
  echo "(" "$data/$1" -colorspace sRGB +gravity -crop "512x512+$2+$3" +repage ")"
}

# shellcheck disable=SC2046  # the tiles' words are split on purpose
"$im" -quiet -limit thread 1 \
  "(" $(fill 512 astronaut.png) $(cut retina.jpg 190 190) $(fill 512 coffee.png) $(fill 512 camera.png) +append ")" \
  "(" $(fill 512 chelsea.png) $(cut hubble_deep_field.jpg 244 180) $(cut retina.jpg 702 190) $(fill 512 grass.png) +append ")" \
  "(" $(fill 512 rocket.jpg) $(fill 512 moon.png) $(fill 512 motorcycle_left.png) $(cut retina.jpg 190 702) +append ")" \
  "(" $(fill 512 ihc.png) $(fill 512 gravel.png) $(cut retina.jpg 702 702) $(fill 512 brick.png) +append ")" \
  -append -depth 8 -strip "PPM:$out/montage_4m.ppm"
# shellcheck disable=SC2046
"$im" -quiet -limit thread 1 \
  "(" $(fill 256 coffee.png) $(fill 256 rocket.jpg) +append ")" \
  "(" $(fill 256 motorcycle_left.png) $(fill 256 chelsea.png) +append ")" \
  -append -depth 8 -strip "PPM:$out/montage_256k.ppm"

pack_montages photo 4m 256k

for set in astronaut:$data/astronaut.png:nd coffee:$data/coffee.png:nd chelsea:$data/chelsea.png:nd \
           storm:$nature/Storm.jpg:nd ladybird:$nature/LadyBird.jpg:nd dune:$nature/Dune.jpg:nd \
           astronaut_fs:$data/astronaut.png:fs; do
  IFS=: read -r label file dither <<<"$set"
  case $dither in
    fs) opt=(-dither FloydSteinberg) ;;
    nd) opt=(+dither) ;;
  esac
  name="$out/photo32_$label"
  "$im" -quiet -limit thread 1 "$file" -colorspace sRGB -resize "640x400^" -gravity center -extent 640x400 \
    +gravity +repage "${opt[@]}" -colors 128 -type palette "BMP3:$name.bmp"
  "$build/d8pack" -t 32 "$name.bmp" "$name.d8"
done

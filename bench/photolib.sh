# bench/photolib.sh: what the photograph scripts share, sourced by
# bench/photos.sh and bench/photos_mate.sh with script set to the script's
# name: the arguments OUT_DIR BUILD_DIR into out and build, fail, ImageMagick
# 6's convert in im, the project's own encoders checked in BUILD_DIR, and
# fill and pack_montages below (data: the folder of the photographs).

if [ $# -ne 2 ]; then
  echo "usage: bench/$script OUT_DIR BUILD_DIR" >&2
  exit 2
fi
out=$1
build=$2

fail() {
  echo "$script: $*" >&2
  exit 1
}

# Debian's own name of ImageMagick 6's convert first, so that no other
# program called convert stands in for it.
im=""
for c in convert-im6.q16 convert; do
  if command -v "$c" >/dev/null 2>&1; then
    im=$c
    break
  fi
done
[ -n "$im" ] || fail "ImageMagick's convert not found (Debian package imagemagick)"
for t in d8pack arjpack; do
  [ -x "$build/$t" ] || fail "$build/$t missing"
done

# A tile of SIDE x SIDE pixels filled by a photograph of the data folder:
# scaled to cover it and cut to its middle.
fill() {  # SIDE FILE
  echo "(" "$data/$2" -colorspace sRGB -resize "$1x$1^" -gravity center -extent "$1x$1" +gravity +repage ")"
}

# Each $out/montage_SIZE.ppm quantised to 256 colours with and without
# dithering (fs, nd) into PREFIX_SIZE_DITHER.bmp, packed by d8pack -t 16
# into its .d8, and that by arjpack -m 1 and -m 4 into _m1.arj and _m4.arj;
# then the montages removed.
pack_montages() {  # PREFIX SIZE...
  local prefix=$1 size dither name
  shift
  for size in "$@"; do
    for dither in fs nd; do
      case $dither in
        fs) opt=(-dither FloydSteinberg) ;;
        nd) opt=(+dither) ;;
      esac
      name="$out/${prefix}_${size}_${dither}"
      "$im" -quiet -limit thread 1 "$out/montage_$size.ppm" "${opt[@]}" -colors 256 -type palette "BMP3:$name.bmp"
      "$build/d8pack" -t 16 "$name.bmp" "$name.d8"
      "$build/arjpack" -m 1 "$name.d8" "${name}_m1.arj"
      "$build/arjpack" -m 4 "$name.d8" "${name}_m4.arj"
    done
  done
  rm -f "$out"/montage_*.ppm
}

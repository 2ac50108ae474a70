# bench/photolib.sh: what the photograph scripts share, sourced by
# bench/photos.sh and bench/photos_mate.sh with script set to the script's
# name: the arguments OUT_DIR BUILD_DIR into out and build, fail, ImageMagick
# 6's convert in im, and the project's own encoders checked in BUILD_DIR.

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

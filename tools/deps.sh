#!/usr/bin/env bash
# tools/deps.sh TARGET...: makes sure the Debian packages that the given
# make targets need are installed (demo, test, bench, fuzz; ci = fuzz and
# test).  Each package is checked with dpkg -s, which costs a moment on a
# prepared machine.  When some are missing, root gets them installed
# (apt-get update once, then apt-get install -y --no-install-recommends);
# anyone else gets the one command to run and exit status 1.
set -euo pipefail

# clang's sanitizer and libFuzzer runtimes come in a package named after
# its major version: that of the installed clang, else Debian 12's 14.
clang_major=14
if command -v clang++ >/dev/null 2>&1; then
  v=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)
  [ -n "$v" ] && clang_major=$v
fi
clang_rt="libclang-rt-$clang_major-dev"

packages_for() {
  case "$1" in
    demo) echo "g++ make cmake libdeflate-dev" ;;
    # python3-numpy and python3-setuptools: d8image's to_numpy and its pip
    # install are tested where they are present.
    # libdeflate-dev: the PNG output's compressor.  pkgconf and binutils:
    # libd8's install test links a C program through d8.pc and reads the
    # libraries' symbols with nm.  libpng-dev and pngcheck: the PNG tests
    # read every PNG back with libpng and check it.
    test) echo "g++ make cmake libdeflate-dev libgtest-dev libgmock-dev clang $clang_rt python3 python3-pil python3-numpy python3-setuptools pkgconf binutils libpng-dev pngcheck parallel" ;;
    # python3-skimage and mate-backgrounds: the photographs of bench/photos.sh
    # and bench/photos_mate.sh; imagemagick quantises
    # them; libdeflate-tools: libdeflate-gunzip, a peer of the conversions.
    # python3-pil and time: the PNG rows against Pillow, and their peak memory.
    bench) echo "g++ make cmake python3 libbenchmark-dev zlib1g-dev liblhasa-dev libdeflate-dev lhasa python3-skimage mate-backgrounds imagemagick libdeflate-tools python3-pil time" ;;
    # libFuzzer is part of the clang runtime package; the PNG target reads
    # its files back with libpng.
    fuzz) echo "g++ make cmake libdeflate-dev libpng-dev clang $clang_rt" ;;
    ci) echo "$(packages_for fuzz) $(packages_for test)" ;;
    *) return 1 ;;
  esac
}

if [ $# -eq 0 ]; then
  echo "usage: tools/deps.sh demo|test|bench|fuzz|ci..." >&2
  exit 2
fi
wanted=""
for t in "$@"; do
  if ! p=$(packages_for "$t"); then
    echo "tools/deps.sh: unknown target '$t' (demo, test, bench, fuzz, ci)" >&2
    exit 2
  fi
  wanted="$wanted $p"
done

if ! command -v dpkg >/dev/null 2>&1; then
  echo "tools/deps.sh: no dpkg here, so the packages cannot be checked; needed (Debian names):$wanted" >&2
  exit 0
fi

# A tool installed some other way (cmake from elsewhere, say) counts too.
command_of() {
  case "$1" in
    g++) echo g++ ;;
    make) echo make ;;
    cmake) echo cmake ;;
    clang) echo clang++ ;;
    pkgconf) echo pkg-config ;;
    binutils) echo nm ;;
    pngcheck) echo pngcheck ;;
    time) echo /usr/bin/time ;;
    *) echo "" ;;
  esac
}

missing=""
for p in $wanted; do
  case " $missing " in *" $p "*) continue ;; esac
  c=$(command_of "$p")
  if [ -n "$c" ] && command -v "$c" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed$'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

install="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" -eq 0 ]; then
  echo "tools/deps.sh: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
  exit 0
fi
echo "Missing Debian packages for 'make $*':$missing" >&2
echo "Install them as root with this one command, then run make again:" >&2
if command -v sudo >/dev/null 2>&1; then
  echo "  sudo sh -c '$install'" >&2
else
  echo "  su -c '$install'" >&2
fi
exit 1

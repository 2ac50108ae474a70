#!/usr/bin/env bash
# PNG output beside its peers, and how its level and filter were chosen.
#
#   bench/png.sh BUILD_DIR [ROUNDS]            time and size against the peers
#   bench/png.sh --levels BUILD_DIR [ROUNDS]   every --png-level against zlib -6
#   bench/png.sh --memory BUILD_DIR            peak memory and disk of large pictures
#
# The photographs are those of bench/photos.sh (made into a scratch folder,
# or taken from D8_PHOTOS when it names a folder that script filled, as
# bench/run_bench.py does).  Needs BUILD_DIR/d8tobmp, d8pack and arjpack,
# ImageMagick, scikit-image's sample data and Pillow for /usr/bin/python3
# (Debian packages imagemagick, python3-skimage, python3-pil).  Every time
# is the median of ROUNDS (default 9) rounds, each of which runs every
# command once, in an order rotated from round to round; a ratio is the
# median of the per-round ratios.  Scratch folders lie below D8_BENCH_DIR
# (default /tmp); the many small files lie on /dev/shm where it exists.
#
# Default mode, on the two 4 MiB photographs (2048 x 2048, dithered and
# not), converted with --no-sync from the D8 file:
#   d8tobmp -f png               against Pillow (Image.open(bmp).save(png),
#                                zlib level 6) and ImageMagick's convert
#                                of the same picture as an uncompressed BMP,
#                                each a whole process; target: time at most
#                                0.5 x the faster of the two, size at most
#                                1.0 x Pillow's; Pillow's call alone, timed
#                                inside one process, is printed beside them
#   d8tobmp -f png               against d8tobmp's own BMP conversion
# and 10,000 copies of a 320 x 200 sample converted by one run to PNG
# against the same to BMP.  The warm-up's PNG files are read back by
# Pillow and must hold the BMP's palette and indices.
#
# --levels: every --png-level from 0 to 12 on the four photographs and on
# synthetic pictures (the samples, and with BUILD_DIR/bench/mkbenchdata the
# bench's image-like and raw-block files): the IDAT size against
# zlib.compress(rows, 6) of the same filtered rows (the PNG's own IDAT
# inflated), the time of the conversion, and on the photographs the
# filter types 1 (Sub) and 2 (Up) against 0 at zlib levels 6 and 9.
#
# --memory: a 2048 x 2048, a 4096 x 4096 and a 16384 x 16384 type-16
# picture (photographs tiled: made as a BMP, packed by d8pack -t 16)
# converted to PNG with --no-sync into a folder on the disk: peak RSS by
# /usr/bin/time -v, and peak disk use (the process's open files'
# allocated blocks, sampled every millisecond, which covers the unnamed
# scratch file and the output) against h * (w + 1) + the compressed bound.
#
# Exit status 0, also when a target is missed; 1 when something is
# missing or fails; 2 on a usage error.
set -euo pipefail

usage() {
  echo "usage: bench/png.sh [--levels | --memory] BUILD_DIR [ROUNDS]" >&2
  exit 2
}
mode=peers
case ${1:-} in
  --levels) mode=levels; shift ;;
  --memory) mode=memory; shift ;;
  -*) usage ;;
esac
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
build=$(cd "$1" && pwd)
rounds=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
samples=$(cd "$here/../samples" && pwd)
py=/usr/bin/python3

fail() {
  echo "png.sh: $*" >&2
  exit 1
}

exe=$build/d8tobmp
[ -x "$exe" ] || fail "$exe missing"
"$py" -c 'import PIL' 2>/dev/null || fail "Pillow not found for $py (Debian package python3-pil)"
im=""
for c in convert-im6.q16 convert; do
  if command -v "$c" >/dev/null 2>&1; then
    im=$(command -v "$c")
    break
  fi
done
[ -n "$im" ] || fail "ImageMagick's convert not found (Debian package imagemagick)"

work=$(mktemp -d "${D8_BENCH_DIR:-/tmp}/d8png.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "${D8_PHOTOS:-}" ] && [ -f "$D8_PHOTOS/photo_4m_fs.d8" ]; then
  photos=$D8_PHOTOS
else
  photos=$work/photos
  bash "$here/photos.sh" "$photos" "$build" || fail "bench/photos.sh failed"
fi

# The uncompressed 8-bit BMP of each photograph, the peers' input.
mkdir "$work/bmp"
for p in photo_4m_fs photo_4m_nd photo_256k_fs photo_256k_nd; do
  "$exe" --no-sync -o "$work/bmp" "$photos/$p.d8"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Seconds of one run of the command given, from bash's own clock (no
# process of its own in the interval).
timed() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  echo "$end - $start" | tr -d . | awk '{ printf "%.6f\n", ($1 - $3) / 1e6 }'
}

pillow_save='import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2])'

peers() {
  local p d8 bmp
  echo "PNG output, $rounds interleaved rounds, medians (d8tobmp --no-sync; $im; $py with Pillow)"
  for p in photo_4m_fs photo_4m_nd; do
    d8=$photos/$p.d8
    bmp=$work/bmp/$p.bmp
    rm -rf "$work/o" && mkdir -p "$work/o/png" "$work/o/bmp"
    local names=(png pillow convert bmp)
    local -A cmd_out=([png]="$work/o/png/$p.png" [pillow]="$work/o/pillow.png" [convert]="$work/o/convert.png"
                      [bmp]="$work/o/bmp/$p.bmp")
    run_one() {
      rm -f "${cmd_out[$1]}"
      case $1 in
        png) timed "$exe" -f png --no-sync -o "$work/o/png" "$d8" ;;
        pillow) timed "$py" -c "$pillow_save" "$bmp" "${cmd_out[pillow]}" ;;
        convert) timed "$im" "$bmp" "${cmd_out[convert]}" ;;
        bmp) timed "$exe" --no-sync -o "$work/o/bmp" "$d8" ;;
      esac
    }
    # Warm-up, and the PNG files read back against the BMP.
    for n in "${names[@]}"; do run_one "$n" >/dev/null; done
    "$py" - "$bmp" "${cmd_out[png]}" <<'EOF' || fail "$p: the PNG does not hold the BMP's picture"
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])
ok = a.mode == b.mode == "P" and a.size == b.size and a.tobytes() == b.tobytes()
ok = ok and a.getpalette()[:768] == b.getpalette()[:768]
sys.exit(0 if ok else 1)
EOF
    : > "$work/t"
    for ((i = 0; i < rounds; i++)); do
      for ((k = 0; k < ${#names[@]}; k++)); do
        n=${names[$(((k + i) % ${#names[@]}))]}
        echo "$i $n $(run_one "$n")" >> "$work/t"
      done
    done
    # Pillow's call alone: open and save into memory, in one process.
    inproc=$("$py" - "$bmp" "$rounds" <<'EOF'
import io, statistics, sys, time
from PIL import Image
times = []
for _ in range(int(sys.argv[2]) + 1):
    start = time.perf_counter()
    Image.open(sys.argv[1]).save(io.BytesIO(), "PNG")
    times.append(time.perf_counter() - start)
print("%.6f" % statistics.median(times[1:]))
EOF
)
    awk -v label="$p" -v inproc="$inproc" -v spng="$(stat -c %s "${cmd_out[png]}")" \
        -v spil="$(stat -c %s "${cmd_out[pillow]}")" -v sim="$(stat -c %s "${cmd_out[convert]}")" \
        -v sbmp="$(stat -c %s "${cmd_out[bmp]}")" '
      function median(a, n,    i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      { t[$1, $2] = $3; if ($1 + 1 > rounds) rounds = $1 + 1 }
      END {
        for (i = 0; i < rounds; i++) {
          faster = t[i, "pillow"] < t[i, "convert"] ? t[i, "pillow"] : t[i, "convert"]
          P[i + 1] = t[i, "png"]; L[i + 1] = t[i, "pillow"]; C[i + 1] = t[i, "convert"]; B[i + 1] = t[i, "bmp"]
          rf[i + 1] = t[i, "png"] / faster; rl[i + 1] = t[i, "png"] / t[i, "pillow"]
          rc[i + 1] = t[i, "png"] / t[i, "convert"]; rb[i + 1] = t[i, "png"] / t[i, "bmp"]
        }
        mp = median(P, rounds); ml = median(L, rounds); mc = median(C, rounds); mb = median(B, rounds)
        r = median(rf, rounds); s = spng / spil
        printf "%s (2048 x 2048):\n", label
        printf "  d8tobmp -f png    %7.1f ms  %9d bytes\n", mp * 1e3, spng
        printf "  Pillow, process   %7.1f ms  %9d bytes  ratio %.2f  (its call alone %.1f ms)\n", ml * 1e3, spil, median(rl, rounds), inproc * 1e3
        printf "  convert           %7.1f ms  %9d bytes  ratio %.2f\n", mc * 1e3, sim, median(rc, rounds)
        printf "  d8tobmp (BMP)     %7.1f ms  %9d bytes  ratio %.2f\n", mb * 1e3, sbmp, median(rb, rounds)
        printf "  target: time <= 0.50 x the faster peer: %.2f, %s; size <= 1.00 x Pillow: %.3f, %s\n",
          r, r <= 0.5 ? "met" : "MISSED", s, s <= 1.0 ? "met" : "MISSED"
      }' "$work/t"
  done

  # Many small files, one run each way.
  local top n files=10000
  top=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${D8_BENCH_DIR:-/tmp}")/d8png.XXXXXX")
  mkdir "$top/in"
  "$py" -c 'import sys
data = open(sys.argv[1], "rb").read()
for i in range(int(sys.argv[3])):
    open("%s/f%05d.d8" % (sys.argv[2], i), "wb").write(data)' "$samples/sunset.d8" "$top/in" "$files"
  : > "$work/t"
  for ((i = -1; i < rounds; i++)); do
    for ((k = 0; k < 2; k++)); do
      n=$(((k + i + 2) % 2))
      rm -rf "$top/out"
      if [ $n -eq 0 ]; then
        t=$(timed "$exe" -f png --no-sync -o "$top/out" "$top/in/*.d8")
        [ -f "$top/out/f09999.png" ] || { rm -rf "$top"; fail "no PNG of the small files"; }
        echo "$i png $t" >> "$work/t"
      else
        t=$(timed "$exe" --no-sync -o "$top/out" "$top/in/*.d8")
        echo "$i bmp $t" >> "$work/t"
      fi
    done
  done
  rm -rf "$top"
  awk '$1 >= 0 { if ($2 == "png") p[$1 + 1] = $3; else b[$1 + 1] = $3; if ($1 + 1 > n) n = $1 + 1 }
    function median(a, n,    i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { for (i = 1; i <= n; i++) r[i] = p[i] / b[i]; np = nb = n
          printf "10,000 files of 320 x 200 (samples/sunset.d8), one run: PNG %.1f ms, BMP %.1f ms, ratio %.2f\n",
          median(p, np) * 1e3, median(b, nb) * 1e3, median(r, nb) }' "$work/t"
}

levels() {
  local files=()
  for p in photo_4m_fs photo_4m_nd photo_256k_fs photo_256k_nd; do files+=("$photos/$p.d8"); done
  if [ -x "$build/bench/mkbenchdata" ]; then
    mkdir "$work/data"
    "$build/bench/mkbenchdata" "$work/data" >/dev/null
    files+=("$work/data/t16_4m.d8" "$work/data/small.d8" "$work/data/t32_32m.d8")
  fi
  files+=("$samples/plain16.d8" "$samples/sunset.d8" "$samples/tiles.d8" "$samples/odd.d8")
  mkdir "$work/lv"
  "$py" - "$exe" "$work/lv" "$rounds" "${files[@]}" <<'EOF'
import os, statistics, struct, subprocess, sys, time, zlib

exe, out, rounds, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
LEVELS = range(13)

def chunks(path):
    b = open(path, "rb").read()
    at, idat, head = 8, b"", None
    while at < len(b):
        n, = struct.unpack(">I", b[at:at + 4])
        if b[at + 4:at + 8] == b"IHDR":
            head = struct.unpack(">IIB", b[at + 8:at + 17])
        elif b[at + 4:at + 8] == b"IDAT":
            idat += b[at + 8:at + 8 + n]
        at += 12 + n
    return head, idat

def run(level, f):
    cmd = [exe, "-f", "png", "--no-sync", "--png-level=%d" % level, "-o", out, f]
    start = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - start

print("| picture | rows (bytes) | zlib -6 | zlib -6 time | " + " | ".join("%d" % l for l in LEVELS) + " |")
print("|---" * (4 + len(LEVELS)) + "|")
photos = []
for f in files:
    name = os.path.splitext(os.path.basename(f))[0]
    png = os.path.join(out, name + ".png")
    idat = {}
    for level in LEVELS:  # warm-up
        run(level, f)
        idat[level] = len(chunks(png)[1])
        if level == 6:
            head, stream = chunks(png)
            raw = zlib.decompress(stream)
    times = {level: [] for level in LEVELS}
    for i in range(rounds):
        for level in list(LEVELS)[i % 13:] + list(LEVELS)[:i % 13]:
            times[level].append(run(level, f))
    ztimes = []
    for _ in range(rounds):
        start = time.perf_counter()
        z6 = len(zlib.compress(raw, 6))
        ztimes.append(time.perf_counter() - start)
    cells = ["%.3f / %.1f ms" % (idat[l] / z6, statistics.median(times[l]) * 1e3) for l in LEVELS]
    print("| %s (%d x %d, %d-bit) | %d | %d | %.1f ms | %s |" % (name, head[0], head[1], head[2], len(raw), z6,
          statistics.median(ztimes) * 1e3, " | ".join(cells)))
    sys.stdout.flush()
    if name.startswith("photo_"):
        photos.append((name, head, raw))

print()
print("Filter types on the photographs: zlib sizes of the same rows filtered by Sub (1) and Up (2), against None (0)")
print()
print("| picture | level | None | Sub | Up |")
print("|---|---|---|---|---|")
for name, (w, h, depth), raw in photos:
    assert depth == 8
    rows = [raw[r * (w + 1) + 1:(r + 1) * (w + 1)] for r in range(h)]
    sub, up, prev = bytearray(), bytearray(), bytes(w)
    for row in rows:
        sub.append(1)
        sub.append(row[0])
        sub += bytes((row[i] - row[i - 1]) & 255 for i in range(1, w))
        up.append(2)
        up += bytes((a - b) & 255 for a, b in zip(row, prev))
        prev = row
    for level in (6, 9):
        n0, n1, n2 = (len(zlib.compress(bytes(x), level)) for x in (raw, sub, up))
        print("| %s | %d | %d | %d (%+.1f%%) | %d (%+.1f%%) |" % (name, level, n0, n1, 100 * (n1 / n0 - 1),
              n2, 100 * (n2 / n0 - 1)))
EOF
  echo
  echo "Each level cell: IDAT bytes / zlib -6 bytes of the same rows, and the median time of the whole conversion."
}

memory() {
  command -v /usr/bin/time >/dev/null || fail "/usr/bin/time missing (Debian package time)"
  local d8pack=$build/d8pack
  [ -x "$d8pack" ] || fail "$d8pack missing"
  # Pictures of 2048, 4096 and 16384 pixels a side: the dithered photograph
  # tiled, each tile's rows shifted by a third of its width so that no row
  # repeats within a window.
  "$py" - "$work/bmp/photo_4m_fs.bmp" "$work" <<'EOF'
import os, struct, sys
src, out = sys.argv[1], sys.argv[2]
b = open(src, "rb").read()
off, = struct.unpack("<I", b[10:14])
w, h = struct.unpack("<ii", b[18:26])
assert w == 2048 and h == 2048 and b[28] == 8
head, pixels = b[:off], b[off:off + w * h]
for side in (4096, 16384):
    tiles = side // w
    hd = bytearray(head)
    struct.pack_into("<ii", hd, 18, side, side)
    struct.pack_into("<I", hd, 2, off + side * side)
    struct.pack_into("<I", hd, 34, side * side)
    with open(os.path.join(out, "photo_%d.bmp" % side), "wb") as f:
        f.write(hd)
        for ty in range(tiles):
            for y in range(h):
                row = pixels[y * w:(y + 1) * w]
                f.write(b"".join(row[(t * 683 + ty * 331) % w:] + row[:(t * 683 + ty * 331) % w] for t in range(tiles)))
EOF
  cp "$photos/photo_4m_fs.d8" "$work/photo_2048.d8"
  "$d8pack" -t 16 "$work/photo_4096.bmp" "$work/photo_4096.d8"
  "$d8pack" -t 16 "$work/photo_16384.bmp" "$work/photo_16384.d8"
  rm -f "$work"/photo_*.bmp
  echo "PNG conversions with --no-sync into a folder on $(df --output=source,fstype "$work" | tail -n 1 | tr -s ' ')"
  echo "| picture | rows h*(w+1) + bound | peak disk (scratch + output) | output | peak RSS | of it anonymous | time |"
  echo "|---|---|---|---|---|---|---|"
  local side
  for side in 2048 4096 16384; do
    rm -rf "$work/out" && mkdir "$work/out"
    sync
    "$py" - "$exe" "$work/photo_$side.d8" "$work/out" "$side" <<'EOF'
import ctypes, ctypes.util, os, subprocess, sys, time
exe, d8, out, side = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cmd = ["/usr/bin/time", "-v", exe, "-f", "png", "--no-sync", "-o", out, d8]
start = time.perf_counter()
p = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True)
child, peak, anon = None, 0, 0
while p.poll() is None:
    if child is None:  # the converter, once time has spawned it
        try:
            with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                kids = f.read().split()
            child = int(kids[0]) if kids else None
        except OSError:
            pass
    if child is not None:
        used = 0
        try:
            for fd in os.listdir("/proc/%d/fd" % child):
                try:
                    st = os.stat("/proc/%d/fd/%s" % (child, fd))
                except OSError:
                    continue
                if (st.st_mode & 0o170000) == 0o100000 and not os.path.samefile("/proc/%d/fd/%s" % (child, fd), d8):
                    used += st.st_blocks * 512
        except OSError:
            pass
        peak = max(peak, used)
        try:
            with open("/proc/%d/status" % child) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        anon = max(anon, int(line.split()[1]) * 1024)
        except OSError:
            pass
    time.sleep(0.001)
seconds = time.perf_counter() - start
err = p.stderr.read()
if p.returncode != 0:
    sys.exit("d8tobmp failed: " + err)
rss = [int(l.split(":")[1]) for l in err.splitlines() if "Maximum resident set size" in l][0] * 1024
png = os.path.join(out, os.path.splitext(os.path.basename(d8))[0] + ".png")
raw = side * (side + 1)
peak = max(peak, os.path.getsize(png))  # an output written and closed between two samples
lib = ctypes.CDLL(ctypes.util.find_library("deflate"))  # the bound of the library d8tobmp links
lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
lib.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
lib.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
bound = lib.libdeflate_zlib_compress_bound(lib.libdeflate_alloc_compressor(6), raw)
mib = 1 << 20
where = "heap" if raw <= 16 * mib else "scratch file"  # PNG_HEAP_MAX, each buffer
print("| %d x %d | %.1f MiB (%s) | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.2f s |" % (side, side,
      (raw + bound) / mib, where, peak / mib, os.path.getsize(png) / mib, rss / mib, anon / mib, seconds))
EOF
  done
  echo
  echo "Peak disk: the allocated blocks of the converter's open regular files but its input, sampled every"
  echo "millisecond, and at least the output.  Anonymous: the largest RssAnon sampled; the rest of the peak"
  echo "RSS is pages of the scratch file's mapping, which the system writes back and takes when it needs them."
  # The largest picture again with its memory held to 64 MiB, where the
  # system lets a memory cgroup be made (as root).
  local cg="" limit=$((64 << 20))
  if [ -w /sys/fs/cgroup/memory ]; then
    cg=/sys/fs/cgroup/memory/d8png.$$
    mkdir "$cg" && echo "$limit" > "$cg/memory.limit_in_bytes"
  elif [ -w /sys/fs/cgroup/cgroup.subtree_control ] && grep -qw memory /sys/fs/cgroup/cgroup.subtree_control; then
    cg=/sys/fs/cgroup/d8png.$$
    mkdir "$cg" && echo "$limit" > "$cg/memory.max"
  fi
  if [ -n "$cg" ]; then
    rm -rf "$work/out" "$work/out2" && mkdir "$work/out" "$work/out2"
    "$exe" -f png --no-sync -o "$work/out2" "$work/photo_16384.d8"
    sync
    local start=$EPOCHREALTIME
    local rss
    rss=$(bash -c 'echo $$ > "$0/cgroup.procs"; exec /usr/bin/time -f %M "$@"' "$cg" \
      "$exe" -f png --no-sync -o "$work/out" "$work/photo_16384.d8" 2>&1 | tail -n 1)
    local end=$EPOCHREALTIME
    rmdir "$cg"
    cmp -s "$work/out/photo_16384.png" "$work/out2/photo_16384.png" || fail "the PNG made in 64 MiB differs"
    echo "16384 x 16384 in a memory cgroup of 64 MiB: the same PNG, peak RSS $((rss / 1024)) MiB," \
      "$(echo "$end - $start" | tr -d . | awk '{ printf "%.2f", ($1 - $3) / 1e6 }') s"
  fi
}

case $mode in
  peers) peers ;;
  levels) levels ;;
  memory) memory ;;
esac

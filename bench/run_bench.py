#!/usr/bin/env python3
"""Runs every benchmark of d8tobmp and prints one table.

    python3 bench/run_bench.py [--decoders] BUILD_DIR

BUILD_DIR is a Release build configured with -DD8_BENCH=ON.  Each row puts
our figure beside its peer's and gives their ratio as the median of the
ratios of several interleaved rounds, with the spread of those per-round
ratios (first to third quartile, the middle half of the rounds, and in
brackets lowest to highest):

- the decoders, the CRC-32 and the loader (bench/decode_bench,
  bench/crc_bench, bench/load_bench):
  Google Benchmark programs run with --rounds (bench/rounds.h): each round
  runs every benchmark once, in a fresh random order, and a ratio is taken
  between the two figures of the same round;
- whole conversions: the built d8tobmp on files that bench/mkbenchdata
  writes, against its peers on the same files, page cache warm.  Each
  round runs ours and every peer in turn, in an order that rotates from
  round to round, three times over, and takes the best time of each (a
  whole process meets more stray delays than a loop in one process);
  one warm-up round is not counted, and its outputs are checked: the
  peers must give what they stand for.  The peak resident
  memory of each conversion is its largest ru_maxrss from wait4
  (bench/runrss spawns and times every run), held to an absolute budget:
  4 MiB, and for a type-32 file 4 MiB and its code stream, whatever the
  size of the image (a conversion that streams holds a window, a band
  and a buffer, not the picture).  The peers: bench/copyloop stream
  (the reads and writes of a streaming conversion of a plain file and
  nothing else: the limit of the plain conversions), cp, gzip -dc of the
  D8 file packed by gzip -6, libdeflate-gunzip -c of the same gzip file,
  and lhasa -pq of the identical method-1 bits wrapped as an -lh7-
  member;
- many small files: 10,000 plain 64 x 64 files in a directory on tmpfs
  (/dev/shm, removed afterwards), converted by one run of d8tobmp against
  one run of bench/copyloop files (open, read, temporary file, write,
  rename for each file) on the same files, the outputs removed before
  every run and checked after the warm-up; rounds as above.  With strace
  present, the system calls per file of each (strace -f -c of a run over
  the 10,000 files less one over a single file) are printed beside them;
- PNG output (bench/png.sh runs the same alone): d8tobmp -f png --no-sync
  of each 4 MiB photograph against Pillow (Image.open(bmp).save(png), its
  default zlib level 6, in Debian's /usr/bin/python3) and ImageMagick's
  convert of the same picture as an uncompressed BMP, each a whole
  process, and against d8tobmp's own BMP conversion of the same file;
  held to 0.5 x the faster of the two peers in time and 1.0 x Pillow's
  file in size; 10,000 copies of a 320 x 200 sample to PNG against the
  same to BMP, one run each (rounds as above).  The warm-up's PNG is read
  back by Pillow and must hold the BMP's palette and indices.  Without
  Pillow or ImageMagick these rows are left out.

Besides the synthetic data, the decoders and the 4 MiB method-1
conversion also run on D8 files made from real photographs by
bench/photos.sh (scikit-image's sample data quantised by ImageMagick),
written into BUILD_DIR/bench/photos/ before the first benchmark; the
decoders also on a second set, bench/photos_mate.sh's (the nature
photographs of mate-backgrounds, 4096 x 4096 and 2048 x 2048), written
into BUILD_DIR/bench/photos_mate/.  Every photograph file is a data set of
its own, with its own rows.  --decoders runs the photographs and the
decoders' rows alone (without liblhasa in the build, its rows are left
out).  The block decoder runs on block-coded pictures of single
photographs (640 x 400, 128 colours, d8pack -t 32; scikit-image's and the
nature photographs of mate-backgrounds, made by bench/photos.sh), in every
build of its band loop that the processor runs, against memcpy of the same
image size (target 0.2).

A row is met when the median ratio meets its target; when the spread
reaches across the target (one quartile meets it, the other does not), the
row says so.  The table is printed as Markdown and also written to
BUILD_DIR/bench/table.md, the raw figures of every round to
BUILD_DIR/bench/rounds.txt.  Missing a target is a result, not a failure:
the exit status is 0 unless a benchmark could not run or a peer gave wrong
output.
"""

import filecmp
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

GB_ROUNDS = 11      # rounds of the Google Benchmark programs
MIN_TIME = "0.1"    # seconds of each benchmark in each round
PROC_ROUNDS = 9     # counted rounds of the whole-process runs (after one warm-up)
BEST_OF = 3         # runs of each command in one such round; the best counts
MIB = 1 << 20
MEMORY_BUDGET = 4 * MIB  # peak RSS of a conversion; a type-32 file's code stream comes on top
SMALL_FILES = 10000      # files of the many-small-files run
SHM = "/dev/shm"         # where they lie (tmpfs)


def fail(msg):
    print("run_bench: " + msg, file=sys.stderr)
    sys.exit(1)


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def compiler(build):
    """First line of --version of the compiler the build used, and its
    Release flags."""
    cxx = cache_value(build, "CMAKE_CXX_COMPILER") or "c++"
    try:
        out = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()
    except OSError:
        out = []
    flags = cache_value(build, "CMAKE_CXX_FLAGS_RELEASE")
    return (out[0] if out else "unknown compiler") + (" `%s`" % flags if flags else "")


def load_average():
    try:
        return "%.1f" % os.getloadavg()[0]
    except OSError:
        return "?"


def machine(build):
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = "%.0f GiB, " % (kib / (1 << 20))
    except (OSError, ValueError, IndexError):
        pass
    return "%s, %d cores, %sLinux %s, %s" % (cpu, os.cpu_count() or 0, mem, platform.release(), compiler(build))


def google_rounds(exe, raw, optional=False, extra=()):
    """Runs exe for GB_ROUNDS rounds: name -> list of per-round counters
    {"bytes": B/s, "items": items/s}, one entry per round.  When optional,
    a failure gives None instead of ending the run.  extra: more
    arguments of exe."""
    out = exe + ".rounds"
    cmd = [exe, "--rounds=%d" % GB_ROUNDS, "--rounds_out=" + out, "--benchmark_min_time=" + MIN_TIME] + list(extra)
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        if optional:
            print("run_bench: %s failed, its rows are left out:\n%s" % (exe, r.stderr), file=sys.stderr)
            return None
        fail("%s failed:\n%s" % (exe, r.stderr))
    series = {}
    with open(out) as f:
        for line in f:
            rnd, name, bps, ips = line.split()
            raw.write("%s round %s %s %s B/s %s items/s\n" % (os.path.basename(exe), rnd, name, bps, ips))
            name = name.replace("/real_time", "")
            series.setdefault(name, []).append({"bytes": float(bps), "items": float(ips)})
    for name, runs in series.items():
        if len(runs) != GB_ROUNDS:
            fail("%s: %s ran in %d of %d rounds" % (exe, name, len(runs), GB_ROUNDS))
    return series


class Table:
    HEAD = ("row", "ours", "peer", "peer's", "ratio", "spread: middle half (all)", "target", "met")

    def __init__(self):
        self.rows = []

    def add(self, *cells):
        self.rows.append(cells)

    def markdown(self):
        lines = ["| " + " | ".join(self.HEAD) + " |", "|" + "|".join("---" for _ in self.HEAD) + "|"]
        for r in self.rows:
            lines.append("| " + " | ".join(r) + " |")
        return "\n".join(lines)


def quartiles(ratios):
    """First and third quartile: the middle half of the rounds lies
    between them."""
    q = statistics.quantiles(ratios, n=4, method="inclusive")
    return q[0], q[2]


def verdict(ratios, target, at_least):
    """(median, target text, met text) of per-round ratios against target:
    at least target when at_least, else at most.  The spread crosses the
    target when one quartile meets it and the other does not."""
    median = statistics.median(ratios)
    if target is None:
        return median, "—", "—"
    meets = (lambda x: x >= target) if at_least else (lambda x: x <= target)
    text = "yes" if meets(median) else "**no**"
    low, high = quartiles(ratios)
    if meets(low) != meets(high):
        text += ", spread crosses"
    return median, ("≥ %.2f" if at_least else "≤ %.2f") % target, text


def spread(ratios):
    low, high = quartiles(ratios)
    return "%.2f–%.2f (%.2f–%.2f)" % (low, high, min(ratios), max(ratios))


def rate_row(table, row, ours, peer_name, theirs, unit, scale, minimum):
    """ours, theirs: per-round rates of the same rounds."""
    ratios = [a / b for a, b in zip(ours, theirs)]
    median, target, met = verdict(ratios, minimum, True)
    table.add(row, "%.0f %s" % (statistics.median(ours) / scale, unit), peer_name,
              "%.0f %s" % (statistics.median(theirs) / scale, unit), "%.2f" % median, spread(ratios), target, met)


def time_row(table, row, ours, peer_name, theirs, maximum):
    """ours, theirs: per-round times in seconds of the same rounds."""
    ratios = [a / b for a, b in zip(ours, theirs)]
    median, target, met = verdict(ratios, maximum, False)
    table.add(row, "%.1f ms" % (statistics.median(ours) * 1e3), peer_name,
              "%.1f ms" % (statistics.median(theirs) * 1e3), "%.2f" % median, spread(ratios), target, met)


def memory_row(table, row, rss, budget_name, budget):
    """rss against an absolute budget: the ratio column shows the excess
    (negative: room left)."""
    over = rss - budget
    table.add(row, "%.1f MiB" % (rss / MIB), budget_name, "%.1f MiB" % (budget / MIB),
              "%+.1f MiB" % (over / MIB), "largest of the rounds", "≤ %.1f MiB" % (budget / MIB),
              "yes" if over <= 0 else "**no**")


def spawn(runrss, cmd, cwd, output, stdout_path=None):
    """Runs cmd once in cwd through runrss, output removed before and
    required after; returns (seconds, peak RSS in bytes)."""
    if os.path.exists(output):
        os.unlink(output)
    r = subprocess.run([runrss, stdout_path or "-"] + cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        fail("runrss %s: %s" % (" ".join(cmd), r.stderr))
    seconds, rss, code = r.stdout.split()
    if int(code) != 0:
        fail("%s exited with status %s" % (" ".join(cmd), code))
    if not os.path.exists(output):
        fail("%s wrote no %s" % (" ".join(cmd), output))
    return float(seconds), int(rss)


def rounds_of(runrss, cwd, runs, raw, label):
    """runs: list of (name, cmd, output, stdout_path, expected), ours first.
    A warm-up round (page cache, binaries), whose outputs must equal their
    expected files where one is given, then PROC_ROUNDS rounds.  A round
    runs every command once in turn, in an order rotated by one from round
    to round, and that BEST_OF times; the best time of each command counts
    for the round.  Returns the per-round times of each run and the largest
    peak RSS of ours."""
    for name, cmd, output, stdout_path, expected in runs:
        spawn(runrss, cmd, cwd, output, stdout_path)
        if expected is not None and not filecmp.cmp(output, expected, shallow=False):
            fail("%s: %s gives other bytes than %s" % (label, " ".join(cmd), expected))
    times = [[] for _ in runs]
    peak = 0
    for i in range(PROC_ROUNDS):
        order = [(k + i) % len(runs) for k in range(len(runs))]
        best = [None] * len(runs)
        for _ in range(BEST_OF):
            for k in order:
                name, cmd, output, stdout_path, _ = runs[k]
                t, rss = spawn(runrss, cmd, cwd, output, stdout_path)
                raw.write("%s round %d %s %.6f s %d bytes\n" % (label, i, name, t, rss))
                best[k] = t if best[k] is None else min(best[k], t)
                if k == 0:
                    peak = max(peak, rss)
        for k, t in enumerate(best):
            times[k].append(t)
    for _, _, output, _, _ in runs:
        if os.path.exists(output):
            os.unlink(output)
    return times, peak


def d8_sizes(path):
    """(image bytes, code_size, pixel_size) from a D8 file's header."""
    with open(path, "rb") as f:
        hdr = f.read(24)
    magic, _type, w, h, _b12, _bits, _b14, _pal, code, pixels = struct.unpack("<4sIHHBBHHHI", hdr)
    if magic != b"GdbG":
        fail(path + " is not a D8 file")
    return w * h, code, pixels


# The photograph sets: the script that makes each and its folder under
# BUILD_DIR/bench.
PHOTO_SCRIPTS = (("photos.sh", "photos"), ("photos_mate.sh", "photos_mate"))
# The photograph D8 files of those scripts: (kind, file under
# BUILD_DIR/bench, row label).
PHOTOS = (
    ("photo_4m_fs", "photos/photo_4m_fs.d8", "photographs 4 MiB, dithered"),
    ("photo_4m_nd", "photos/photo_4m_nd.d8", "photographs 4 MiB, not dithered"),
    ("photo_256k_fs", "photos/photo_256k_fs.d8", "photographs 256 KiB, dithered"),
    ("photo_256k_nd", "photos/photo_256k_nd.d8", "photographs 256 KiB, not dithered"),
    ("mate_16m_fs", "photos_mate/mate_16m_fs.d8", "MATE photographs 16 MiB, dithered"),
    ("mate_16m_nd", "photos_mate/mate_16m_nd.d8", "MATE photographs 16 MiB, not dithered"),
    ("mate_4m_fs", "photos_mate/mate_4m_fs.d8", "MATE photographs 4 MiB, dithered"),
    ("mate_4m_nd", "photos_mate/mate_4m_nd.d8", "MATE photographs 4 MiB, not dithered"),
)


def decoder_rows(table, dec):
    # The photographs are image D8 files too: the image-like targets.
    kinds = (("image", "image-like D8"),) + tuple((k, label) for k, _, label in PHOTOS) + (
        ("text", "text"), ("noise", "poorly compressible"))
    zlib_target = {"image": 1.6, "text": 1.6, "noise": 1.3}
    zlib_target.update((k, 1.6) for k, _, _ in PHOTOS)
    # Against libdeflate, on the content a D8 collection holds: the
    # photographs (and text for method 1); the synthetic image is information.
    libdeflate_target = {"decode": {"text": 1.0}, "decode_fast": {}}
    for k, _, _ in PHOTOS:
        libdeflate_target["decode"][k] = 1.0
        libdeflate_target["decode_fast"][k] = 1.3

    def rate(name):
        return [r["bytes"] for r in dec[name]]

    for ours, label in (("decode", "decode, method 1"), ("decode_fast", "decode_fast, method 4")):
        for kind, kind_label in kinds:
            row = "%s, %s" % (label, kind_label)
            rate_row(table, row, rate("%s/%s" % (ours, kind)), "zlib inflate, level 6",
                     rate("zlib_inflate/" + kind), "MB/s", 1e6, zlib_target[kind])
            rate_row(table, row, rate("%s/%s" % (ours, kind)), "libdeflate, same stream",
                     rate("libdeflate/" + kind), "MB/s", 1e6, libdeflate_target[ours].get(kind))
            if ours == "decode" and "lhasa_lh7/" + kind in dec:  # decode_bench built with liblhasa
                rate_row(table, row, rate("decode/" + kind), "liblhasa -lh7-, same bits",
                         rate("lhasa_lh7/" + kind), "MB/s", 1e6, 3.0)
    for kind, kind_label in kinds:
        rate_row(table, "libdeflate (the peer itself), %s" % kind_label, rate("libdeflate/" + kind),
                 "zlib inflate, level 6", rate("zlib_inflate/" + kind), "MB/s", 1e6, None)


def crc_rows(table, crc):
    """The CRC-32 kernel of this processor against the table path, on the
    block sizes the extractor feeds it."""
    for size, label in (("2048", "2 KiB (a stored-copy chunk)"), ("26624", "26 KiB (a decoder window)"),
                        ("4194304", "4 MiB (an image, in blocks of 64 KiB)")):
        rate_row(table, "CRC-32, folding kernel, %s" % label, [r["bytes"] for r in crc["crc32/fold/" + size]],
                 "table path, 8 bytes a step", [r["bytes"] for r in crc["crc32/table/" + size]], "MB/s", 1e6, None)


# The block-coded photographs of bench/photos.sh, 640 x 400: (name, row
# label).  load_bench takes them as --photo32=NAME=FILE.
PHOTOS32 = (
    ("astronaut", "astronaut (scikit-image)"),
    ("coffee", "coffee (scikit-image)"),
    ("chelsea", "chelsea (scikit-image)"),
    ("storm", "Storm (mate-backgrounds)"),
    ("ladybird", "LadyBird (mate-backgrounds)"),
    ("dune", "Dune (mate-backgrounds)"),
    ("astronaut_fs", "astronaut, dithered (scikit-image)"),
)
BAND_BUILDS = ("plain", "avx2", "avx512")  # load_bench's names of the band loop's builds


def loader_rows(table, load):
    def rate(name, unit):
        return [r[unit] for r in load[name]]

    copy = rate("memcpy/t16", "bytes")
    rate_row(table, "load, plain road, type 16, 16 MiB", rate("load_plain/t16", "bytes"),
             "memcpy, same size", copy, "MB/s", 1e6, None)
    rate_row(table, "load, stored member, type 16, 16 MiB", rate("load_stored/t16", "bytes"),
             "memcpy, same size", copy, "MB/s", 1e6, None)
    for kind, label, target in (("mixed", "1024x512, half two-colour", 0.25),
                                ("raw", "4096x2048, nearly all raw", 0.5)):
        ours = rate("unblock/" + kind, "items")
        rate_row(table, "block decoder, %s" % label, ours, "memcpy, image size",
                 rate("memcpy/" + kind, "items"), "Mpx/s", 1e6, target)
        rate_row(table, "block decoder, %s" % label, ours, "memset, image size",
                 rate("memset/" + kind, "items"), "Mpx/s", 1e6, None)
    # The photographs, every build the processor runs (load_bench leaves
    # out the others), against memcpy of the same image size.
    for name, label in PHOTOS32:
        for build in BAND_BUILDS:
            key = "unblock/photo_%s/%s" % (name, build)
            if key in load:
                rate_row(table, "block decoder, photograph 640x400, %s, %s build" % (label, build),
                         rate(key, "items"), "memcpy, image size", rate("memcpy/photo_" + name, "items"),
                         "Mpx/s", 1e6, 0.2)


def remove_outputs(folder):
    for e in os.scandir(folder):
        if e.name.endswith(".bmp"):
            os.unlink(e.path)


def syscalls(cmd, cwd):
    """System calls of one run of cmd in cwd (strace -f -c), or None."""
    report = os.path.join(cwd, "..", os.path.basename(cwd) + ".strace")
    r = subprocess.run(["strace", "-f", "-c", "-o", report] + cmd, cwd=cwd, capture_output=True)
    total = None
    if r.returncode == 0 and os.path.exists(report):
        with open(report) as f:
            for line in f:
                parts = line.split()
                if parts and parts[-1] == "total":
                    total = int(parts[3])
    if os.path.exists(report):
        os.unlink(report)
    return total


def copies_of(small, folder, count):
    """count copies of the file small in folder, f00000.d8 on."""
    with open(small, "rb") as f:
        content = f.read()
    for i in range(count):
        with open(os.path.join(folder, "f%05d.d8" % i), "wb") as f:
            f.write(content)


def small_file_rows(table, runrss, d8tobmp, copyloop, small, raw):
    """SMALL_FILES copies of small in a fresh directory under SHM,
    converted by one run of d8tobmp and one of copyloop files in
    interleaved rounds (as rounds_of, every output removed before each
    run); with strace, the system calls of each per file."""
    if not os.path.isdir(SHM):
        print("run_bench: no %s, the many-small-files rows are left out" % SHM, file=sys.stderr)
        return
    label = "convert {:,} plain 64 x 64 files, one run".format(SMALL_FILES)
    top = tempfile.mkdtemp(prefix="d8bench-", dir=SHM)
    try:
        many, one = os.path.join(top, "many"), os.path.join(top, "one")
        os.makedirs(many)
        os.makedirs(one)
        copies_of(small, many, SMALL_FILES)
        copies_of(small, one, 1)
        runs = (("d8tobmp", [d8tobmp, "*.d8"]), ("copyloop files", [copyloop, "files"]))
        first = os.path.join(many, "f00000.bmp")
        # Warm-up: each run's outputs kept apart and compared.
        kept = os.path.join(top, "ours")
        for k, (name, cmd) in enumerate(runs):
            remove_outputs(many)
            spawn(runrss, cmd, many, first)
            if k == 0:
                os.makedirs(kept)
                for e in os.scandir(many):
                    if e.name.endswith(".bmp"):
                        shutil.copyfile(e.path, os.path.join(kept, e.name))
            else:
                for i in range(SMALL_FILES):
                    name_bmp = "f%05d.bmp" % i
                    if not filecmp.cmp(os.path.join(many, name_bmp), os.path.join(kept, name_bmp), shallow=False):
                        fail("%s: %s gives other bytes than d8tobmp for %s" % (label, " ".join(cmd), name_bmp))
        shutil.rmtree(kept)
        times = [[] for _ in runs]
        for i in range(PROC_ROUNDS):
            best = [None] * len(runs)
            for _ in range(BEST_OF):
                for k in [(j + i) % len(runs) for j in range(len(runs))]:
                    remove_outputs(many)
                    t, rss = spawn(runrss, runs[k][1], many, first)
                    raw.write("%s round %d %s %.6f s %d bytes\n" % (label, i, runs[k][0], t, rss))
                    best[k] = t if best[k] is None else min(best[k], t)
            for k, t in enumerate(best):
                times[k].append(t)
        time_row(table, label, times[0], "copyloop files, same files", times[1], 1.2)
        if shutil.which("strace") is not None:
            per_file = []
            for _, cmd in runs:
                remove_outputs(many)
                remove_outputs(one)
                n, n1 = syscalls(cmd, many), syscalls(cmd, one)
                per_file.append(None if n is None or n1 is None else (n - n1) / (SMALL_FILES - 1))
            if None not in per_file:
                table.add("system calls per small file", "%.1f" % per_file[0], "copyloop files",
                          "%.1f" % per_file[1], "%.2f" % (per_file[0] / per_file[1]),
                          "strace -c: {:,} files less 1".format(SMALL_FILES), "—", "—")
    finally:
        shutil.rmtree(top, ignore_errors=True)


DURABLE_FILES = 2000  # small files of the durability rows


def durable_rows(table, runrss, d8tobmp, small, raw):
    """DURABLE_FILES copies of small on the disk (D8_BENCH_DIR, default
    /tmp: a file system with a journal, not tmpfs), converted durably and
    with --no-sync in interleaved rounds, into a fresh folder and over the
    BMPs of the run before."""
    top = tempfile.mkdtemp(prefix="d8durable-", dir=os.environ.get("D8_BENCH_DIR", "/tmp"))
    try:
        many = os.path.join(top, "in")
        os.makedirs(many)
        copies_of(small, many, DURABLE_FILES)
        out = os.path.join(top, "out")
        first = os.path.join(out, "f00000.bmp")
        modes = (("durable", []), ("--no-sync", ["--no-sync"]))
        times = {(m, k): [] for m, _ in modes for k in ("fresh", "over")}
        for i in range(PROC_ROUNDS):
            for j in range(len(modes)):
                name, flags = modes[(j + i) % len(modes)]
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                os.sync()
                cmd = [d8tobmp] + flags + ["-o", out, os.path.join(many, "*.d8")]
                for kind in ("fresh", "over"):
                    t, rss = spawn(runrss, cmd, top, first)
                    raw.write("durable %s %s round %d %.6f s\n" % (name, kind, i, t))
                    times[(name, kind)].append(t)
        for kind, what in (("fresh", "into a fresh folder"), ("over", "over existing BMPs")):
            time_row(table, "convert {:,} small files durably, {}".format(DURABLE_FILES, what),
                     times[("durable", kind)], "the same with --no-sync", times[("--no-sync", kind)], 1.5)
    finally:
        shutil.rmtree(top, ignore_errors=True)


PYTHON = "/usr/bin/python3"  # Debian's, whose Pillow is python3-pil
PILLOW_SAVE = "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])"
PILLOW_SAME = """import sys
from PIL import Image
a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])
same = a.mode == b.mode == "P" and a.size == b.size and a.tobytes() == b.tobytes()
sys.exit(0 if same and a.getpalette()[:768] == b.getpalette()[:768] else 1)
"""
PNG_FILES = 10000  # small files of the PNG rows


def cp_rows(table, runrss, d8tobmp, data, raw):
    """The plain conversion of 64 and 256 MiB without syncs (cp makes
    none) against cp of the same file on the same file system: the data
    folder's, and tmpfs where there is one."""
    places = [("disk", data)]
    if os.path.isdir(SHM):
        places.append(("tmpfs", tempfile.mkdtemp(prefix="d8cp-", dir=SHM)))
    try:
        for where, folder in places:
            for name, size in (("t16_64m.d8", "64 MiB"), ("t16_256m.d8", "256 MiB")):
                src = os.path.join(folder, name)
                if folder != data:
                    shutil.copyfile(os.path.join(data, name), src)
                bmp = os.path.join(folder, name[:-3] + ".bmp")
                label = "convert type 16, %s, plain, --no-sync, %s" % (size, where)
                runs = [("d8tobmp --no-sync", [d8tobmp, "--no-sync", src], bmp, None, None),
                        ("cp", ["cp", src, os.path.join(folder, "copy")], os.path.join(folder, "copy"), None, None)]
                times, _ = rounds_of(runrss, folder, runs, raw, label)
                time_row(table, label, times[0], "cp of the file, same file system", times[1], 1.0)
                if folder != data:
                    os.unlink(src)
    finally:
        for where, folder in places:
            if folder != data:
                shutil.rmtree(folder, ignore_errors=True)


def png_rows(table, runrss, d8tobmp, photos, raw):
    """d8tobmp -f png of the 4 MiB photographs against Pillow's and
    ImageMagick's PNG of the same picture and against its own BMP, in time
    and size; PNG_FILES copies of a 320 x 200 sample to PNG against the
    same to BMP."""
    im = next((shutil.which(c) for c in ("convert-im6.q16", "convert") if shutil.which(c)), None)
    if im is None or subprocess.run([PYTHON, "-c", "import PIL"], capture_output=True).returncode != 0:
        print("run_bench: no ImageMagick, or no Pillow for %s (python3-pil): the PNG rows are left out" % PYTHON,
              file=sys.stderr)
        return
    top = tempfile.mkdtemp(prefix="d8png-", dir=os.environ.get("D8_BENCH_DIR", "/tmp"))
    try:
        src, png_dir, bmp_dir = (os.path.join(top, d) for d in ("src", "png", "bmp"))
        for kind, what in (("photo_4m_fs", "dithered"), ("photo_4m_nd", "not dithered")):
            d8 = os.path.join(photos, kind + ".d8")
            if subprocess.run([d8tobmp, "--no-sync", "-o", src, d8]).returncode != 0:
                fail("d8tobmp could not convert " + d8)
            bmp = os.path.join(src, kind + ".bmp")
            runs = [("d8tobmp -f png", [d8tobmp, "-f", "png", "--no-sync", "-o", png_dir, d8],
                     os.path.join(png_dir, kind + ".png"), None, None),
                    ("Pillow", [PYTHON, "-c", PILLOW_SAVE, bmp, os.path.join(top, "pillow.png")],
                     os.path.join(top, "pillow.png"), None, None),
                    ("convert", [im, bmp, os.path.join(top, "convert.png")], os.path.join(top, "convert.png"),
                     None, None),
                    ("d8tobmp", [d8tobmp, "--no-sync", "-o", bmp_dir, d8], os.path.join(bmp_dir, kind + ".bmp"),
                     None, bmp)]
            sizes = []
            for _, cmd, output, _, _ in runs[:3]:
                spawn(runrss, cmd, top, output)
                sizes.append(os.path.getsize(output))
            if subprocess.run([PYTHON, "-c", PILLOW_SAME, bmp, runs[0][2]]).returncode != 0:
                fail("%s: the PNG of d8tobmp does not hold the BMP's picture" % kind)
            label = "convert photographs 4 MiB, %s, to PNG" % what
            times, rss = rounds_of(runrss, top, runs, raw, label)
            time_row(table, label, times[0], "Pillow save, level 6, a process", times[1], None)
            time_row(table, label, times[0], "ImageMagick convert", times[2], None)
            time_row(table, label, times[0], "the faster of the two", [min(a, b) for a, b in zip(times[1], times[2])],
                     0.5)
            time_row(table, label, times[0], "d8tobmp, same file to BMP", times[3], None)
            size = "size, photographs 4 MiB, %s, PNG" % what
            table.add(size, "{:,} B".format(sizes[0]), "Pillow's PNG", "{:,} B".format(sizes[1]),
                      "%.3f" % (sizes[0] / sizes[1]), "one run", "≤ 1.00", "yes" if sizes[0] <= sizes[1] else "**no**")
            table.add(size, "{:,} B".format(sizes[0]), "ImageMagick's PNG (RGB)", "{:,} B".format(sizes[2]),
                      "%.3f" % (sizes[0] / sizes[2]), "one run", "—", "—")
            table.add("peak RSS, " + label[len("convert "):], "%.1f MiB" % (rss / MIB), "—", "—", "—",
                      "largest of the rounds", "—", "—")
        small_png_rows(table, runrss, d8tobmp, raw)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def small_png_rows(table, runrss, d8tobmp, raw):
    """PNG_FILES copies of samples/sunset.d8 (320 x 200) under SHM,
    converted to PNG and to BMP by one run each, in rounds as rounds_of
    (outputs removed before every run)."""
    if not os.path.isdir(SHM):
        print("run_bench: no %s, the small PNG files' row is left out" % SHM, file=sys.stderr)
        return
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "sunset.d8")
    top = tempfile.mkdtemp(prefix="d8png-", dir=SHM)
    try:
        many = os.path.join(top, "many")
        os.makedirs(many)
        copies_of(sample, many, PNG_FILES)
        out = os.path.join(top, "out")
        runs = (("to PNG", [d8tobmp, "-f", "png", "--no-sync", "-o", out, "*.d8"], "f00000.png"),
                ("to BMP", [d8tobmp, "--no-sync", "-o", out, "*.d8"], "f00000.bmp"))
        times = [[] for _ in runs]
        for i in range(-1, PROC_ROUNDS):  # round -1: the warm-up
            best = [None] * len(runs)
            for _ in range(BEST_OF if i >= 0 else 1):
                for k in [(j + i) % len(runs) for j in range(len(runs))]:
                    shutil.rmtree(out, ignore_errors=True)
                    t, _ = spawn(runrss, runs[k][1], many, os.path.join(out, runs[k][2]))
                    raw.write("png small files round %d %s %.6f s\n" % (i, runs[k][0], t))
                    best[k] = t if best[k] is None else min(best[k], t)
            if i >= 0:
                for k, t in enumerate(best):
                    times[k].append(t)
        time_row(table, "convert {:,} files of 320 x 200 to PNG, one run".format(PNG_FILES), times[0],
                 "the same to BMP", times[1], None)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def write_table(bench, build, load_before, table):
    """The table, with the machine and its load, into BENCH/table.md and
    on standard output."""
    text = "Machine: %s; load average %s before the run, %s after.\n\n%s\n" % (
        machine(build), load_before, load_average(), table.markdown())
    with open(os.path.join(bench, "table.md"), "w") as f:
        f.write(text)
    print(text)


def main():
    args = sys.argv[1:]
    # --decoders: the photographs and the decoders' rows alone.
    decoders_only = "--decoders" in args
    args = [a for a in args if a != "--decoders"]
    if len(args) != 1:
        print("usage: run_bench.py [--decoders] BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    build = os.path.abspath(args[0])
    bench = os.path.join(build, "bench")
    d8tobmp = os.path.join(build, "d8tobmp")
    runrss = os.path.join(bench, "runrss")
    copyloop = os.path.join(bench, "copyloop")
    for exe in ("decode_bench",) if decoders_only else ("decode_bench", "load_bench", "mkbenchdata", "runrss", "copyloop"):
        if not os.access(os.path.join(bench, exe), os.X_OK):
            fail("%s/%s missing: configure with -DD8_BENCH=ON and build" % (bench, exe))
    for tool in () if decoders_only else ("cp", "gzip", "lhasa", "libdeflate-gunzip"):
        if shutil.which(tool) is None:
            fail(tool + " not found")

    load_before = load_average()
    table = Table()
    raw = open(os.path.join(bench, "rounds.txt"), "w")
    print("photographs ...", file=sys.stderr)
    photos = os.path.join(bench, "photos")
    for name, folder in PHOTO_SCRIPTS:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
        if subprocess.run(["bash", script, os.path.join(bench, folder), build]).returncode != 0:
            fail("bench/%s failed" % name)
    print("decoders ...", file=sys.stderr)
    decoder_rows(table, google_rounds(os.path.join(bench, "decode_bench"), raw,
                                      extra=["--photo=%s=%s" % (k, os.path.join(bench, f)) for k, f, _ in PHOTOS]))
    if decoders_only:
        raw.close()
        write_table(bench, build, load_before, table)
        return
    crc_exe = os.path.join(bench, "crc_bench")
    if os.access(crc_exe, os.X_OK):
        print("CRC-32 ...", file=sys.stderr)
        crc = google_rounds(crc_exe, raw, optional=True)
        if crc is not None:
            crc_rows(table, crc)
    print("loader and block decoder ...", file=sys.stderr)
    loader_rows(table, google_rounds(os.path.join(bench, "load_bench"), raw,
                                     extra=["--photo32=%s=%s" % (n, os.path.join(photos, "photo32_%s.d8" % n))
                                            for n, _ in PHOTOS32]))

    print("whole conversions ...", file=sys.stderr)
    data = os.path.join(bench, "data")
    work = os.path.join(data, "out")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(work)
    r = subprocess.run([os.path.join(bench, "mkbenchdata"), data])
    if r.returncode != 0:
        fail("mkbenchdata failed")
    def gzip6(d8):
        gz = os.path.join(data, os.path.basename(d8) + ".gz")
        with open(gz, "wb") as f:
            if subprocess.run(["gzip", "-6", "-c", d8], stdout=f).returncode != 0:
                fail("gzip -6 failed")
        return gz

    def file_in(name):
        return os.path.join(data, name)

    def photo(name):
        return os.path.join(photos, name)

    gz = gzip6(file_in("t16_4m.d8"))
    gz_fs = gzip6(photo("photo_4m_fs.d8"))
    gz_nd = gzip6(photo("photo_4m_nd.d8"))

    def out(name):
        return os.path.join(work, name)

    limit_name = "copyloop, same reads and writes"
    limit = lambda src: [copyloop, "stream", file_in(src), out("limit.bmp")]
    cp_run = lambda src: ("cp of the file", ["cp", src, out("copy")], out("copy"), None, None)
    def gunzips(gzfile, d8, target, libdeflate_target=None):
        """gzip -dc and libdeflate-gunzip -c of gzfile, each checked to
        give d8."""
        return [(("gzip -dc of it at -6", ["gzip", "-dc", gzfile], out("plain.d8"), out("plain.d8"), d8), target),
                (("libdeflate-gunzip -c, same .gz", ["libdeflate-gunzip", "-c", gzfile], out("plain.d8"),
                  out("plain.d8"), d8), libdeflate_target)]

    cases = (  # source, row label, [(peer run, target)]
        ("t16_256m.d8", "convert type 16, 256 MiB, plain",
         [((limit_name, limit("t16_256m.d8"), out("limit.bmp"), None, out("t16_256m.bmp")), 1.1),
          (cp_run(file_in("t16_256m.d8")), None)]),
        ("t16_64m.d8", "convert type 16, 64 MiB, plain",
         [((limit_name, limit("t16_64m.d8"), out("limit.bmp"), None, out("t16_64m.bmp")), 1.1),
          (cp_run(file_in("t16_64m.d8")), None)]),
        # The copy loop decodes nothing: its rows are the pixel stream's
        # bytes, so the ratio shows what the block decoding costs.
        ("t32_32m.d8", "convert type 32, 32 MiB, plain",
         [(("copyloop, same reads and writes, no decoding", limit("t32_32m.d8"), out("limit.bmp"), None, None),
           None), (cp_run(file_in("t32_32m.d8")), None)]),
        ("t16_64m.arj", "convert type 16, 64 MiB, method 1",
         [(("copyloop on the plain file", limit("t16_64m.d8"), out("limit.bmp"), None, None), None)]),
        ("t32_32m.arj", "convert type 32, 32 MiB, method 1",
         [(("copyloop on the plain file", limit("t32_32m.d8"), out("limit.bmp"), None, None), None)]),
        ("t16_4m.arj", "convert type 16, 4 MiB, method 1",
         gunzips(gz, file_in("t16_4m.d8"), 0.75) +
         [(("lhasa -pq, same bits", ["lhasa", "-pq", file_in("t16_4m.lzh")], out("plain.d8"), out("plain.d8"),
            file_in("t16_4m.d8")), 0.25)]),
        (photo("photo_4m_fs_m1.arj"), "convert photographs 4 MiB, dithered, method 1",
         gunzips(gz_fs, photo("photo_4m_fs.d8"), 0.75, 0.8)),
        (photo("photo_4m_nd_m1.arj"), "convert photographs 4 MiB, not dithered, method 1",
         gunzips(gz_nd, photo("photo_4m_nd.d8"), 0.75, 0.8)),
    )
    memory = []
    for name, label, peers in cases:
        # An absolute name stays as it is in file_in.
        bmp = out(os.path.splitext(os.path.basename(name))[0] + ".bmp")
        ours = ("d8tobmp", [d8tobmp, file_in(name)], bmp, None, None)
        # The peers that share an output file run one after another anyway.
        times, rss = rounds_of(runrss, work, [ours] + [p for p, _ in peers], raw, label)
        for k, (peer, target) in enumerate(peers):
            time_row(table, label, times[0], peer[0], times[k + 1], target)
        d8 = file_in(os.path.splitext(name)[0] + ".d8")
        if name.startswith(photos):
            d8 = photo(os.path.basename(name).replace("_m1.arj", ".d8"))
        memory.append((label, rss, d8))
    for label, rss, d8 in memory:
        image, code, pixels = d8_sizes(d8)
        if "type 16" in label or "photographs" in label:
            memory_row(table, "peak RSS, " + label[len("convert "):], rss, "4 MiB", MEMORY_BUDGET)
        else:
            memory_row(table, "peak RSS, " + label[len("convert "):], rss, "4 MiB + code stream",
                       MEMORY_BUDGET + code)
    cp_rows(table, runrss, d8tobmp, data, raw)
    small_file_rows(table, runrss, d8tobmp, copyloop, file_in("small.d8"), raw)
    print("durable outputs ...", file=sys.stderr)
    durable_rows(table, runrss, d8tobmp, file_in("small.d8"), raw)
    print("PNG output ...", file=sys.stderr)
    png_rows(table, runrss, d8tobmp, photos, raw)
    print("large collections: -j, plans, -n ...", file=sys.stderr)
    import parallel_bench  # bench/parallel_bench.py
    parallel_bench.measure(table, time_row, d8tobmp, photos, file_in("small.d8"), file_in("t32_32m.d8"), raw)
    print("Python package ...", file=sys.stderr)
    import python_bench  # bench/python_bench.py: d8image.decode against d8tobmp processes
    for row in python_bench.measure(build, [photo("photo_4m_fs.d8"), photo("photo_4m_fs_m1.arj")], raw):
        time_row(table, *row)
    shutil.rmtree(data, ignore_errors=True)
    raw.close()
    write_table(bench, build, load_before, table)


if __name__ == "__main__":
    main()

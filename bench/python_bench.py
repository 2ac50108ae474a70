#!/usr/bin/env python3
"""d8image (python/) against the command line: d8image.decode in this
process against one ``d8tobmp - < FILE > /dev/null`` process a file.

    python3 bench/python_bench.py BUILD_DIR [PHOTO.d8|PHOTO.arj]...

- small files: SMALL copies of samples/sunset.d8 (320 x 200, type 32) on
  tmpfs; each round decodes them all with d8image.decode(path), then runs
  d8tobmp - on each (spawned with posix_spawn, the cheapest way Python has
  to start a program); the time per file of each.  Target: the package 10
  times faster (ratio at most 0.1).
- 4 MiB pictures (2048 x 2048): the PHOTO files when given (run_bench.py
  passes bench/photos.sh's dithered photograph, plain and in a method-1
  archive), else a photograph-like picture made here (shading, edges and
  grain, 256 colours, packed by d8pack: type 16, plain and method 1); each
  round takes the best of BEST_OF decodes and the best of BEST_OF
  processes.  Target: the package within 1.1 times the command's time.  A
  row for decode plus to_bmp (the same work as the command's) is printed
  beside it, without a target.

ROUNDS rounds, the order reversed every other round; the ratio is the
median of the per-round ratios (lowest and highest in brackets).  Prints
a table; measure() gives run_bench.py its rows.  Before the rounds,
to_bmp of each picture must be the bytes d8tobmp writes.
"""

from __future__ import annotations

import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROUNDS = 7
BEST_OF = 3
SMALL = 1000
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def load_package(build):
    """d8image from the source tree with the build's libd8."""
    os.environ["D8IMAGE_LIBRARY"] = os.path.join(build, "libd8.so.1")
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    import d8image
    return d8image


def spawn_time(d8tobmp, path, out="/dev/null"):
    """Seconds of one d8tobmp - < path > out, start to exit."""
    fin = os.open(path, os.O_RDONLY)
    fout = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawn(d8tobmp, [d8tobmp, "-"], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, fin, 0), (os.POSIX_SPAWN_DUP2, fout, 1)])
        _, status = os.waitpid(pid, 0)
        t = time.perf_counter() - t0
    finally:
        os.close(fin)
        os.close(fout)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("d8tobmp - < %s failed" % path)
    return t


def photo_like(folder, d8pack, side=2048):
    """A 2048 x 2048 picture of 256 colours that looks like a quantised
    photograph to the coder: a shaded sky, hills with edges, grain.  Its
    D8 file is type 16 (the block code of so many blocks outgrows its
    16-bit size field) and, as such pictures travel, also in a method-1
    archive: [plain, archive]."""
    import random
    rnd = random.Random(8)
    palette = b"".join(struct.pack("<BBBB", (i * 3) % 256, i, 255 - i // 2, 0) for i in range(256))
    rows = []
    for y in range(side):
        horizon = side // 2 + int(side / 8 * ((y * 7919) % 13) / 13)
        base = y * 200 // side
        row = bytearray(side)
        for x in range(side):
            v = base + (x * 40 // side)
            if y > horizon - (x * 3 % 97):
                v = 230 + (x // 64) % 20
            if rnd.random() < 0.08:
                v += rnd.randint(-2, 2)
            row[x] = min(255, max(0, v))
        rows.append(bytes(row))
    pixels = b"".join(reversed(rows))  # bottom row first
    offset = 14 + 40 + len(palette)
    bmp = os.path.join(folder, "photo_like.bmp")
    with open(bmp, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset))
        f.write(struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 0, len(pixels), 0, 0, 256, 0))
        f.write(palette + pixels)
    d8 = os.path.join(folder, "photo_like.d8")
    subprocess.run([d8pack, bmp, d8], check=True)
    arj = os.path.join(folder, "photo_like_m1.arj")
    subprocess.run([d8pack, "-a", "1", bmp, arj], check=True)
    os.unlink(bmp)
    return [d8, arj]


def check(d8image, d8tobmp, path, folder):
    out = os.path.join(folder, "check.bmp")
    spawn_time(d8tobmp, path, out)
    with open(out, "rb") as f:
        if f.read() != d8image.to_bmp(d8image.decode(path)):
            raise RuntimeError("%s: d8image.to_bmp gives other bytes than d8tobmp" % path)
    os.unlink(out)


def measure(build, photos=None, raw=None, log=sys.stderr):
    """Rows (label, ours, peer, theirs, target): per-round seconds of ours
    and of the peer (for the small files, all of them; for a picture, one
    decode), target the largest ratio that meets, as run_bench.time_row
    takes them."""
    d8image = load_package(build)
    d8tobmp = os.path.join(build, "d8tobmp")
    d8pack = os.path.join(build, "d8pack")
    top = tempfile.mkdtemp(prefix="d8pybench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        with open(os.path.join(SOURCE, "samples", "sunset.d8"), "rb") as f:
            sample = f.read()
        small = []
        for i in range(SMALL):
            p = os.path.join(top, "f%04d.d8" % i)
            with open(p, "wb") as f:
                f.write(sample)
            small.append(p)
        if not photos:
            print("python_bench: making the photograph-like picture ...", file=log)
            bigs = photo_like(top, d8pack)
            labels = ["photograph-like 2048 x 2048, plain", "photograph-like 2048 x 2048, method 1"]
        else:
            bigs, labels = list(photos), [os.path.basename(p) for p in photos]
        check(d8image, d8tobmp, small[0], top)
        for p in bigs:
            check(d8image, d8tobmp, p, top)
        rows = [small_rows(d8image, d8tobmp, small, raw)]
        for p, label in zip(bigs, labels):
            rows += big_rows(d8image, d8tobmp, p, label, raw)
        return rows
    finally:
        shutil.rmtree(top, ignore_errors=True)


PEER = "d8tobmp - < file > /dev/null, a process"


def small_rows(d8image, d8tobmp, small, raw):
    ours, cli = [], []

    def run_ours():
        t0 = time.perf_counter()
        for p in small:
            d8image.decode(p)
        return time.perf_counter() - t0

    def run_cli():
        return sum(spawn_time(d8tobmp, p) for p in small)

    interleave([(ours, run_ours), (cli, run_cli)], raw, "small")
    return ("d8image.decode, {:,} files of 320 x 200, all of them".format(len(small)), ours, PEER, cli, 0.1)


def big_rows(d8image, d8tobmp, photo, label, raw):
    with open(photo, "rb") as f:
        size = len(f.read())
    ours, with_bmp, cli = [], [], []

    def best(run):
        times = []
        for _ in range(BEST_OF):
            t0 = time.perf_counter()
            run()
            times.append(time.perf_counter() - t0)
        return min(times)

    interleave([(ours, lambda: best(lambda: d8image.decode(photo))),
                (with_bmp, lambda: best(lambda: d8image.to_bmp(d8image.decode(photo)))),
                (cli, lambda: min(spawn_time(d8tobmp, photo) for _ in range(BEST_OF)))], raw, label)
    return [("d8image.decode, %s (%.1f MiB file)" % (label, size / (1 << 20)), ours, PEER, cli, 1.1),
            ("d8image.decode + to_bmp, %s" % label, with_bmp, PEER, cli, None)]


def interleave(runs, raw, label):
    """ROUNDS rounds of every (series, run) pair, the order reversed every
    other round; each run's figure appended to its series."""
    for r in range(ROUNDS):
        for series, run in (runs if r % 2 == 0 else list(reversed(runs))):
            series.append(run())
        if raw is not None:
            raw.write("python %s round %d %s s\n" % (label, r, " ".join("%.6f" % s[-1] for s, _ in runs)))


def main():
    if len(sys.argv) < 2:
        print("usage: python_bench.py BUILD_DIR [PHOTO.d8|PHOTO.arj]...", file=sys.stderr)
        sys.exit(2)
    rows = measure(os.path.abspath(sys.argv[1]), sys.argv[2:])
    print("| row | ours | peer | peer's | ratio | target | met |")
    print("|---|---|---|---|---|---|---|")
    for k, (label, ours, peer, theirs, target) in enumerate(rows):
        ratios = [a / b for a, b in zip(ours, theirs)]
        ratio = statistics.median(ratios)
        met = "—" if target is None else ("met" if ratio <= target else "**missed**")
        per = SMALL if k == 0 else 1  # the first row: the time a file
        if per > 1:
            label = label.replace("all of them", "a file")
        print("| %s | %.3f ms | %s | %.3f ms | %.3f (%.3f–%.3f) | %s | %s |" % (
            label, statistics.median(ours) * 1e3 / per, peer, statistics.median(theirs) * 1e3 / per, ratio,
            min(ratios), max(ratios), "—" if target is None else "≤ %.2f" % target, met))


if __name__ == "__main__":
    main()

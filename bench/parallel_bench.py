"""Rows of make bench for large collections: d8tobmp -j N against -j 1 on
64 archives of 4 MiB photographs and on 10,000 small files, the plan
(--plan) against a full conversion, and -n over a collection whose BMPs
are all kept against a full conversion.

Each row is the median of ROUNDS interleaved rounds (the order of the
runs rotated by one from round to round), with quartiles, as the other
rows of bench/run_bench.py; every run's outputs go into a fresh folder
(removed before the run, not timed), on the RAM disk where there is one so
that the figures are of the program, not of a disk.  The -j target (a
speed-up of at least 0.8 x N) holds up to the machine's core count; rows
beyond it are reported only.
"""
import os
import shutil
import subprocess
import tempfile
import time

ROUNDS = 7
ARCHIVE_COPIES = 16   # of each of the four 4 MiB photograph archives: 64 archives
SMALL_FILES = 10000


def _run(cmd, cwd):
    """Seconds of one run of cmd in cwd; it must exit with status 0."""
    start = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return seconds


def _rounds(runs, cwd, raw, label, fresh):
    """runs: [(name, cmd)]; fresh(): called before every run.  One warm-up
    run each, then ROUNDS rounds; the times of each run per round."""
    for _, cmd in runs:
        fresh()
        _run(cmd, cwd)
    times = [[] for _ in runs]
    for i in range(ROUNDS):
        for k in [(j + i) % len(runs) for j in range(len(runs))]:
            fresh()
            t = _run(runs[k][1], cwd)
            raw.write("%s round %d %s %.6f s\n" % (label, i, runs[k][0], t))
            times[k].append(t)
    return times


def measure(table, time_row, d8tobmp, photos, small, t32_32m, raw):
    """Adds the rows to table through time_row(table, row, ours, peer_name,
    theirs, maximum)."""
    cores = os.cpu_count() or 1
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    top = tempfile.mkdtemp(prefix="d8par-", dir=shm)
    try:
        arc = os.path.join(top, "arc")
        many = os.path.join(top, "small")
        os.makedirs(arc)
        os.makedirs(many)
        for name in ("photo_4m_fs_m1.arj", "photo_4m_nd_m1.arj", "photo_4m_fs_m4.arj", "photo_4m_nd_m4.arj"):
            for i in range(ARCHIVE_COPIES):
                shutil.copyfile(os.path.join(photos, name), os.path.join(arc, "%02d_%s" % (i, name)))
        with open(small, "rb") as f:
            content = f.read()
        for i in range(SMALL_FILES):
            with open(os.path.join(many, "f%05d.d8" % i), "wb") as f:
                f.write(content)
        out = os.path.join(top, "out")

        def fresh():
            shutil.rmtree(out, ignore_errors=True)

        jobs = sorted(set([1, 2, 4, 8, cores]))
        for kind, folder, label in (("archives", arc, "64 archives of 4 MiB photographs"),
                                    ("small", many, "{:,} small files".format(SMALL_FILES))):
            runs = [("-j %d" % n, [d8tobmp, "--no-sync", "-j", str(n), "-o", out, os.path.join(folder, "*")])
                    for n in jobs]
            times = _rounds(runs, top, raw, "parallel " + kind, fresh)
            for k, n in enumerate(jobs):
                if n == 1:
                    continue
                # A speed-up of 0.8 x N is a time of at most 1 / (0.8 N) of -j 1's.
                target = 1.0 / (0.8 * n) if kind == "archives" and n <= cores else None
                time_row(table, "convert %s, -j %d%s" % (label, n, " (all cores)" if n == cores else ""),
                         times[k], "-j 1, same files", times[0], target)

        # The plan against a full conversion.
        plan = os.path.join(top, "plan")
        for kind, pattern, label in (("small", os.path.join(many, "*"), "{:,} small files".format(SMALL_FILES)),
                                     ("t32", t32_32m, "a 32 MiB type-32 file"),
                                     ("archives", os.path.join(arc, "*"), "64 archives of 4 MiB photographs")):
            runs = [("plan", [d8tobmp, "--plan=" + plan, pattern]),
                    ("convert", [d8tobmp, "--no-sync", "-o", out, pattern])]
            times = _rounds(runs, top, raw, "plan " + kind, fresh)
            time_row(table, "plan (--plan) of %s" % label, times[0], "full conversion, same files", times[1], None)

        # -n over a collection whose BMPs are all there already.
        kept = os.path.join(top, "kept")
        _run([d8tobmp, "--no-sync", "-o", kept, os.path.join(many, "*")], top)
        runs = [("-n", [d8tobmp, "--no-sync", "-n", "-o", kept, os.path.join(many, "*")]),
                ("convert", [d8tobmp, "--no-sync", "-o", out, os.path.join(many, "*")])]
        times = _rounds(runs, top, raw, "no-clobber", fresh)
        time_row(table, "-n over {:,} small files, every BMP kept".format(SMALL_FILES), times[0],
                 "full conversion, same files", times[1], 0.3)
    finally:
        shutil.rmtree(top, ignore_errors=True)

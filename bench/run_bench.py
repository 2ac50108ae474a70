#!/usr/bin/env python3
"""Runs every benchmark of d8tobmp and prints one table.

    python3 bench/run_bench.py BUILD_DIR

BUILD_DIR is a Release build configured with -DD8_BENCH=ON.  Each row puts
our figure beside its peer measured in the same run, with the ratio, the
target and whether it is met:

- the decoders and the loader (bench/decode_bench, bench/load_bench):
  Google Benchmark, median of the repetitions, interleaved at random;
- whole conversions: the built d8tobmp on files that bench/mkbenchdata
  writes, against cp of the same file and gzip -dc of it packed by
  gzip -6, page cache warm, the two run in turn, best of RUNS each; the
  peak resident memory of each conversion is its ru_maxrss from wait4
  (bench/runrss spawns and times every run).

The table is printed as Markdown and also written to BUILD_DIR/bench/table.md.
Missing a target is a result, not a failure: the exit status is 0 unless a
benchmark could not run.
"""

import json
import os
import platform
import shutil
import struct
import subprocess
import sys

RUNS = 7            # whole-process runs per command, ours and the peer's in turn; the best counts
REPETITIONS = 7     # Google Benchmark repetitions; the median counts
MIN_TIME = "0.3"    # seconds per repetition
MIB = 1 << 20
MEMORY_SLACK = 4 * MIB  # allowed above the buffers a conversion must hold


def fail(msg):
    print("run_bench: " + msg, file=sys.stderr)
    sys.exit(1)


def compiler(build):
    """First line of --version of the compiler the build used."""
    cxx = "c++"
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    cxx = line.split("=", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        out = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()
    except OSError:
        out = []
    return out[0] if out else "unknown compiler"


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
            mem = "%.0f GiB" % (kib / (1 << 20))
    except (OSError, ValueError, IndexError):
        pass
    return "%s, %d cores, %s, Linux %s, %s" % (cpu, os.cpu_count() or 0, mem, platform.release(), compiler(build))


def google_bench(exe):
    """Medians of every benchmark of exe: name -> counters."""
    out = exe + ".json"
    cmd = [exe, "--benchmark_repetitions=%d" % REPETITIONS, "--benchmark_min_time=" + MIN_TIME,
           "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
           "--benchmark_out_format=json", "--benchmark_out=" + out]
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        fail("%s failed:\n%s" % (exe, r.stderr))
    with open(out) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            fail("%s: %s: %s" % (exe, b["name"], b.get("error_message", "error")))
        if b.get("aggregate_name") == "median":
            medians[b["run_name"].replace("/real_time", "")] = b
    return medians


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


def best_of_pair(runrss, cwd, ours, peer):
    """Best times of ours and peer, each (cmd, output, stdout_path), run in
    turn RUNS times after a warm-up of both (page cache, binaries), and the
    largest peak RSS of ours."""
    best = [None, None]
    peak = 0
    for i in range(RUNS + 1):
        for k, (cmd, output, stdout_path) in enumerate((ours, peer)):
            t, rss = spawn(runrss, cmd, cwd, output, stdout_path)
            if i == 0:
                continue
            best[k] = t if best[k] is None else min(best[k], t)
            if k == 0:
                peak = max(peak, rss)
    for _, output, _ in (ours, peer):
        os.unlink(output)
    return best[0], best[1], peak


def d8_sizes(path):
    """(image bytes, code_size, pixel_size) from a D8 file's header."""
    with open(path, "rb") as f:
        hdr = f.read(24)
    magic, _type, w, h, _b12, _bits, _b14, _pal, code, pixels = struct.unpack("<4sIHHBBHHHI", hdr)
    if magic != b"GdbG":
        fail(path + " is not a D8 file")
    return w * h, code, pixels


class Table:
    def __init__(self):
        self.rows = []

    def add(self, row, ours, peer, theirs, ratio, target, met):
        self.rows.append((row, ours, peer, theirs, ratio, target, met))

    def markdown(self):
        head = ("row", "ours", "peer", "peer's", "ratio", "target", "met")
        lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
        for r in self.rows:
            lines.append("| " + " | ".join(r) + " |")
        return "\n".join(lines)


def met(ok):
    return "yes" if ok else "**no**"


def rate_row(table, row, ours, peer_name, theirs, unit, scale, minimum):
    ratio = ours / theirs
    target = "≥ %.2f" % minimum if minimum is not None else "—"
    table.add(row, "%.0f %s" % (ours / scale, unit), peer_name, "%.0f %s" % (theirs / scale, unit),
              "%.2f" % ratio, target, met(ratio >= minimum) if minimum is not None else "—")


def time_row(table, row, ours, peer_name, theirs, maximum):
    ratio = ours / theirs
    target = "≤ %.2f" % maximum if maximum is not None else "—"
    table.add(row, "%.1f ms" % (ours * 1e3), peer_name, "%.1f ms" % (theirs * 1e3), "%.2f" % ratio, target,
              met(ratio <= maximum) if maximum is not None else "—")


def memory_row(table, row, rss, budget_name, budget):
    over = rss - budget
    table.add(row, "%.1f MiB" % (rss / MIB), budget_name, "%.1f MiB" % (budget / MIB),
              "%+.1f MiB" % (over / MIB), "≤ +4 MiB", met(over <= MEMORY_SLACK))


def main():
    if len(sys.argv) != 2:
        print("usage: run_bench.py BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    build = os.path.abspath(sys.argv[1])
    bench = os.path.join(build, "bench")
    d8tobmp = os.path.join(build, "d8tobmp")
    runrss = os.path.join(bench, "runrss")
    for exe in ("decode_bench", "load_bench", "mkbenchdata", "runrss"):
        if not os.access(os.path.join(bench, exe), os.X_OK):
            fail("%s/%s missing: configure with -DD8_BENCH=ON and build" % (bench, exe))
    for tool in ("cp", "gzip"):
        if shutil.which(tool) is None:
            fail(tool + " not found")

    table = Table()
    print("decoders ...", file=sys.stderr)
    dec = google_bench(os.path.join(bench, "decode_bench"))
    for kind, label in (("image", "image-like D8"), ("text", "text"), ("noise", "poorly compressible")):
        ours = dec["decode/" + kind]["bytes_per_second"]
        rate_row(table, "decode, method 1, %s" % label, ours, "liblhasa -lh7-, same bits",
                 dec["lhasa_lh7/" + kind]["bytes_per_second"], "MB/s", 1e6, 3.0)
        rate_row(table, "decode, method 1, %s" % label, ours, "zlib inflate, level 6",
                 dec["zlib_inflate/" + kind]["bytes_per_second"], "MB/s", 1e6, 1.0)
    for kind, label in (("image", "image-like D8"), ("text", "text"), ("noise", "poorly compressible")):
        rate_row(table, "decode_fast, method 4, %s" % label, dec["decode_fast/" + kind]["bytes_per_second"],
                 "zlib inflate, level 6", dec["zlib_inflate/" + kind]["bytes_per_second"], "MB/s", 1e6, 1.0)

    print("loader and block decoder ...", file=sys.stderr)
    load = google_bench(os.path.join(bench, "load_bench"))
    copy = load["memcpy/t16"]["bytes_per_second"]
    rate_row(table, "load, plain road, type 16, 16 MiB", load["load_plain/t16"]["bytes_per_second"],
             "memcpy, same size", copy, "MB/s", 1e6, None)
    rate_row(table, "load, stored member, type 16, 16 MiB", load["load_stored/t16"]["bytes_per_second"],
             "memcpy, same size", copy, "MB/s", 1e6, None)
    for kind, label in (("mixed", "1024x512, half two-colour"), ("raw", "4096x2048, nearly all raw")):
        ours = load["unblock/" + kind]["items_per_second"]
        rate_row(table, "block decoder, %s" % label, ours, "memcpy, image size",
                 load["memcpy/" + kind]["items_per_second"], "Mpx/s", 1e6, 0.25)
        rate_row(table, "block decoder, %s" % label, ours, "memset, image size",
                 load["memset/" + kind]["items_per_second"], "Mpx/s", 1e6, None)

    print("whole conversions ...", file=sys.stderr)
    data = os.path.join(bench, "data")
    work = os.path.join(data, "out")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(work)
    r = subprocess.run([os.path.join(bench, "mkbenchdata"), data])
    if r.returncode != 0:
        fail("mkbenchdata failed")
    gz = os.path.join(data, "t16_4m.d8.gz")
    with open(gz, "wb") as f:
        if subprocess.run(["gzip", "-6", "-c", os.path.join(data, "t16_4m.d8")], stdout=f).returncode != 0:
            fail("gzip -6 failed")

    cases = (  # name, row label, peer, memory budget rule
        ("t16_64m.d8", "convert type 16, 64 MiB, plain", "cp", 1.3),
        ("t16_64m.arj", "convert type 16, 64 MiB, method 1", "cp", None),
        ("t32_32m.d8", "convert type 32, 32 MiB, plain", "cp", None),
        ("t32_32m.arj", "convert type 32, 32 MiB, method 1", "cp", None),
        ("t16_4m.arj", "convert type 16, 4 MiB, method 1", "gzip", 1.0),
    )
    memory = []
    for name, label, peer, limit in cases:
        src = os.path.join(data, name)
        bmp = os.path.join(work, os.path.splitext(name)[0] + ".bmp")
        if peer == "cp":
            copy = os.path.join(work, "copy")
            peer_run = (["cp", src, copy], copy, None)
            peer_name = "cp of the file"
        else:
            plain = os.path.join(work, "plain.d8")
            peer_run = (["gzip", "-dc", gz], plain, plain)
            peer_name = "gzip -dc of it at -6"
        ours, theirs, rss = best_of_pair(runrss, work, ([d8tobmp, src], bmp, None), peer_run)
        time_row(table, label, ours, peer_name, theirs, limit)
        memory.append((label, rss, os.path.join(data, os.path.splitext(name)[0] + ".d8")))
    for label, rss, d8 in memory:
        image, code, pixels = d8_sizes(d8)
        if "type 16" in label:
            memory_row(table, "peak RSS, " + label[len("convert "):], rss, "image", image)
        else:
            memory_row(table, "peak RSS, " + label[len("convert "):], rss, "streams + image", image + code + pixels)
    shutil.rmtree(data, ignore_errors=True)

    text = "Machine: %s\n\n%s\n" % (machine(build), table.markdown())
    with open(os.path.join(bench, "table.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

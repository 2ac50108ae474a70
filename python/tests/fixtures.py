"""The pictures the tests decode, made by the project's own tools: BMP
files written here, packed by d8pack (and arjpack), plus the bundled
samples.  Programs come from the environment (D8TOBMP, D8PACK, ARJPACK,
as ctest passes them), else from the build/ folder of the source tree."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
from typing import Dict, List, NamedTuple, Optional, Tuple

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLES = os.path.join(SOURCE, "samples")


def program(name: str) -> str:
    path = os.environ.get(name.upper()) or os.path.join(SOURCE, "build", name)
    if not os.access(path, os.X_OK):
        raise RuntimeError("%s not found at %s: build the project, or set %s" % (name, path, name.upper()))
    return path


def write_bmp(path: str, width: int, height: int, palette: List[Tuple[int, int, int]], pixels: bytes) -> None:
    """An uncompressed 8-bit BMP file, bottom row first, with len(palette)
    colours: pixels are width * height indices, top row first."""
    stride = (width + 3) & ~3
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    offset = 14 + 40 + len(table)
    rows = b"".join(pixels[y * width:(y + 1) * width] + b"\0" * (stride - width) for y in range(height - 1, -1, -1))
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(rows), 2835, 2835, len(palette), 0))
        f.write(table + rows)


def gradient(colours: int) -> List[Tuple[int, int, int]]:
    return [((i * 37) & 255, (i * 11 + 40) & 255, (255 - i * 5) & 255) for i in range(colours)]


def pattern(width: int, height: int, colours: int, flat: bool) -> bytes:
    """Busy indices (raw blocks), or (flat) bands of one colour in whole
    2x4 blocks (two-colour blocks).  d8pack writes exact files, whose
    blocks the decoder never dithers: the samples carry the dither."""
    out = bytearray(width * height)
    for y in range(height):
        for x in range(width):
            if flat:
                v = ((y // 4) // 3 + (x // 2) // 9) % colours
            else:
                v = ((x // 6) * 3 + (y // 5) * 7 + (x * y) % 3) % colours
            out[y * width + x] = v
    return bytes(out)


class Fixture(NamedTuple):
    name: str                  # file name in the fixture folder
    made: str                  # how it was made, for messages
    size: Optional[Tuple[int, int]]  # (width, height); None for a file that fails
    type: Optional[int]
    colours: Optional[int]
    method: Optional[int]      # archive method, None plain
    damaged: bool = False      # a D8 image or archive that fails to decode


# (name, width, height, colours, flat, d8pack type or None, archive method or None)
MADE = (
    ("a16_320x200_c256.d8", 320, 200, 256, False, 16, None),
    ("b16_7x3_c2.d8", 7, 3, 2, False, 16, None),
    ("c16_1x1_c2.d8", 1, 1, 2, False, 16, None),
    ("d32_64x48_c256.d8", 64, 48, 256, True, 32, None),
    ("e32_34x10_c16.d8", 34, 10, 16, True, 32, None),
    ("f32_66x9_c4.d8", 66, 9, 4, False, 32, None),
    ("g16_13x7_c16_m0.arj", 13, 7, 16, False, 16, 0),
    ("h32_96x64_c256_m1.arj", 96, 64, 256, True, 32, 1),
    ("i16_31x17_c256_m2.arj", 31, 17, 256, False, 16, 2),
    ("j32_50x22_c16_m3.arj", 50, 22, 16, True, 32, 3),
    ("k32_40x40_c2_m4.arj", 40, 40, 2, True, 32, 4),
)

# The bundled samples: (file, width, height, type, colours, method).
SAMPLE_FILES = (
    ("method1.arj", 320, 200, 32, 256, 1), ("method2.arj", 302, 96, 32, 256, 2),
    ("method3.arj", 101, 75, 32, 16, 3), ("method4.arj", 320, 200, 32, 256, 4),
    ("odd.d8", 101, 75, 32, 16, None), ("plain16.d8", 320, 200, 16, 256, None),
    ("stored.arj", 320, 200, 16, 256, 0), ("sunset.d8", 320, 200, 32, 256, None),
    ("tiles.d8", 302, 96, 32, 256, None),
)


def make(folder: str) -> List[Fixture]:
    """Writes every fixture into folder; returns them in the run's order."""
    d8pack = program("d8pack")
    out: List[Fixture] = []
    for name, w, h, colours, flat, type_, method in MADE:
        bmp = os.path.join(folder, name + ".in")
        write_bmp(bmp, w, h, gradient(colours), pattern(w, h, colours, flat))
        cmd = [d8pack, "-t", str(type_)] + ([] if method is None else ["-a", str(method)])
        subprocess.run(cmd + [bmp, os.path.join(folder, name)], check=True)
        os.unlink(bmp)
        out.append(Fixture(name, "d8pack %s" % " ".join(cmd[1:]), (w, h), type_, colours, method))
    for name, w, h, type_, colours, method in SAMPLE_FILES:
        shutil.copyfile(os.path.join(SAMPLES, name), os.path.join(folder, "s_" + name))
        out.append(Fixture("s_" + name, "samples/" + name, (w, h), type_, colours, method))

    def damaged(name: str, data: bytes, made: str) -> None:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        out.append(Fixture(name, made, None, None, None, None, True))

    sunset = read(os.path.join(SAMPLES, "sunset.d8"))
    plain = read(os.path.join(SAMPLES, "plain16.d8"))
    arj = read(os.path.join(SAMPLES, "method1.arj"))
    damaged("x_codes_cut.d8", sunset[:3000], "sunset.d8 cut in its code stream")
    damaged("x_pixels_cut.d8", plain[:-100], "plain16.d8 without its last 100 bytes")
    damaged("x_trailing.d8", plain + b"\0\0\0", "plain16.d8 with 3 bytes more")
    damaged("x_header_cut.d8", sunset[:10], "sunset.d8 cut in its header")
    damaged("x_archive_cut.arj", arj[:2000], "method1.arj cut in its packed data")
    flipped = bytearray(arj)
    flipped[len(arj) // 2] ^= 0x10
    damaged("x_archive_flip.arj", bytes(flipped), "method1.arj with one bit flipped in its packed data")
    out.sort(key=lambda f: os.fsencode(f.name))  # d8tobmp's order: the paths' bytes
    return out


def foreign(folder: str) -> Dict[str, str]:
    """Files that are no D8 image: a text file and an archive of it."""
    text = os.path.join(folder, "notes.txt")
    with open(text, "w") as f:
        f.write("no picture here\n" * 20)
    arj = os.path.join(folder, "notes.arj")
    subprocess.run([program("arjpack"), text, arj], check=True)
    return {"text": text, "archive": arj}


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def d8tobmp_run(folder: str, out: str, *options: str) -> Dict[str, str]:
    """One run of d8tobmp -v over the fixtures (the D8 and ARJ names) into
    out; returns what it said of each file it did not convert (the words
    after "not converted: ")."""
    r = subprocess.run([program("d8tobmp"), "-v", "-o", out] + list(options) + ["*.d8", "*.arj"],
                       cwd=folder, capture_output=True)
    said: Dict[str, str] = {}
    for line in r.stderr.decode("utf-8", "surrogateescape").splitlines():
        name, sep, words = line.partition(": not converted: ")
        if sep:
            said[name] = words
    if r.returncode not in (0, 2):
        raise RuntimeError("d8tobmp exited with %d: %s" % (r.returncode, r.stderr))
    return said

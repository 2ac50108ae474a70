#!/usr/bin/python3
"""Opens every BMP file of a directory in Pillow and compares it with its
.expect file: width, height, colour count (u16 each, little-endian), the
colour table (4 bytes per entry: blue, green, red, 0) and the image buffer
(width * height palette indices, first row first).  A BMP with a positive
height stores its first row at the bottom, so Pillow's row y is buffer row
height - 1 - y.  The PNG file of the same name, where there is one, must
open as a palettised image ("P") of the same size, indices and colour
table, and show the same colours as the BMP once both are turned to RGB.
Prints one line per failure; exit status 0 when all match."""
import os
import struct
import sys

from PIL import Image


def check_indexed(im, w, h, n, table, pixels):
    """The size, palette and rows of a mode "P" image against the expected
    table (B, G, R, 0 per entry) and pixels (rows bottom row first)."""
    if im.mode != "P":
        return "mode %s, not P" % im.mode
    if im.size != (w, h):
        return "size %s, not %s" % (im.size, (w, h))
    pal = im.getpalette()
    for i in range(n):
        b, g, r = table[4 * i], table[4 * i + 1], table[4 * i + 2]
        if tuple(pal[3 * i:3 * i + 3]) != (r, g, b):
            return "palette entry %d is %s, not %s" % (i, pal[3 * i:3 * i + 3], (r, g, b))
    got = im.tobytes()
    for y in range(h):
        if got[y * w:(y + 1) * w] != pixels[(h - 1 - y) * w:(h - y) * w]:
            return "row %d differs" % y
    return None


def check_png(png_path, bmp_path, w, h, n, table, pixels):
    im = Image.open(png_path)
    im.load()
    if im.format != "PNG":
        return "format %s, not PNG" % im.format
    problem = check_indexed(im, w, h, n, table, pixels)
    if problem:
        return problem
    rgb = im.convert("RGB").tobytes()
    bmp = Image.open(bmp_path)
    if rgb != bmp.convert("RGB").tobytes():
        return "its colours differ from the BMP's"
    return None


def check(bmp_path, expect_path):
    with open(expect_path, "rb") as f:
        data = f.read()
    w, h, n = struct.unpack_from("<HHH", data, 0)
    table = data[6:6 + 4 * n]
    pixels = data[6 + 4 * n:]
    im = Image.open(bmp_path)
    im.load()
    problem = check_indexed(im, w, h, n, table, pixels)
    if problem:
        return problem
    png_path = bmp_path[:-len(".bmp")] + ".png"
    if os.path.exists(png_path):
        problem = check_png(png_path, bmp_path, w, h, n, table, pixels)
        if problem:
            return "%s: %s" % (png_path, problem)
    return None


def main():
    folder = sys.argv[1]
    failures = 0
    checked = 0
    pngs = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".expect"):
            continue
        bmp = os.path.join(folder, name[:-len(".expect")] + ".bmp")
        try:
            problem = check(bmp, os.path.join(folder, name))
        except Exception as e:  # a file Pillow cannot read is a failure too
            problem = "cannot be read: %s" % e
        checked += 1
        pngs += os.path.exists(bmp[:-len(".bmp")] + ".png")
        if problem:
            failures += 1
            print("%s: %s" % (bmp, problem))
    print("%d files checked (%d with their PNG), %d failures" % (checked, pngs, failures))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

"""d8image against d8tobmp: every fixture decoded by decode(), by a Session
in one chain against one d8tobmp run over the same files, by Pillow from a
path and from memory against d8tobmp --independent, and as numpy arrays;
errors in the library's words, as d8tobmp -v prints them.

Run with D8IMAGE_LIBRARY naming the build's libd8.so.1 (ctest does, and
passes D8TOBMP, D8PACK and ARJPACK)."""

from __future__ import annotations

import errno
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import fixtures  # noqa: E402

import d8image  # noqa: E402
from PIL import Image  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None

TOP = ""
FIXTURES = []      # fixtures.Fixture, in the run's order
RUN = ""           # the BMPs of one d8tobmp run over all of them
ALONE = ""         # the BMPs of d8tobmp --independent
SAID = {}          # what d8tobmp -v said of each file not converted
FOREIGN = {}


def setUpModule():
    global TOP, FIXTURES, RUN, ALONE, SAID, FOREIGN
    TOP = tempfile.mkdtemp(prefix="d8image-test-")
    pics = os.path.join(TOP, "pics")
    os.makedirs(pics)
    FIXTURES = fixtures.make(pics)
    RUN = os.path.join(TOP, "run")
    ALONE = os.path.join(TOP, "alone")
    SAID = fixtures.d8tobmp_run(pics, RUN)
    if fixtures.d8tobmp_run(pics, ALONE, "--independent") != SAID:
        raise RuntimeError("d8tobmp --independent failed other files than a plain run")
    other = os.path.join(TOP, "foreign")
    os.makedirs(other)
    FOREIGN = fixtures.foreign(other)


def tearDownModule():
    shutil.rmtree(TOP, ignore_errors=True)


def path(f):
    return os.path.join(TOP, "pics", f.name)


def bmp(folder, f):
    return os.path.join(folder, os.path.splitext(f.name)[0] + ".bmp")


def good():
    return [f for f in FIXTURES if not f.damaged]


def damaged():
    return [f for f in FIXTURES if f.damaged]


class LibraryTest(unittest.TestCase):
    def test_loaded_from_the_environment(self):
        want = os.environ.get("D8IMAGE_LIBRARY")
        if want:
            self.assertEqual(d8image.library_path, want)
        self.assertRegex(d8image.library_version(), r"^\d+\.\d+")

    def test_import_fails_with_the_paths_tried(self):
        env = dict(os.environ, D8IMAGE_LIBRARY="/nonexistent/libd8.so.1",
                   PYTHONPATH=os.path.dirname(HERE), PYTHONDONTWRITEBYTECODE="1")
        r = subprocess.run([sys.executable, "-c", "import d8image"], env=env, capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("ImportError", r.stderr)
        self.assertIn("/nonexistent/libd8.so.1", r.stderr)
        self.assertIn("cmake --install", r.stderr)


class DecodeTest(unittest.TestCase):
    def test_fixtures_as_made(self):
        self.assertGreaterEqual(len(good()), 20)
        for f in good():
            with self.subTest(f.name, made=f.made):
                p = d8image.decode(path(f))
                self.assertEqual((p.width, p.height), f.size)
                self.assertEqual(p.size, f.size)
                self.assertEqual(p.type, f.type)
                self.assertEqual(p.colours, f.colours)
                self.assertEqual(p.archive_method, f.method)
                self.assertEqual(len(p.palette), f.colours)
                self.assertEqual(len(p.indices), f.size[0] * f.size[1])
                self.assertIsInstance(p.indices, bytes)
                self.assertLess(max(p.indices), p.colours)  # d8pack sizes the palette to the indices

    def test_alone_equals_the_independent_run(self):
        for f in good():
            with self.subTest(f.name):
                p = d8image.decode(path(f))
                self.assertEqual(d8image.to_bmp(p), fixtures.read(bmp(ALONE, f)))
                # The palette as (r, g, b) is the BMP's table turned round.
                table = fixtures.read(bmp(ALONE, f))[54:54 + 4 * p.colours]
                self.assertEqual(p.palette, [(table[i + 2], table[i + 1], table[i]) for i in range(0, len(table), 4)])

    def test_every_kind_of_source_gives_the_same_picture(self):
        f = next(x for x in good() if x.name == "s_method3.arj")
        data = fixtures.read(path(f))
        padded = bytearray(b"xx" + data + b"yy")
        sources = {
            "bytes": data, "bytearray": bytearray(data), "memoryview of bytes": memoryview(data),
            "writable memoryview slice": memoryview(padded)[2:-2], "str path": path(f),
            "pathlib.Path": pathlib.Path(path(f)), "BytesIO": io.BytesIO(data),
            "file object": open(path(f), "rb"),
        }
        want = d8image.decode(data)
        for kind, src in sources.items():
            with self.subTest(kind):
                got = d8image.decode(src)
                self.assertEqual((got.size, got.type, got.palette, got.indices, got.archive_method),
                                 (want.size, want.type, want.palette, want.indices, want.archive_method))
        sources["file object"].close()
        for bad in (42, None, io.StringIO("GdbG")):
            with self.subTest(bad=type(bad).__name__), self.assertRaises(TypeError):
                d8image.decode(bad)

    def test_probe_gives_the_header_without_pixels(self):
        for f in good():
            with self.subTest(f.name):
                h = d8image.probe(path(f))
                p = d8image.decode(path(f))
                self.assertNotIsInstance(h, d8image.Picture)
                self.assertEqual((h.size, h.type, h.colours, h.palette, h.archive_method),
                                 (p.size, p.type, p.colours, p.palette, p.archive_method))

    def test_threads_take_turns_and_agree(self):
        files = good()
        want = {f.name: d8image.decode(path(f)).indices for f in files}
        wrong = []

        def work():
            for f in files:
                if d8image.decode(path(f)).indices != want[f.name]:
                    wrong.append(f.name)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


class SessionTest(unittest.TestCase):
    def test_chain_equals_one_run(self):
        s = d8image.Session()
        moved = 0
        for f in FIXTURES:  # damaged files too: they leave the masks as the run does
            with self.subTest(f.name):
                before = s.masks
                try:
                    p = s.decode(path(f))
                except d8image.D8Error as e:
                    self.assertTrue(f.damaged)
                    self.assertFalse(os.path.exists(bmp(RUN, f)))
                    self.assertEqual(e.masks_after, s.masks)
                    continue
                self.assertFalse(f.damaged)
                self.assertEqual(p.masks_after, s.masks)
                self.assertEqual(d8image.to_bmp(p), fixtures.read(bmp(RUN, f)))
                # decode() from the same positions is the same step.
                q = d8image.decode(path(f), masks=before)
                self.assertEqual((q.indices, q.masks_after), (p.indices, p.masks_after))
                moved += before != s.masks
        # The chain means something: the masks moved, and some files of
        # the run differ from their pictures alone.
        self.assertGreater(moved, 0)
        self.assertTrue(any(fixtures.read(bmp(RUN, f)) != fixtures.read(bmp(ALONE, f)) for f in good()))

    def test_independent_session_and_reset(self):
        s = d8image.Session(independent=True)
        chained = d8image.Session()
        for f in good():
            with self.subTest(f.name):
                self.assertEqual(d8image.to_bmp(s.decode(path(f))), fixtures.read(bmp(ALONE, f)))
                self.assertEqual(s.masks, (0, 0))
                chained.decode(path(f))
        self.assertNotEqual(chained.masks, (0, 0))
        chained.reset()
        self.assertEqual(chained.masks, (0, 0))


class ErrorTest(unittest.TestCase):
    def test_damaged_files_in_the_programs_words(self):
        self.assertEqual(sorted(SAID), sorted(f.name for f in damaged()))
        for f in damaged():
            for kind, src in (("path", path(f)), ("bytes", fixtures.read(path(f)))):
                with self.subTest(f.name, source=kind, made=f.made):
                    with self.assertRaises(d8image.D8Error) as cm:
                        d8image.decode(src)
                    e = cm.exception
                    self.assertIsInstance(e, OSError)
                    self.assertEqual(str(e), SAID[f.name])
                    self.assertIn(e.status, (d8image.STATUS_FORMAT, d8image.STATUS_READ))
                    self.assertGreater(e.why, 0)
                    self.assertFalse(e.foreign)
                    self.assertEqual(e.archive, f.name.endswith(".arj"))
                    self.assertIsNone(e.errno)

    def test_record_fields(self):
        cases = (  # fixture, status, why (D8_WHY_*), member
            ("x_codes_cut.d8", 3, 7, ""), ("x_pixels_cut.d8", 3, 8, ""), ("x_trailing.d8", 3, 9, ""),
            ("x_header_cut.d8", 3, 2, ""), ("x_archive_cut.arj", 3, 12, None),
            ("x_archive_flip.arj", 3, 12, "PICTURE.D8"),
        )
        for name, status, why, member in cases:
            with self.subTest(name):
                with self.assertRaises(d8image.D8Error) as cm:
                    d8image.decode(os.path.join(TOP, "pics", name))
                self.assertEqual((cm.exception.status, cm.exception.why), (status, why))
                if member is not None:
                    self.assertEqual(cm.exception.member.upper(), member)

    def test_foreign_and_missing(self):
        for kind, src in FOREIGN.items():
            with self.subTest(kind), self.assertRaises(d8image.D8Error) as cm:
                d8image.decode(src)
            self.assertTrue(cm.exception.foreign)
            if kind == "archive":
                self.assertEqual(cm.exception.member, "notes.txt")
                self.assertIn("notes.txt", str(cm.exception))
        with self.assertRaises(d8image.D8Error) as cm:
            d8image.decode(os.path.join(TOP, "no such file.d8"))
        self.assertEqual(cm.exception.status, d8image.STATUS_READ)
        self.assertEqual(cm.exception.errno, errno.ENOENT)
        with self.assertRaises(d8image.D8Error) as cm:
            d8image.decode(b"")
        self.assertEqual(cm.exception.why, 1)


class PillowTest(unittest.TestCase):
    def check_image(self, im, f):
        self.assertEqual(im.format, "D8")
        self.assertEqual(im.mode, "P")
        self.assertEqual(im.size, f.size)
        with Image.open(bmp(ALONE, f)) as want:
            want.load()
        p = d8image.decode(path(f))
        self.assertEqual(im.getpalette()[:3 * p.colours], [c for rgb in p.palette for c in rgb])
        self.assertEqual(im.tobytes(), p.indices)
        self.assertEqual(im.tobytes(), want.tobytes())
        self.assertEqual(im.convert("RGB").tobytes(), want.convert("RGB").tobytes())

    def test_open_from_a_path_and_from_memory(self):
        for f in good():
            with self.subTest(f.name, source="path"):
                with Image.open(path(f)) as im:
                    self.assertEqual((im.mode, im.size), ("P", f.size))  # known before the pixels
                    self.assertEqual(im.info["d8_archive_method"], f.method)
                    self.check_image(im, f)
            with self.subTest(f.name, source="BytesIO"), Image.open(io.BytesIO(fixtures.read(path(f)))) as im:
                self.check_image(im, f)

    def test_registered(self):
        self.assertEqual(Image.registered_extensions().get(".d8"), "D8")
        self.assertNotIn(".arj", [e for e, fmt in Image.registered_extensions().items() if fmt == "D8"])

    def test_foreign_archive_not_claimed(self):
        from d8image import _pillow
        for kind, src in FOREIGN.items():
            with self.subTest(kind):
                with self.assertRaises(Image.UnidentifiedImageError):
                    Image.open(src)
                with open(src, "rb") as fp, self.assertRaises(SyntaxError):
                    _pillow.D8ImageFile(fp)

    def test_damaged_opens_and_load_says_why(self):
        # The probe reads the header and palette (an archive's member up to
        # its code stream): damage found there is in info at once; damage
        # past it (a bad CRC, bytes after the pixels) only load() finds.
        found_at_open = {"x_codes_cut.d8", "x_pixels_cut.d8", "x_header_cut.d8", "x_archive_cut.arj"}
        sizes = {"x_codes_cut.d8": (320, 200), "x_header_cut.d8": (1, 1), "x_archive_flip.arj": (320, 200),
                 "x_trailing.d8": (320, 200)}
        for f in damaged():
            with self.subTest(f.name, made=f.made), Image.open(path(f)) as im:
                self.assertEqual(im.mode, "P")
                self.assertEqual(im.info.get("d8_error"), SAID[f.name] if f.name in found_at_open else None)
                if f.name in sizes:
                    self.assertEqual(im.size, sizes[f.name])
                with self.assertRaises(d8image.D8Error) as cm:
                    im.load()
                self.assertEqual(str(cm.exception), SAID[f.name])

    def test_save_as_png_keeps_palette_and_indices(self):
        f = next(x for x in good() if x.name == "s_odd.d8")
        out = io.BytesIO()
        with Image.open(path(f)) as im:
            im.save(out, "PNG")
        out.seek(0)
        self.check_image_png(Image.open(out), f)

    def check_image_png(self, im, f):
        p = d8image.decode(path(f))
        self.assertEqual((im.mode, im.size), ("P", f.size))
        self.assertEqual(im.tobytes(), p.indices)
        self.assertEqual(im.getpalette()[:3 * p.colours], [c for rgb in p.palette for c in rgb])


@unittest.skipIf(numpy is None, "numpy is not installed (Debian python3-numpy): to_numpy is not tested")
class NumpyTest(unittest.TestCase):
    def test_to_numpy_shares_the_indices(self):
        for f in good():
            with self.subTest(f.name):
                p = d8image.decode(path(f))
                a = p.to_numpy()
                self.assertEqual(a.shape, (f.size[1], f.size[0]))
                self.assertEqual(a.dtype, numpy.uint8)
                self.assertFalse(a.flags.owndata)
                self.assertFalse(a.flags.writeable)
                self.assertEqual(a.tobytes(), p.indices)
                # Row 0 is the top row: Pillow's first row.
                with Image.open(path(f)) as im:
                    self.assertEqual(a[0].tobytes(), im.tobytes()[:f.size[0]])


def has_module(name):
    import importlib.util
    return importlib.util.find_spec(name) is not None


@unittest.skipUnless(has_module("pip") and has_module("setuptools"),
                     "pip or setuptools missing (Debian python3-pip, python3-setuptools): pip install not tested")
class PackagingTest(unittest.TestCase):
    def test_pip_installs_offline_and_the_copy_decodes(self):
        work = tempfile.mkdtemp(prefix="pip-", dir=TOP)
        tree = os.path.join(work, "src")  # a copy: the build leaves its egg-info beside the sources
        shutil.copytree(os.path.dirname(HERE), tree, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info"))
        target = os.path.join(work, "site")
        r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                            "--no-deps", "--disable-pip-version-check", "--target", target, tree],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.exists(os.path.join(target, "d8image", "py.typed")))
        self.assertFalse(os.path.exists(os.path.join(target, "d8image", "_installed.py")))
        f = good()[0]
        code = "import d8image, sys; print(d8image.__file__); print(d8image.decode(sys.argv[1]).size)"
        r = subprocess.run([sys.executable, "-c", code, path(f)], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=target, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [os.path.join(target, "d8image", "__init__.py"), str(f.size)])


class CommandTest(unittest.TestCase):
    def run_module(self, *names):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE), PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, "-m", "d8image"] + list(names), env=env, capture_output=True,
                              text=True)

    def test_lines_and_status(self):
        files = [path(f) for f in good()]
        r = self.run_module(*files)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), len(files))
        for f, line in zip(good(), lines):
            with self.subTest(f.name):
                stored = "plain" if f.method is None else "archive method %d" % f.method
                self.assertEqual(line, "%s: %dx%d, type %d, %d colours, %s" % (
                    path(f), f.size[0], f.size[1], f.type, f.colours, stored))
        bad = damaged()[0]
        r = self.run_module(files[0], path(bad), FOREIGN["text"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines()[1:], ["%s: %s" % (path(bad), SAID[bad.name]),
                                                     "%s: not a D8 image" % FOREIGN["text"]])
        self.assertEqual(self.run_module().returncode, 2)


if __name__ == "__main__":
    unittest.main()

"""The ctypes face of libd8: its records, its calls, and how the shared
library is found.

The library is looked for, in this order:

1. ``D8IMAGE_LIBRARY``, when that environment variable is set: the path of
   ``libd8.so.1`` to use, and no other (a build tree's library, say).  If it
   cannot be loaded, the import fails rather than taking another one.
2. Beside the package, where ``cmake --install`` put both: the install
   writes ``_installed.py`` holding the library's path relative to the
   package folder, so a prefix moved as a whole (DESTDIR, a copied tree)
   still works.
3. ``ctypes.util.find_library("d8")``: the system's search (ldconfig's
   cache), for a package installed by pip beside a libd8 installed on its
   own.

When none loads, ImportError lists what was tried and how to get the
library.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import List, Optional, Tuple

LIBRARY_ENV = "D8IMAGE_LIBRARY"
SONAME = "libd8.so.1"

MEMBER_MAX = 512
PALETTE_BYTES = 1024

STATUS_OK = 0
STATUS_READ = 1
STATUS_MEMORY = 2
STATUS_FORMAT = 3
STATUS_STOPPED = 4

WHY_READ = 11
WHY_CLAIM = 18
WHY_HOLD = 19


class Masks(ctypes.Structure):
    _fields_ = [("left", ctypes.c_uint), ("up", ctypes.c_uint)]


class CPicture(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint),
        ("height", ctypes.c_uint),
        ("type", ctypes.c_uint),
        ("colours", ctypes.c_uint),
        ("palette", ctypes.c_ubyte * PALETTE_BYTES),
        ("indices", ctypes.POINTER(ctypes.c_ubyte)),
        ("archive_method", ctypes.c_int),
    ]


class CError(ctypes.Structure):
    _fields_ = [
        ("status", ctypes.c_int),
        ("why", ctypes.c_int),
        ("sys_errno", ctypes.c_int),
        ("member", ctypes.c_char * MEMBER_MAX),
        ("archive", ctypes.c_int),
        ("archive_status", ctypes.c_int),
        ("archive_method", ctypes.c_int),
        ("memory_for", ctypes.c_int),
        ("bytes", ctypes.c_ulonglong),
        ("foreign", ctypes.c_int),
        ("type", ctypes.c_uint),
        ("width", ctypes.c_uint),
        ("height", ctypes.c_uint),
        ("palette_size", ctypes.c_uint),
        ("pixel_size", ctypes.c_uint),
    ]


BEGIN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(CPicture))
ROWS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_uint, ctypes.c_uint)
BYTES = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t)
PLACE = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
PLACED = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t)


class RowSink(ctypes.Structure):
    _fields_ = [("begin", BEGIN), ("rows", ROWS), ("bytes", BYTES), ("place", PLACE), ("placed", PLACED)]


def _installed_path() -> Optional[str]:
    """The library cmake --install put beside the package, or None for a
    package installed some other way."""
    try:
        from . import _installed  # written by the install, not in the source tree
    except ImportError:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _installed.LIBRARY))


def _candidates() -> List[Tuple[str, str]]:
    """(how, path or name) in the order they are tried."""
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return [("$" + LIBRARY_ENV, env)]
    found: List[Tuple[str, str]] = []
    beside = _installed_path()
    if beside is not None:
        found.append(("installed beside the package", beside))
    name = ctypes.util.find_library("d8")
    found.append(("ctypes.util.find_library('d8')", name if name else "(nothing found)"))
    return found


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    P = ctypes.POINTER
    decode_args = [P(Masks), P(CPicture), P(CError)]
    lib.d8_decode_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t] + decode_args
    lib.d8_decode_fd.argtypes = [ctypes.c_int] + decode_args
    lib.d8_decode_file.argtypes = [ctypes.c_char_p] + decode_args
    sink_args = [P(Masks), P(RowSink), ctypes.c_void_p, P(CError)]
    lib.d8_decode_rows.argtypes = [ctypes.c_int] + sink_args
    lib.d8_decode_rows_sized.argtypes = [ctypes.c_int, ctypes.c_ulonglong] + sink_args
    lib.d8_decode_memory_rows.argtypes = [ctypes.c_void_p, ctypes.c_size_t] + sink_args
    for f in ("d8_decode_memory", "d8_decode_fd", "d8_decode_file", "d8_decode_rows", "d8_decode_rows_sized",
              "d8_decode_memory_rows"):
        getattr(lib, f).restype = ctypes.c_int
    lib.d8_picture_free.argtypes = [P(CPicture)]
    lib.d8_picture_free.restype = None
    lib.d8_strerror.argtypes = [P(CError)]
    lib.d8_strerror.restype = ctypes.c_char_p
    lib.d8_version.argtypes = []
    lib.d8_version.restype = ctypes.c_char_p
    return lib


def load() -> Tuple[ctypes.CDLL, str]:
    """The loaded library and the path or name it was loaded from."""
    tried = []
    for how, path in _candidates():
        if path == "(nothing found)":
            tried.append("%s: %s" % (how, path))
            continue
        try:
            return _declare(ctypes.CDLL(path)), path
        except OSError as e:
            tried.append("%s: %s (%s)" % (how, path, e))
    raise ImportError(
        "d8image cannot find libd8 (%s). Tried:\n  %s\n"
        "Install the library (cmake --install BUILD, or make install, which puts this package beside it), "
        "or set %s to the path of %s." % (SONAME, "\n  ".join(tried), LIBRARY_ENV, SONAME))


lib, library_path = load()

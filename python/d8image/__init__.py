"""d8image: D8 palettised pictures in Python, decoded by libd8.

A D8 file is a palettised picture: a 24-byte header that begins with
"GdbG", a palette of up to 256 entries, then the pixels, stored plainly
(type 16, one palette index a byte) or block-coded (type 32, blocks of 2x4
pixels).  A file that begins with the ARJ mark 0x60 0xEA is an archive
whose first member is the D8 file; libd8 unpacks it in memory (stored or
methods 1 to 4) and checks its CRC.

    >>> import d8image
    >>> pic = d8image.decode("SUNSET.D8")
    >>> pic.width, pic.height, pic.type
    (320, 200, 32)
    >>> open("SUNSET.bmp", "wb").write(d8image.to_bmp(pic))

Dither masks: a type-32 decoder blends flat two-colour blocks with masks
taken in turn from two tables, and the positions in those tables run on
from one file to the next in a batch.  decode() starts every file at 0, 0
(what ``d8tobmp --independent`` does); a Session carries the positions
from call to call, so decoding sorted files through one Session gives the
pictures of one d8tobmp run over them.

Importing the package registers a Pillow plugin when Pillow is present:
``PIL.Image.open("PIC.D8")`` gives a mode "P" image with the file's palette
and indices.

The shared library is found as d8image._native says: $D8IMAGE_LIBRARY
first when it is set, then the libd8.so.1 that cmake --install put beside
the package, then ctypes.util.find_library("d8").  libd8 serialises its
decoding calls behind one lock; ctypes releases the GIL while a call runs,
so other Python threads go on meanwhile.
"""

from __future__ import annotations

import ctypes
import os
import struct
from typing import IO, TYPE_CHECKING, Any, List, Optional, Tuple, Union

from . import _native
from ._native import lib as _lib

if TYPE_CHECKING:  # pragma: no cover
    import numpy

__all__ = ["D8Error", "Header", "Picture", "Session", "decode", "probe", "to_bmp", "library_version",
           "library_path"]

#: Where the shared library was loaded from.
library_path: str = _native.library_path

Source = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]

STATUS_OK = _native.STATUS_OK
STATUS_READ = _native.STATUS_READ
STATUS_MEMORY = _native.STATUS_MEMORY
STATUS_FORMAT = _native.STATUS_FORMAT
STATUS_STOPPED = _native.STATUS_STOPPED


def library_version() -> str:
    """libd8's version, as ``d8tobmp --version`` prints it."""
    return _lib.d8_version().decode("ascii")


def _text(raw: bytes) -> str:
    # Member names are stored as bytes of whatever code page made the
    # archive: undecodable bytes survive as surrogates, as in os.fsdecode.
    return raw.decode("utf-8", "surrogateescape")


class D8Error(OSError):
    """A picture that could not be decoded.

    str(error) is the library's words, as d8tobmp prints them after "not
    converted: ".  Attributes: ``status`` (1 read, 2 memory, 3 format, 4
    stopped), ``why`` (a D8_WHY_* value of d8/d8.h), ``errno`` (the failed
    system call's errno for a read failure, else None), ``member`` (an
    archive's first member as stored, "" when none was opened),
    ``foreign`` (True when the input is no D8 image at all: no signature,
    nor an archive whose first member has one), ``archive`` (True for an
    ARJ archive), ``archive_method`` (the member's method, None when no
    member was opened), ``header`` (type, width, height as far as the
    header was read, else 0) and ``masks_after`` (the mask positions the
    failed call left: a file that fails while its blocks are decoded
    keeps the blends made before)."""

    status: int
    why: int
    member: str
    foreign: bool
    archive: bool
    archive_method: Optional[int]
    header: Tuple[int, int, int]
    masks_after: Tuple[int, int]

    def __init__(self, message: str, err: Optional[_native.CError] = None,
                 masks_after: Tuple[int, int] = (0, 0)) -> None:
        super().__init__(message)
        e = err if err is not None else _native.CError()
        self.status = e.status
        self.why = e.why
        self.errno = e.sys_errno if e.sys_errno else None  # type: ignore[assignment]
        self.member = _text(e.member)
        self.foreign = bool(e.foreign)
        self.archive = bool(e.archive)
        self.archive_method = e.archive_method if e.archive_method >= 0 else None
        self.header = (e.type, e.width, e.height)
        self.masks_after = masks_after

    def __str__(self) -> str:
        return str(self.args[0])


class Header:
    """What a D8 file's header and palette say, before any pixel.

    ``palette`` is a list of (r, g, b), ``colours`` entries: the entries
    the file holds, 1 << min(palette_bits, 8).  ``palette_bytes`` is the
    same table as the file stores it, B, G, R and a fourth byte for each
    entry (zero past the file's bytes), which is what a BMP's colour table
    holds.  ``archive_method`` is None for a plain file, else the ARJ
    method 0-4 of the member."""

    __slots__ = ("width", "height", "type", "colours", "palette_bytes", "archive_method", "_palette")

    def __init__(self, width: int, height: int, type: int, colours: int, palette_bytes: bytes,
                 archive_method: Optional[int]) -> None:
        self.width = width
        self.height = height
        self.type = type
        self.colours = colours
        self.palette_bytes = palette_bytes
        self.archive_method = archive_method
        self._palette: Optional[List[Tuple[int, int, int]]] = None

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height), as Pillow gives it."""
        return self.width, self.height

    @property
    def palette(self) -> List[Tuple[int, int, int]]:
        if self._palette is None:
            p = self.palette_bytes
            self._palette = [(p[i + 2], p[i + 1], p[i]) for i in range(0, 4 * self.colours, 4)]
        return self._palette

    def rgb_palette(self) -> bytes:
        """The palette as R, G, B bytes, ``colours`` entries (Pillow's
        putpalette form)."""
        p = self.palette_bytes
        out = bytearray(3 * self.colours)
        out[0::3] = p[2::4]
        out[1::3] = p[1::4]
        out[2::3] = p[0::4]
        return bytes(out)

    def __repr__(self) -> str:
        return "<%s %dx%d type %d, %d colours, %s>" % (
            type(self).__name__, self.width, self.height, self.type, self.colours,
            "plain" if self.archive_method is None else "archive method %d" % self.archive_method)


class Picture(Header):
    """A decoded picture: the Header's fields, ``indices`` (width * height
    palette indices, top row first) and ``masks_after``, the dither-mask
    positions (left, up) the decode left, which a run of d8tobmp would carry
    to its next file."""

    __slots__ = ("indices", "masks_after")

    def __init__(self, header: Header, indices: bytes, masks_after: Tuple[int, int]) -> None:
        super().__init__(header.width, header.height, header.type, header.colours, header.palette_bytes,
                         header.archive_method)
        self.indices = indices
        self.masks_after = masks_after

    def to_numpy(self) -> "numpy.ndarray":
        """The indices as a (height, width) uint8 array.  It shares the
        bytes of ``indices`` (no copy), so it is read-only; take .copy() to
        change it.  Needs numpy."""
        import numpy as np
        return np.frombuffer(self.indices, dtype=np.uint8).reshape(self.height, self.width)


def _header_of(pic: _native.CPicture) -> Header:
    return Header(pic.width, pic.height, pic.type, pic.colours, bytes(pic.palette)[:4 * pic.colours],
                  pic.archive_method if pic.archive_method >= 0 else None)


def _masks_of(masks: Optional[Tuple[int, int]]) -> _native.Masks:
    # A record at 0, 0 decodes as NULL does, and tells where the masks went.
    if masks is None:
        return _native.Masks(0, 0)
    left, up = masks
    return _native.Masks(left, up)


def _error(err: _native.CError, masks: Optional[_native.Masks]) -> D8Error:
    words = _text(_lib.d8_strerror(ctypes.byref(err)))
    return D8Error(words, err, (masks.left, masks.up) if masks is not None else (0, 0))


def _memory(source: Union[bytes, bytearray, memoryview]) -> Tuple[Any, int]:
    """An argument for a const void * and its size: bytes as they are, a
    writable buffer without a copy, anything else copied."""
    if isinstance(source, bytes):
        return source, len(source)
    view = memoryview(source)
    if view.ndim != 1 or view.itemsize != 1:
        view = view.cast("B") if view.c_contiguous else memoryview(view.tobytes())
    if view.readonly or not view.c_contiguous:
        data = view.tobytes()
        return data, len(data)
    return (ctypes.c_char * view.nbytes).from_buffer(view), view.nbytes


def _read_source(source: Source) -> Union[bytes, bytearray, memoryview]:
    """The bytes of a file object, or of a path."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return source
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as f:
            return f.read()
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("the file object gave %s, not bytes: open it in binary mode" % type(data).__name__)
        return data
    raise TypeError("d8image: expected bytes, a path or a binary file object, not %s" % type(source).__name__)


def _decode(source: Source, masks: _native.Masks) -> Picture:
    pic = _native.CPicture()
    err = _native.CError()
    mp = ctypes.byref(masks)
    if isinstance(source, (str, os.PathLike)):
        status = _lib.d8_decode_file(os.fsencode(source), mp, ctypes.byref(pic), ctypes.byref(err))
    else:
        data, size = _memory(_read_source(source))
        status = _lib.d8_decode_memory(data, size, mp, ctypes.byref(pic), ctypes.byref(err))
    if status != _native.STATUS_OK:
        raise _error(err, masks)
    try:
        indices = ctypes.string_at(pic.indices, pic.width * pic.height)
        header = _header_of(pic)
    finally:
        _lib.d8_picture_free(ctypes.byref(pic))
    return Picture(header, indices, (masks.left, masks.up))


def decode(data_or_path: Source, masks: Optional[Tuple[int, int]] = None) -> Picture:
    """Decodes a D8 file or an ARJ archive whose first member is one.

    data_or_path: the file's bytes (bytes, bytearray, memoryview), its path
    (str or os.PathLike), or a binary file object read to its end.  masks:
    the dither-mask positions (left, up) to start from; None starts at 0, 0
    and gives the file's pixels alone, as ``d8tobmp --independent``.  The
    picture's ``masks_after`` are the positions after it.  Raises D8Error
    with the library's words when the input cannot be decoded."""
    return _decode(data_or_path, _masks_of(masks))


def probe(data_or_path: Source) -> Header:
    """The header and palette of a D8 file or archive without decoding its
    pixels (an archive is unpacked as far as the D8 header and code
    stream).  Raises D8Error as decode() does for a file that cannot even
    begin to decode."""
    data, size = _memory(_read_source(data_or_path))
    found: List[Header] = []

    def begin(_user: Any, p: Any) -> int:
        found.append(_header_of(p[0]))
        return 1  # enough: stop before the first row

    def rows(_user: Any, _rows: Any, _first: int, _count: int) -> int:
        return 1

    # Rows, not bytes: the other three callbacks stay NULL.
    sink = _native.RowSink(_native.BEGIN(begin), _native.ROWS(rows))
    err = _native.CError()
    status = _lib.d8_decode_memory_rows(data, size, None, ctypes.byref(sink), None, ctypes.byref(err))
    if status == _native.STATUS_STOPPED and found:
        return found[0]
    if status == _native.STATUS_OK and found:  # a sink that stops is not obliged to be obeyed
        return found[0]
    raise _error(err, None)


class Session:
    """A batch of pictures decoded as one d8tobmp run decodes them: the
    dither-mask positions each file leaves are where the next one starts.
    Decode the files in the run's order (d8tobmp sorts the paths by their
    bytes) to get its pixels.  Session(independent=True) starts every file
    at 0, 0, as ``d8tobmp --independent``.

    A failed file leaves the positions as the run would (a file that fails
    to load advances nothing).  A Session is not meant for several threads
    at once: its order is its meaning."""

    def __init__(self, independent: bool = False, masks: Tuple[int, int] = (0, 0)) -> None:
        self.independent = independent
        self._masks = _native.Masks(*masks)

    @property
    def masks(self) -> Tuple[int, int]:
        """The positions (left, up) the next file starts from."""
        return self._masks.left, self._masks.up

    def reset(self) -> None:
        """Back to 0, 0, as a new run."""
        self._masks = _native.Masks(0, 0)

    def decode(self, data_or_path: Source) -> Picture:
        """decode() with this session's positions; see decode()."""
        return _decode(data_or_path, _native.Masks(0, 0) if self.independent else self._masks)


def to_bmp(picture: Picture) -> bytes:
    """The BMP file d8tobmp writes for the picture: a 14-byte file header,
    a 40-byte info header (positive height, 1 plane, 8 bits a pixel, no
    compression, the image size, ``colours`` colours used), the colour
    table as the D8 palette stores it, then the rows bottom row first, each
    padded with zeros to a multiple of 4 bytes."""
    w, h = picture.width, picture.height
    stride = (w + 3) & ~3
    table = picture.palette_bytes
    offset = 14 + 40 + len(table)
    image = stride * h
    head = struct.pack("<2sIHHI", b"BM", offset + image, 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, image, 0, 0, picture.colours, 0)
    idx = memoryview(picture.indices)  # row slices without copies; join copies once
    pad = b"\0" * (stride - w)
    parts = [head, info, table]
    for y in range(h - 1, -1, -1):
        parts.append(idx[y * w:(y + 1) * w])
        if pad:
            parts.append(pad)
    return b"".join(parts)


try:
    import PIL.Image  # noqa: F401
except ImportError:  # no Pillow: no plugin
    pass
else:
    from . import _pillow  # noqa: F401  registers the plugin

"""The Pillow plugin: D8 files and the ARJ archives that hold one open as
mode "P" images with the file's palette and indices.

Opening probes the file (header and palette, no pixel; an archive unpacked
as far as the D8 header and code stream), so size and mode are known at
once; load() decodes the whole picture in one call of the library.  Every
image decodes on its own (dither masks from 0, 0, as ``d8tobmp
--independent``): Pillow opens files one at a time, in no batch order.

Files are recognised by content: the D8 signature "GdbG" or the ARJ mark
0x60 0xEA.  An archive whose first member is no D8 image is left to other
plugins.  A damaged D8 file still opens (its size from the header where it
was read, else 1x1) and load() raises D8Error with the library's words,
which info["d8_error"] holds from the start.
"""

from __future__ import annotations

from typing import Any, Tuple

from PIL import Image, ImageFile, ImagePalette

from . import D8Error, decode, probe

FORMAT = "D8"
MAX_SIDE = 32767


def _accept(prefix: bytes) -> bool:
    return prefix[:4] == b"GdbG" or prefix[:2] == b"\x60\xea"


def _tile(size: Tuple[int, int]) -> Any:
    extents = (0, 0) + size
    make = getattr(ImageFile, "_Tile", None)  # Pillow 11 names the tile's fields
    return make(FORMAT, extents, 0, None) if make is not None else (FORMAT, extents, 0, None)


class D8ImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "D8 palettised image"

    def _open(self) -> None:
        data = self.fp.read()
        self.info["d8_archive_method"] = None
        try:
            header = probe(data)
        except D8Error as e:
            if e.foreign:
                # Not ours (an archive of something else, say): SyntaxError
                # lets Pillow try the other plugins.
                raise SyntaxError("not a D8 image: %s" % e) from e
            # A D8 image, damaged: claimed, so that load() says why.
            _, w, h = e.header
            if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
                w = h = 1
            self.info["d8_error"] = str(e)
            self._set_mode("P")
            self._size = (w, h)
            self.tile = [_tile(self._size)]
            return
        self.info["d8_type"] = header.type
        self.info["d8_archive_method"] = header.archive_method
        self._set_mode("P")
        self._size = header.size
        self.palette = ImagePalette.raw("RGB", header.rgb_palette())
        self.tile = [_tile(self._size)]

    def _set_mode(self, mode: str) -> None:
        # Pillow 10.1 made mode a read-only property over _mode.
        if hasattr(self, "_mode"):
            self._mode = mode
        else:
            self.mode = mode


class D8Decoder(ImageFile.PyDecoder):
    """Decodes the whole file in one call: the library needs all of it (an
    archive's member is checked by its CRC as a whole)."""

    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        assert self.fd is not None
        picture = decode(self.fd.read())
        if picture.size != (self.state.xsize, self.state.ysize):
            raise ValueError("the picture is %dx%d, not the %dx%d its header promised" %
                             (picture.width, picture.height, self.state.xsize, self.state.ysize))
        self.set_as_raw(picture.indices, "P")
        return -1, 0


Image.register_open(FORMAT, D8ImageFile, _accept)
Image.register_extensions(FORMAT, [".d8"])
Image.register_decoder(FORMAT, D8Decoder)
Image.register_mime(FORMAT, "image/x-d8")

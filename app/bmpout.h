// BMP output: an 8-bit palettised Windows bitmap from a decoded D8 picture.
//
// Layout, little-endian: a 14-byte file header ("BM", file size, two
// reserved words, offset of the pixels), a 40-byte info header (width,
// positive height, 1 plane, 8 bits, no compression, image size, 2^n
// colours for palette_bits n), a colour table of 4 * 2^n bytes copied from
// the D8 palette (blue, green, red, reserved), then the rows as the D8
// file stores them, bottom row first, each padded with zero bytes to a
// multiple of 4 (a positive height makes readers show the first row at the
// bottom).  All of it goes out in direct writes on the file's handle:
// headers, colour table and rows gathered in one chunk of 32768 bytes,
// written whenever it is full, so a small file is one write.
#pragma once

#include <cstdint>

#include <d8/d8.h>

#include <cstddef>

constexpr uint32_t BMP_FILE_HEADER_SIZE = 14;
constexpr uint32_t BMP_INFO_HEADER_SIZE = 40;
constexpr uint32_t BMP_WRITE_CHUNK = 32768;  // largest pixel write

// The two headers of one file, and the sizes derived for it.
struct bmp_headers {
    uint8_t file[BMP_FILE_HEADER_SIZE];  // BITMAPFILEHEADER bytes
    uint8_t info[BMP_INFO_HEADER_SIZE];  // BITMAPINFOHEADER bytes
    uint32_t palette_bytes;              // P: colour-table bytes, 4 * 2^n
    uint32_t row_stride;                 // S: bytes per row in the file
    uint32_t image_bytes;                // S * height
};

// Fills the headers for pic (width and height 0 to 32767).
void bmp_fill_headers(const d8_picture *pic, bmp_headers *h);

// Writes the whole BMP file of pic (its indices top row first) on handle:
// 0 when every write moved its full count, else -1 with errno set (0 for
// a write that fell short without one).
int bmp_write(int handle, const d8_picture *pic);

// A BMP file written as its rows arrive.  Its bytes, headers and colour
// table first, are gathered in one chunk of BMP_WRITE_CHUNK bytes, which
// goes out when it is full, or earlier when the road asks for more room
// to put a read into than it has left (so a plain type-16 file's chunks
// end where its reads end); rows are padded as they pass.  After a write
// fails nothing more is written, and what comes is dropped.
struct bmp_stream {
    int handle;        // the file
    uint8_t *chunk;    // BMP_WRITE_CHUNK bytes, or null
    uint32_t fill;     // bytes waiting in chunk
    uint32_t width;    // pixel bytes of a row
    uint32_t stride;   // bytes of a row in the file
    uint32_t column;   // pixel bytes of the current row so far
    int failed;        // 1 once a write failed
    int err;           // that write's errno (0: it fell short without one)
};

// Starts the file for pic (the header and palette of a picture of width
// and height 1 to 32767) on handle.  0, or -1 when the chunk cannot be
// allocated (nothing is held then).
int bmp_stream_open(bmp_stream *s, int handle, const d8_picture *pic);

// Where the next count pixel bytes can be put in place: rows that need no
// padding, a count of at most BMP_WRITE_CHUNK, no write failed; the chunk
// is written first when it lacks the room.  Else null.
uint8_t *bmp_stream_place(bmp_stream *s, uint32_t count);
// count bytes were put where bmp_stream_place said.
void bmp_stream_placed(bmp_stream *s, uint32_t count);

// The next count pixel bytes of the image, rows of width bytes one after
// another.
void bmp_stream_rows(bmp_stream *s, const uint8_t *pixels, uint32_t count);

// Writes what waits and releases the chunk: 0 when every write moved its
// full count, else -1 (s->err the reason).
int bmp_stream_finish(bmp_stream *s);

// Releases the chunk without writing.
void bmp_stream_release(bmp_stream *s);

// PNG output: a palettised PNG from a decoded D8 picture, its indices and
// palette exact.
//
// The file: the 8-byte signature, IHDR (width, height, the bit depth,
// colour type 3: palette, compression, filter and interlace 0), PLTE (the
// file's palette as red, green, blue: as many entries as the BMP's colour
// table, more where an index lies beyond it), one IDAT (the zlib stream of
// the rows, top row first, each a filter byte 0 and the indices packed at
// the bit depth) and IEND; every chunk with its CRC-32 over type and data,
// multi-byte fields big-endian.  No other chunk, so the same picture
// always gives the same bytes.  The bit depth is the smallest of 1, 2, 4
// and 8 that holds both the palette's entries and every index used.
//
// The rows arrive bottom row first, as the D8 file stores them, and PNG
// wants the top row first: the whole picture is held before the first
// IDAT byte.  A small picture is held on the heap; a large one, and its
// compressed stream, in a shared mapping of an unnamed scratch file in
// the output's folder, whose pages the system writes out and takes back
// as it needs: the heap holds at most PNG_HEAP_MAX bytes for a picture of
// any size up to 32767 x 32767, and under memory pressure a 16384 x 16384
// picture converts within 64 MiB.  Compression is libdeflate's, at a level from 0 (stored)
// to 12.
#pragma once

#include <d8/d8.h>

#include <cstddef>
#include <cstdint>

constexpr int PNG_LEVEL_MIN = 0;
constexpr int PNG_LEVEL_MAX = 12;
constexpr int PNG_LEVEL_DEFAULT = 6;   // libdeflate's level of zlib -6's sizes at the least cost (the README's table)
constexpr size_t PNG_HEAP_MAX = size_t{16} << 20;  // a buffer above this many bytes lies in a scratch file

// A PNG written as its rows arrive, on one handle.
struct png_stream {
    int handle;               // the file
    int level;                // the compression level
    const char *scratch_dir;  // where a scratch file goes ("" or ending in '/'); the caller's, kept while open
    uint32_t width, height;   // the picture
    unsigned colours;         // the palette's entries in the file's table
    uint8_t palette[D8_PALETTE_BYTES];  // as in the D8 file: B, G, R, 0
    uint8_t *raw;             // height rows of 1 + width bytes: filter byte, then indices; top row first
    size_t raw_bytes;         // its size
    int raw_fd;               // the scratch file behind raw, or -1 (raw is on the heap)
    uint64_t filled;          // bytes of rows so far, in the order they came
    unsigned highest;         // the largest index so far
    uint64_t bytes_out;       // the file's bytes, once written
    int failed;               // 1 once something failed
    int err;                  // its errno (0: a write that fell short without one)
};

// Starts the file for pic (header and palette; width and height 1 to
// 32767) on handle, at level, a scratch file, where one is needed, in the
// folder scratch_dir ("" for the current one).  0, or -1 with errno when
// there is no room to hold the picture (nothing is held then).
int png_stream_open(png_stream *s, int handle, const d8_picture *pic, int level, const char *scratch_dir);

// The next count pixel bytes of the picture, rows of width bytes one
// after another, bottom row first.
void png_stream_rows(png_stream *s, const uint8_t *pixels, size_t count);

// Compresses and writes the file, then releases what it held: 0 when
// every write moved its full count, else -1 (s->err the reason).
int png_stream_finish(png_stream *s);

// Releases what it holds without writing.
void png_stream_release(png_stream *s);

// Writes the whole PNG file of pic (its indices top row first) on handle:
// 0, else -1 with errno set.
int png_write(int handle, const d8_picture *pic, int level, const char *scratch_dir);

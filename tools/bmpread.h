// Reader of palettised BMP files, into the encoder's picture record.
//
// Accepted: a 14-byte file header ("BM", bfOffBits at offset 10), then an
// info header of one of four kinds: the OS/2 BITMAPCOREHEADER (12 bytes,
// 16-bit width and height, 3-byte colour entries), BITMAPINFOHEADER (40
// bytes) or its longer versions V4 (108) and V5 (124), whose first 40
// bytes are the same.  1 plane; 1, 4 or 8 bits per pixel; uncompressed,
// RLE8 (8 bits) or RLE4 (4 bits); biClrUsed 0 (2^bits colours) up to
// 2^bits; the colour table right after the info header; the pixels from
// bfOffBits.  A positive height stores the bottom row first, a negative
// one the top row first.  Pixel values are kept as they are, as indices
// into the colour table.  Everything else (16, 24 or 32 bits, bit fields,
// embedded JPEG or PNG, other files) is refused with a reason, and a hint
// where another tool can help.
//
// The picture's row 0 is the bottom row, the order in which the converter
// writes the image buffer (with a positive biHeight), so packing a BMP and
// converting it back gives the same picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/d8enc.h"

constexpr int BMPREAD_OK = 0;
constexpr int BMPREAD_ERR_OPEN = 1;       // the file cannot be read
constexpr int BMPREAD_ERR_TRUNCATED = 2;  // a header, the colour table or the pixels are cut off
constexpr int BMPREAD_ERR_FORMAT = 3;     // not a BMP of a kind read here, or damaged pixel data

constexpr uint32_t BMPREAD_FILE_HEADER = 14;   // bytes of BITMAPFILEHEADER
constexpr uint32_t BMPREAD_CORE_HEADER = 12;   // bytes of the OS/2 BITMAPCOREHEADER
constexpr uint32_t BMPREAD_INFO_HEADER = 40;   // bytes of BITMAPINFOHEADER
constexpr uint32_t BMPREAD_COLOURS_MAX = 256;  // entries of an 8-bit colour table
constexpr uint32_t BMPREAD_SIDE_MAX = 32767;   // d8tobmp takes width and height as signed 16-bit numbers
// The largest picture read (32767 x 32767); an RLE file may describe a
// large picture in few bytes, so a caller can ask for less.
constexpr uint64_t BMPREAD_PIXELS_MAX = uint64_t{BMPREAD_SIDE_MAX} * BMPREAD_SIDE_MAX;

// Reads a BMP file held in memory into *out (replaced whole on success,
// left as it was on failure).  Returns a BMPREAD_ status; on failure *why,
// when given, gets one line saying what is wrong (and, for a kind of
// picture that is refused, how to make a readable one).  A picture of more
// than max_pixels pixels is refused (BMPREAD_ERR_FORMAT).
int bmpread_parse(const std::vector<uint8_t> &file, d8enc_picture *out, std::string *why = nullptr,
                  uint64_t max_pixels = BMPREAD_PIXELS_MAX);

// Reads the named file ("-" for standard input) and parses it.
int bmpread_file(const std::string &path, d8enc_picture *out, std::string *why = nullptr);

// Reader of 8-bit palettised BMP files, into the encoder's picture record.
//
// Accepted: a 14-byte file header ("BM", bfOffBits at offset 10), an info
// header of 40 bytes (or one of the longer versions of it, 108 or 124
// bytes, whose first 40 bytes are the same), 1 plane, 8 bits per pixel,
// BI_RGB (no compression), biClrUsed 0 (256 colours) to 256, a colour
// table of biClrUsed 4-byte entries right after the info header, and rows
// of biWidth bytes padded to a multiple of 4, starting at bfOffBits.  A
// positive biHeight stores the bottom row first, a negative one the top
// row first.  Everything else is refused.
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
constexpr int BMPREAD_ERR_TRUNCATED = 2;  // a header, the colour table or the rows are cut off
constexpr int BMPREAD_ERR_FORMAT = 3;     // not a BMP, or not an 8-bit BI_RGB one

constexpr uint32_t BMPREAD_FILE_HEADER = 14;   // bytes of BITMAPFILEHEADER
constexpr uint32_t BMPREAD_INFO_HEADER = 40;   // bytes of BITMAPINFOHEADER
constexpr uint32_t BMPREAD_COLOURS_MAX = 256;  // entries of an 8-bit colour table
constexpr uint32_t BMPREAD_SIDE_MAX = 65535;   // the picture's width and height are 16 bits

// Reads a BMP file held in memory into *out (replaced whole on success,
// left as it was on failure).  Returns a BMPREAD_ status.
int bmpread_parse(const std::vector<uint8_t> &file, d8enc_picture *out);

// Reads the named file and parses it.
int bmpread_file(const std::string &path, d8enc_picture *out);

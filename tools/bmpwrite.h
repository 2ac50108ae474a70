// Writer of palettised BMP files of every kind that tools/bmpread reads,
// for the tests' fixtures and the fuzz seeds: the OS/2 core header or the
// 40-, 108- and 124-byte info headers; 1, 4 or 8 bits per pixel;
// uncompressed, RLE8 or RLE4; bottom-up or top-down rows; a colour table
// of 2^bits entries or fewer.  The layout is the one bmpread.h describes.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/d8enc.h"

constexpr uint32_t BMPW_CORE = 12;    // OS/2 BITMAPCOREHEADER
constexpr uint32_t BMPW_INFO = 40;    // BITMAPINFOHEADER
constexpr uint32_t BMPW_V4 = 108;     // BITMAPV4HEADER
constexpr uint32_t BMPW_V5 = 124;     // BITMAPV5HEADER
constexpr uint32_t BMPW_RGB = 0;      // uncompressed
constexpr uint32_t BMPW_RLE8 = 1;     // run-length coded, 8 bits
constexpr uint32_t BMPW_RLE4 = 2;     // run-length coded, 4 bits

// How to write the file.
struct bmpw_options {
    uint32_t header = BMPW_INFO;       // one of BMPW_CORE .. BMPW_V5
    unsigned bits = 8;                 // 1, 4 or 8
    uint32_t compression = BMPW_RGB;   // BMPW_RLE8 needs 8 bits, BMPW_RLE4 4
    bool top_down = false;             // negative height, top row first (not for the core header)
    uint32_t colours = 0;              // table entries, written as biClrUsed; 0 = 2^bits
};

// The BMP file of picture p (row 0 = bottom row, pixels below 2^bits);
// the colour table takes p's palette entries as they are (the core
// header's without their fourth byte), black past its end.  Empty
// when the options do not go together.
std::vector<uint8_t> bmpw_write(const d8enc_picture &p, const bmpw_options &o);

// The block decoder of type-32 images as the program runs it: the fast band
// loop, in three builds, and the similarity table it reads.  The decode as
// the pixel stream arrives (d8/bandrun.h) runs it band by band.  The block
// code and the reference band decoder it is held against are in
// d8/d8row.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d8/d8image.h"
#include "d8/d8row.h"

// Blends only ever compare the colours 0-127 of two-colour blocks, so the
// similarity of every such pair fits in one table per image, kept as bits
// for lone blocks and as bytes for eight blocks at once (their places in
// the byte table are made eight lanes wide, the bytes fetched into lanes).
// The AVX-512 build computes the similarities of a group from the
// colours' channels instead, fetched by byte permutes of 128 entries.
struct d8_similar_bits {
    uint8_t bits[D8_BLOCK_COLOURS * D8_BLOCK_COLOURS / 8];  // pair (a, b): bit b % 8 of byte a * 16 + b / 8
    uint8_t pairs[D8_BLOCK_COLOURS * D8_BLOCK_COLOURS + 1];  // pair (a, b): byte a * 128 + b, 0xFF if similar
                                                               // (the last byte pads a two-byte fetch)
    // [c][a]: byte c (blue, green, red) of palette entry a; read with
    // unaligned loads, so the record needs no more than the heap's alignment
    // (the streamed decode keeps it in one block with its other tables).
    uint8_t channels[3][D8_BLOCK_COLOURS];
};
// Fills t with d8_similar of every pair of the colours 0-127 of img, and
// with their channels.
void d8_similar_table(const d8_image *img, d8_similar_bits *t);

// The build of the band loop that runs: D8_BAND_CODE_AUTO takes the
// AVX-512 build where the processor has AVX-512 F, BW, VL, VBMI and
// BITALG (x86-64), else the AVX2 build where it has AVX2, else the plain
// one; D8_BAND_CODE_AVX512 and D8_BAND_CODE_AVX2 that build, and
// D8_BAND_CODE_PLAIN the plain one.  A build the processor cannot run is
// never run: AUTO's choice runs instead (likewise for any other value),
// and so it does for the loop that stores no pixel, which the AVX-512
// build does not serve.  All decode alike; tests hold them against each
// other and the reference.
constexpr int D8_BAND_CODE_AUTO = 0;
constexpr int D8_BAND_CODE_PLAIN = 1;
constexpr int D8_BAND_CODE_AVX2 = 2;
constexpr int D8_BAND_CODE_AVX512 = 3;
extern int d8_band_code;

// 1 when the processor can run the build of that code (AUTO and PLAIN
// always), else 0.
int d8_band_code_available(int code);

// d8_unblock_row2 with the similarities taken from the table of img's
// palette: the same pixels, status, cursor, column table and mask
// positions.  The band loop of the streamed decode (d8/bandrun.h).
int d8_unblock_band(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
                    uint8_t *dst, int rows);

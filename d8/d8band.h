// The block decoder of type-32 images as the program runs it: the fast band
// loop, the image loop around it, and the layout that lets the loader put
// a pixel stream where the decode overwrites it.  The block code and the
// reference band decoder it is held against are in d8/d8row.h.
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
// positions.  The band loop of d8_unblock_image.
int d8_unblock_band(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
                    uint8_t *dst, int rows);

// The block-coded branch of d8_decompress: decodes img's streams into a new
// zero-filled image buffer, or in place into pixel_block when the loader
// placed the pixel stream there, and releases both streams.  D8_ERR_MEMORY when a
// buffer cannot be allocated (an image of zero pixels included),
// D8_ERR_FORMAT when a stream is too short for what the codes call for;
// the record is released on failure.
int d8_unblock_image(d8_image *img);

// What the last d8_unblock_image that returned D8_ERR_MEMORY could not
// allocate, with the bytes it asked for in *bytes: D8_UNBLOCK_NO_IMAGE
// (the image buffer) or D8_UNBLOCK_NO_COLUMNS (the column table of its
// block decoder).
constexpr int D8_UNBLOCK_NO_IMAGE = 1;
constexpr int D8_UNBLOCK_NO_COLUMNS = 2;
int d8_unblock_memory(uint64_t *bytes);

// Whether img, whose header and code stream are loaded, can be decoded in
// place: 1 for an even width, a positive height and streams that fill the
// image, with *lead set to the least offset at which the pixel stream may
// lie in a buffer whose start becomes the image (of at least width *
// height bytes, and at least lead + pixel_size).  Each band's rows then
// lie below every pixel-stream byte not yet read when the band begins, so
// the decoder never overwrites a byte it still needs.  The loader places a
// type-32 pixel stream so (d8_image.pixel_block).
int d8_unblock_lead(const d8_image *img, size_t *lead);

// Data sets of the benchmarks, made afresh on every run from fixed seeds.
//
// Three kinds of content feed the decoders: an image-like D8 file (type 16,
// a 256-colour picture of shaded regions with a light grain, so matches are
// frequent but short), text-like data (lines of words drawn from a skewed
// vocabulary) and poorly compressible data (independent bytes of a
// triangular distribution: the Huffman codes save a few percent, matches
// hardly occur).  Type-32 pictures for the block decoder mix a textured
// area in colours 128-255, which can only be coded as raw blocks, with a
// stripe per band in colours 0-127 of flat shades (similar neighbours, so
// the dither masks run) and two-colour edges.  The code stream of a type-32
// file is at most 65535 bytes, so the stripe is as wide as that budget
// allows: on large pictures almost every block is raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/d8enc.h"

constexpr uint16_t BD_CODE_BUDGET = 65535;  // code_size is a 16-bit field
constexpr unsigned BD_BAND_ROWS = 4;        // rows of a type-32 band
constexpr unsigned BD_BLOCK_WIDTH = 2;      // columns of a type-32 block
constexpr unsigned BD_RUN_MAX = 128;        // raw blocks of one run code

// xorshift64*: small, fast and the same on every machine.
struct bd_rng {
    uint64_t state;
};
uint32_t bd_next(bd_rng &r);

// Image-like picture of width x height with the 16-ramp palette of
// d8enc_palette_gradient(16, 16); colour = 16 * ramp + shade.
d8enc_picture bd_image_picture(uint16_t width, uint16_t height, uint64_t seed);

// Type-32 picture as described above; d8enc_type32 of it fits the code
// budget for every size whose raw runs alone fit it.
d8enc_picture bd_block_picture(uint16_t width, uint16_t height, uint64_t seed);

// size bytes of text-like and of poorly compressible data.
std::vector<uint8_t> bd_text(size_t size, uint64_t seed);
std::vector<uint8_t> bd_noise(size_t size, uint64_t seed);

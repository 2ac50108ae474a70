// The block code of type-32 D8 images (explained in d8row.cpp) and its
// reference decoder, one band at a time, one block after another as the
// code reads.  The fast band loop (d8/d8band.h) is
// tested against it.  The module also holds the two dither-mask positions,
// which every decoder of a block advances alike.
#pragma once

#include <cstdint>

#include "d8/d8image.h"

constexpr int CODETYPE_TWOCOLOR = 0;   // a code byte with bit 7 set
constexpr int CODETYPE_RUNLEN = 1;     // a code byte with bit 7 clear
constexpr int D8_BAND_ROWS = 4;        // pixel rows of a band
constexpr int D8_RAW_BLOCK_BYTES = 8;  // pixel-stream bytes of a raw block
constexpr int D8_BLOCK_COLOURS = 128;  // two-colour blocks take the palette entries 0-127
constexpr int D8_SIMILAR_LIMIT = 60;   // colour distances below this are similar
constexpr int D8_BLEND_LEFT_COUNT = 11;
constexpr int D8_BLEND_UP_COUNT = 7;

// The dither masks, in the bit order of the pattern byte: for a similar
// flat block on the left, and for one above.
inline constexpr uint8_t blendLeft[D8_BLEND_LEFT_COUNT] = {0x88, 0xA4, 0x82, 0x28, 0x22, 0x8A,
                                                           0x2A, 0xA4, 0x22, 0x28, 0x82};
inline constexpr uint8_t blendUp[D8_BLEND_UP_COUNT] = {0x98, 0xE0, 0xD0, 0x64, 0x68, 0x58, 0xA4};

// State of one block column, carried from band to band.
struct d8_column {
    uint8_t flat;   // 1 if the column's last block was a flat two-colour block
    uint8_t color;  // the colour of that block
};

// Read positions in the two streams, each with its end.
struct d8_cursor {
    const uint8_t *codes;       // next code byte
    const uint8_t *codes_end;   // one past the code stream
    const uint8_t *pixels;      // next pixel-stream byte
    const uint8_t *pixels_end;  // one past the pixel stream
};

// Decodes one band of rows rows (1 to 4) into dst, advancing the cursor
// past what the band consumed.  D8_OK, or D8_ERR_FORMAT when a stream ends
// early.
int d8_unblock_row2(const d8_image *img, d8_column *columns, d8_cursor *cur, uint8_t *dst, int rows);

// The blends of the bands of img as the decoders make them, counted from
// the codes alone: a block blends or not, and with which neighbour, by its
// colours and the palette, whatever the mask positions are, and the
// pattern bytes only colour its pixels.  pixel_bytes is the pixel stream's
// length; the count stops where a band runs short of codes or pixel bytes,
// as the decode does.  columns has room for width / 2 entries (its
// content is overwritten).  Adds the blends to *left and *up; D8_OK when
// every band has its blocks, else D8_ERR_FORMAT.  The mask positions are
// not touched.
int d8_count_blends(const d8_image *img, uint64_t pixel_bytes, d8_column *columns, uint64_t *left, uint64_t *up);

// 1 when palette entries a and b (0-255) are similar, else 0.
int d8_similar(const d8_image *img, int a, int b);

// The dither-mask positions, which live for the whole program: never
// reset between bands or files.  They are set by --independent (to 0, 0
// before each file), by tests, and by the fast band loop, which carries
// them in locals through a band; the setter takes them modulo the table
// sizes.
void d8_blend_positions(int *left, int *up);
void d8_set_blend_positions(int left, int up);

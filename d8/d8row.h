// The block decoder of type-32 D8 images.
//
// The image is cut into bands of four rows and each band into blocks two
// pixels wide.  The code stream says, block by block, whether a block is a
// two-colour block (a code byte with bit 7 set and a second byte: colours
// c0 and c1 from entries 0-127, and a pattern byte from the pixel stream,
// bit 0x80 = pixel (0,0) down to 0x01 = pixel (1,3), set = c1) or one of a
// run of 1 to 128 raw blocks (a code byte with bit 7 clear, then eight
// pixel bytes per block).  A flat block (c0 == c1) next to a flat block of
// a similar colour on its left or above takes some pixels of that
// neighbour's colour, chosen by two fixed tables of dither masks whose
// positions run on for the whole program.
#pragma once

#include <cstdint>

#include "d8/d8image.h"

constexpr int CODETYPE_TWOCOLOR = 0;
constexpr int CODETYPE_RUNLEN = 1;
constexpr int D8_SIMILAR_LIMIT = 60;  // colour distances below this are similar
constexpr int D8_BLEND_LEFT_COUNT = 11;
constexpr int D8_BLEND_UP_COUNT = 7;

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

// The block-coded branch of d8_decompress: decodes img's streams into a new
// zero-filled image buffer, or in place into pixel_block when the loader
// placed the pixel stream there, and releases both streams.  D8_ERR_MEMORY when a
// buffer cannot be allocated (an image of zero pixels included),
// D8_ERR_FORMAT when a stream is too short for what the codes call for;
// the record is released on failure.
int d8_unblock_image(d8_image *img);
// Whether img, whose header and code stream are loaded, can be decoded in
// place: 1 for an even width, a positive height and streams long enough to
// fill the image, with *lead set to the least offset at which the pixel
// stream may lie in a buffer whose start becomes the image (of at least
// width * height bytes, and at least lead + pixel_size).  Each band's
// rows then lie below every pixel-stream byte not yet read when the band
// begins, so the decoder never overwrites a byte it still needs.  The
// loader places a type-32 pixel stream so (d8_image.pixel_block).
int d8_unblock_lead(const d8_image *img, size_t *lead);

// Decodes one band of rows rows (1 to 4) into dst, advancing the cursor
// past what the band consumed.  D8_OK, or D8_ERR_FORMAT when a stream ends
// early.
int d8_unblock_row2(const d8_image *img, d8_column *columns, d8_cursor *cur, uint8_t *dst, int rows);

// 1 when palette entries a and b (0-255) are similar, else 0.
int d8_similar(const d8_image *img, int a, int b);

// Blends only ever compare the colours 0-127 of two-colour blocks, so the
// similarity of every such pair fits in one bit table per image.
constexpr int D8_BLOCK_COLOURS = 128;
struct d8_similar_bits {
    uint8_t bits[D8_BLOCK_COLOURS * D8_BLOCK_COLOURS / 8];  // pair (a, b): bit b % 8 of byte a * 16 + b / 8
};
// Fills t with d8_similar of every pair of the colours 0-127 of img.
void d8_similar_table(const d8_image *img, d8_similar_bits *t);

// d8_unblock_row2 with the similarities taken from the table of img's
// palette: the same pixels, status and cursor.  The band loop of
// d8_unblock_image; d8_unblock_row2 stays the reference.
int d8_unblock_band(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
                    uint8_t *dst, int rows);

// The dither-mask positions, which live for the whole program.  The setter
// exists for tests only; the program never resets them.
void d8_blend_positions(int *left, int *up);
void d8_set_blend_positions(int left, int up);

// The block code.  A type-32 image is cut into bands of four rows (band k:
// rows 4k to 4k+3) and each band into width / 2 blocks two pixels wide;
// pixel i of a block, 0 to 7, is column i % 2 of the band's row i / 2.
// The code stream takes the bands in order and each band's blocks from the
// left.  A code byte with bit 7 set and the byte after it are a two-colour
// block: colours c0 and c1 (the low 7 bits of each: entries 0-127) and one
// pattern byte from the pixel stream, whose bit 0x80 >> i set gives pixel i
// the colour c1.  A code byte b with bit 7 clear is a run of b + 1 raw
// blocks (1 to 128) of eight pixel-stream bytes each, pixel 0 first.  A
// flat block (c0 == c1) next to a flat block of a similar colour, the
// band's last two-colour block on its left or the last block of its column
// above, takes that colour where a dither mask marks its pixels (the one
// above wins); the positions in the two mask tables run on for the whole
// program.  This is the reference decoder: block by block, pixel by pixel.
#include "d8/d8row.h"

#include <cstddef>
#include <cstdlib>

#include "platform/passert.h"

namespace {

constexpr char MODULE[] = "d8row";

int blendLeftPos = 0;  // next blendLeft entry; never reset
int blendUpPos = 0;    // next blendUp entry; never reset

// Writes the pixel i (0-7) of the block at block, in rows rows of width w:
// the rows of a last band below the image are not written.
void put_pixel(uint8_t *block, int w, int rows, int i, uint8_t colour) {
    int y = i / 2;
    if (y < rows) block[static_cast<ptrdiff_t>(y) * w + i % 2] = colour;
}

// The state a two-colour block of colours c0 and c1 leaves, and whether
// it blends: *left with the band's last two-colour block (flat and similar
// to it), *up with the block above in its column.  Only a flat block
// blends.
void two_colour_state(const d8_image *img, int *prev_flat, uint8_t *prev_color, d8_column *col, uint8_t c0,
                      uint8_t c1, int *left, int *up) {
    *left = *up = 0;
    if (c0 != c1) {
        *prev_flat = 0;
        col->flat = 0;  // its colour is read only while flat is 1
        return;
    }
    *left = *prev_flat && d8_similar(img, *prev_color, c0);
    *up = col->flat && d8_similar(img, col->color, c0);
    col->flat = 1;
    col->color = c0;
    *prev_flat = 1;
    *prev_color = c0;
}

}  // namespace

int d8_similar(const d8_image *img, int a, int b) {
    const uint8_t *pa = img->palette + 4 * a;
    const uint8_t *pb = img->palette + 4 * b;
    int sum = std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
    return sum < D8_SIMILAR_LIMIT;
}

void d8_blend_positions(int *left, int *up) {
    *left = blendLeftPos;
    *up = blendUpPos;
}

void d8_set_blend_positions(int left, int up) {
    blendLeftPos = left % D8_BLEND_LEFT_COUNT;
    blendUpPos = up % D8_BLEND_UP_COUNT;
}

// Both kinds of block step width bytes from row to row, so an odd width
// leaves the last column of each row unwritten.  A run that reaches past
// the band's right edge consumes the pixel bytes of its extra blocks and
// writes nothing for them.  A stream that ends before the band's blocks
// stops the band there: the cursor stays before the block it could not
// decode (after the code byte of a run short of pixel bytes).
int d8_unblock_row2(const d8_image *img, d8_column *columns, d8_cursor *cur, uint8_t *dst, int rows) {
    const int w = static_cast<int16_t>(img->hdr.width);
    int blocks_left = w / 2;
    int prev_flat = 0;
    uint8_t prev_color = 0;
    d8_column *col = columns;
    uint8_t *block = dst;

    while (blocks_left > 0) {
        if (cur->codes == cur->codes_end) return D8_ERR_FORMAT;  // code stream too short
        uint8_t b = *cur->codes;
        int codetype = (b & 0x80) ? CODETYPE_TWOCOLOR : CODETYPE_RUNLEN;
        if (codetype == CODETYPE_TWOCOLOR) {
            if (cur->codes_end - cur->codes < 2) return D8_ERR_FORMAT;  // second colour byte missing
            if (cur->pixels == cur->pixels_end) return D8_ERR_FORMAT;   // pattern byte missing
            uint8_t c0 = static_cast<uint8_t>(cur->codes[0] & 0x7F);
            uint8_t c1 = static_cast<uint8_t>(cur->codes[1] & 0x7F);
            cur->codes += 2;
            uint8_t up_mask = 0, up_color = 0, left_mask = 0, left_color = 0;
            const uint8_t before_left = prev_color, before_up = col->color;  // the neighbours' colours
            int left = 0, up = 0;
            two_colour_state(img, &prev_flat, &prev_color, col, c0, c1, &left, &up);
            if (left) {
                left_color = before_left;
                left_mask = blendLeft[blendLeftPos];
                if (++blendLeftPos == D8_BLEND_LEFT_COUNT) blendLeftPos = 0;
            }
            if (up) {
                up_color = before_up;
                up_mask = blendUp[blendUpPos];
                if (++blendUpPos == D8_BLEND_UP_COUNT) blendUpPos = 0;
            }
            col++;
            uint8_t pattern = *cur->pixels++;
            for (int i = 0; i < D8_RAW_BLOCK_BYTES; i++) {
                uint8_t bit = static_cast<uint8_t>(0x80 >> i);
                uint8_t colour = (up_mask & bit)     ? up_color
                                 : (left_mask & bit) ? left_color
                                 : (pattern & bit)   ? c1
                                                     : c0;
                put_pixel(block, w, rows, i, colour);
            }
            block += 2;
            blocks_left--;
        } else {
            cur->codes++;
            int k = (b & 0x7F) + 1;
            if (cur->pixels_end - cur->pixels < static_cast<ptrdiff_t>(k) * D8_RAW_BLOCK_BYTES) {
                return D8_ERR_FORMAT;  // pixel stream too short for the run
            }
            for (int j = 0; j < k; j++) {
                if (j < blocks_left) {  // a block inside the band
                    for (int i = 0; i < D8_RAW_BLOCK_BYTES; i++) put_pixel(block, w, rows, i, cur->pixels[i]);
                    col->flat = 0;
                    col++;
                    block += 2;
                }
                cur->pixels += D8_RAW_BLOCK_BYTES;
            }
            blocks_left -= k;
            PLATFORM_ASSERT(codetype == CODETYPE_RUNLEN, MODULE);
        }
    }
    return D8_OK;
}

int d8_count_blends(const d8_image *img, uint64_t pixel_bytes, d8_column *columns, uint64_t *left, uint64_t *up) {
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    const uint8_t *codes = img->code_stream;
    const uint8_t *const codes_end = codes + img->hdr.code_size;
    const int blocks = w > 0 ? w / 2 : 0;
    for (int i = 0; i < blocks; i++) columns[i] = d8_column{0, 0};
    for (int row = 0; row < h; row += D8_BAND_ROWS) {
        int blocks_left = blocks;
        int prev_flat = 0;
        uint8_t prev_color = 0;
        d8_column *col = columns;
        while (blocks_left > 0) {
            if (codes == codes_end) return D8_ERR_FORMAT;  // code stream too short
            if (*codes & 0x80) {
                if (codes_end - codes < 2 || pixel_bytes == 0) return D8_ERR_FORMAT;  // a colour or the pattern missing
                uint8_t c0 = static_cast<uint8_t>(codes[0] & 0x7F);
                uint8_t c1 = static_cast<uint8_t>(codes[1] & 0x7F);
                codes += 2;
                pixel_bytes--;
                int left_blend = 0, up_blend = 0;
                two_colour_state(img, &prev_flat, &prev_color, col, c0, c1, &left_blend, &up_blend);
                *left += static_cast<uint64_t>(left_blend);
                *up += static_cast<uint64_t>(up_blend);
                col++;
                blocks_left--;
            } else {
                int k = (*codes & 0x7F) + 1;
                codes++;
                uint64_t bytes = static_cast<uint64_t>(k) * D8_RAW_BLOCK_BYTES;
                if (pixel_bytes < bytes) return D8_ERR_FORMAT;  // pixel stream too short for the run
                pixel_bytes -= bytes;
                int inside = k < blocks_left ? k : blocks_left;
                for (int j = 0; j < inside; j++) col[j].flat = 0;
                col += inside;
                blocks_left -= k;
            }
        }
    }
    return D8_OK;
}

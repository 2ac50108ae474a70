// The fast block decoder; d8row.cpp has the block code.  One band loop
// serves the image.  The similarity of every pair of block colours is a
// bit table built once per image; a block is assembled as one 64-bit word
// (byte i = pixel i) with byte masks from a table, and up to 64 blocks
// wait in a stage that is stored row by row, 16 bytes a row for eight
// blocks.  Entry assumptions of each step, checked once before it: a
// stretch of two-colour blocks fits the band, the stage and what both
// streams hold; a run's pixel bytes are all there.  Before a pixel is
// stored, one walk of the code stream (walk_codes) tells whether the
// streams fill the image at all, so that a damaged file gets no image
// buffer, and how far into the image's own buffer the pixel stream must
// lie to be decoded in place, overwritten only where it has been read.
#include "d8/d8band.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/heap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The eight pixels of a block as the bytes of one 64-bit word, byte i =
// pixel (i & 1, i >> 1) = pattern bit 0x80 >> i.  BIT_BYTES[p] has 0xFF in
// the bytes whose bit is set in p, so a block is assembled with a few
// word operations instead of a branch per pixel.
constexpr uint64_t BYTE_ONES = 0x0101010101010101ull;

constexpr std::array<uint64_t, 256> make_bit_bytes(void) {
    std::array<uint64_t, 256> t{};
    for (unsigned p = 0; p < 256; p++) {
        uint64_t v = 0;
        for (unsigned i = 0; i < 8; i++) {
            if (p & (0x80u >> i)) v |= uint64_t{0xFF} << (8 * i);
        }
        t[p] = v;
    }
    return t;
}
constexpr std::array<uint64_t, 256> BIT_BYTES = make_bit_bytes();

// Selects a where mask marks a pixel, else b.
inline uint64_t pick(uint64_t mask, uint64_t a, uint64_t b) { return (a & mask) | (b & ~mask); }

// Stores the block's rows: two bytes each, width bytes apart.  Byte i of
// the word is pixel i (the word is stored in memory order).
inline void put_block(uint8_t *dst, int w, int rows, uint64_t pixels) {
    uint8_t bytes[8];
    std::memcpy(bytes, &pixels, sizeof bytes);
    if (rows == D8_BAND_ROWS) {
        std::memcpy(dst, bytes, 2);
        std::memcpy(dst + w, bytes + 2, 2);
        std::memcpy(dst + 2 * static_cast<ptrdiff_t>(w), bytes + 4, 2);
        std::memcpy(dst + 3 * static_cast<ptrdiff_t>(w), bytes + 6, 2);
        return;
    }
    for (int y = 0; y < rows; y++) std::memcpy(dst + static_cast<ptrdiff_t>(y) * w, bytes + 2 * y, 2);
}

// The band loop assembles up to STAGE_BLOCKS blocks, of both kinds, as
// words in memory order, then stores them row by row: eight neighbouring
// blocks give a row 16 bytes wide, so a band of four rows takes four wide
// stores per eight blocks instead of thirty-two 2-byte ones.
constexpr int STAGE_BLOCKS = 64;
constexpr int WIDE_BLOCKS = 8;

// Stores n blocks, given as consecutive 8-byte words at src, from dst on,
// rows rows.
inline void put_stage(uint8_t *dst, int w, int rows, const uint8_t *src_bytes, int n) {
    int i = 0;
#if defined(__SSE2__)
    const ptrdiff_t stride = w;
    for (; i + WIDE_BLOCKS <= n; i += WIDE_BLOCKS) {
        // Lane y (16 bits) of each block word is its row y: two interleave
        // steps of 16-bit lanes turn four words into rows 0-1 and 2-3 of
        // four blocks, and 64-bit halves join two such groups.
        const __m128i *src = reinterpret_cast<const __m128i *>(src_bytes + D8_RAW_BLOCK_BYTES * i);
        __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1);
        __m128i c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
        __m128i ab_lo = _mm_unpacklo_epi16(a, b), ab_hi = _mm_unpackhi_epi16(a, b);
        __m128i cd_lo = _mm_unpacklo_epi16(c, d), cd_hi = _mm_unpackhi_epi16(c, d);
        __m128i left01 = _mm_unpacklo_epi16(ab_lo, ab_hi), left23 = _mm_unpackhi_epi16(ab_lo, ab_hi);
        __m128i right01 = _mm_unpacklo_epi16(cd_lo, cd_hi), right23 = _mm_unpackhi_epi16(cd_lo, cd_hi);
        __m128i row[D8_BAND_ROWS] = {_mm_unpacklo_epi64(left01, right01), _mm_unpackhi_epi64(left01, right01),
                                     _mm_unpacklo_epi64(left23, right23), _mm_unpackhi_epi64(left23, right23)};
        uint8_t *d0 = dst + 2 * i;
        for (int y = 0; y < rows; y++) _mm_storeu_si128(reinterpret_cast<__m128i *>(d0 + y * stride), row[y]);
    }
#endif
    const uint8_t *from = src_bytes + D8_RAW_BLOCK_BYTES * i;
    for (uint8_t *d = dst + 2 * i; i < n; i++, d += 2, from += D8_RAW_BLOCK_BYTES) {
        uint64_t v;
        std::memcpy(&v, from, sizeof v);
        put_block(d, w, rows, v);
    }
}

inline uint32_t similar_bit(const d8_similar_bits *t, uint32_t a, uint32_t b) {
    return (t->bits[a * (D8_BLOCK_COLOURS / 8) + b / 8] >> (b % 8)) & 1u;
}

// The band loop of d8_unblock_band.  With WRITE 0 it stores no pixel (dst
// is not used): it reads the streams, makes the blends and updates the
// column table exactly as with WRITE 1, for files whose streams cannot
// fill their image.
template <int WRITE>
int band_loop(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
              uint8_t *dst, int rows) {
    const int w = static_cast<int16_t>(img->hdr.width);
    int blocks_left = w / 2;
    uint32_t prev_flat = 0;
    uint32_t prev_color = 0;
    d8_column *col = columns;
    uint8_t *block = dst;  // the first block of the stage
    // The cursor and the mask positions live in locals: the byte stores of
    // the column table could otherwise alias them and force reloads.
    const uint8_t *codes = cur->codes;
    const uint8_t *const codes_end = cur->codes_end;
    const uint8_t *pixels = cur->pixels;
    const uint8_t *const pixels_end = cur->pixels_end;
    int left_start, up_start;
    d8_blend_positions(&left_start, &up_start);
    uint32_t left_pos = static_cast<uint32_t>(left_start);
    uint32_t up_pos = static_cast<uint32_t>(up_start);
    uint64_t stage[STAGE_BLOCKS];
    int staged = 0;
    int status = D8_OK;

    while (blocks_left > 0) {
        if (staged == STAGE_BLOCKS) {
            if constexpr (WRITE) {
                put_stage(block, w, rows, reinterpret_cast<const uint8_t *>(stage), staged);
                block += 2 * STAGE_BLOCKS;
            }
            staged = 0;
        }
        if (codes == codes_end) {
            status = D8_ERR_FORMAT;  // code stream too short
            break;
        }
        uint8_t b = *codes;
        if (b & 0x80) {
            // A stretch of two-colour blocks, bounded once by the band, the
            // stage and what both streams hold for sure.
            ptrdiff_t n = STAGE_BLOCKS - staged < blocks_left ? STAGE_BLOCKS - staged : blocks_left;
            if (n > (codes_end - codes) / 2) n = (codes_end - codes) / 2;
            if (n > pixels_end - pixels) n = pixels_end - pixels;
            if (n == 0) {
                status = D8_ERR_FORMAT;  // second colour byte or pattern byte missing
                break;
            }
            const uint8_t *const stop = codes + 2 * n;
            uint64_t *out = stage + staged;
            do {
                uint32_t c0 = codes[0] & 0x7Fu;
                uint32_t c1 = codes[1] & 0x7Fu;
                codes += 2;
                uint64_t v = pick(BIT_BYTES[*pixels++], c1 * BYTE_ONES, c0 * BYTE_ONES);
                if (c0 == c1) {
                    // A flat block: the left colour where its mask is, then
                    // the up colour where its mask is, so up wins.
                    if (prev_flat && similar_bit(similar, prev_color, c0)) {
                        v = pick(BIT_BYTES[blendLeft[left_pos]], prev_color * BYTE_ONES, v);
                        if (++left_pos == D8_BLEND_LEFT_COUNT) left_pos = 0;
                    }
                    if (col->flat && similar_bit(similar, col->color, c0)) {
                        v = pick(BIT_BYTES[blendUp[up_pos]], col->color * BYTE_ONES, v);
                        if (++up_pos == D8_BLEND_UP_COUNT) up_pos = 0;
                    }
                    col->flat = 1;
                    col->color = static_cast<uint8_t>(c0);
                    prev_flat = 1;
                    prev_color = c0;
                } else {
                    prev_flat = 0;
                    col->flat = 0;
                }
                col++;
                *out++ = v;
            } while (codes != stop && (*codes & 0x80));
            int done = static_cast<int>(out - (stage + staged));
            staged += done;
            blocks_left -= done;
            continue;
        }
        codes++;
        int k = (b & 0x7F) + 1;
        if (pixels_end - pixels < static_cast<ptrdiff_t>(k) * D8_RAW_BLOCK_BYTES) {
            status = D8_ERR_FORMAT;  // pixel stream too short for the run
            break;
        }
        // Blocks past the band's right edge consume their bytes only.  The
        // column colours of raw blocks are never read, so the run's entries
        // are cleared whole.
        int inside = k < blocks_left ? k : blocks_left;
        std::memset(col, 0, static_cast<size_t>(inside) * sizeof *col);
        col += inside;
        // The stage is topped up to whole groups of eight, the run's
        // further whole groups are stored straight from the pixel stream,
        // and what is left waits in the stage.
        const uint8_t *from = pixels;
        int left = inside;
        int top = (WIDE_BLOCKS - staged % WIDE_BLOCKS) % WIDE_BLOCKS;
        if (top > left) top = left;
        std::memcpy(stage + staged, from, static_cast<size_t>(top) * D8_RAW_BLOCK_BYTES);
        staged += top;
        from += static_cast<ptrdiff_t>(top) * D8_RAW_BLOCK_BYTES;
        left -= top;
        if (left > 0 && (left >= WIDE_BLOCKS || staged == STAGE_BLOCKS)) {
            int direct = left - left % WIDE_BLOCKS;
            if constexpr (WRITE) {
                put_stage(block, w, rows, reinterpret_cast<const uint8_t *>(stage), staged);
                block += 2 * staged;
                put_stage(block, w, rows, from, direct);
                block += 2 * direct;
            }
            staged = 0;
            from += static_cast<ptrdiff_t>(direct) * D8_RAW_BLOCK_BYTES;
            left -= direct;
        }
        std::memcpy(stage + staged, from, static_cast<size_t>(left) * D8_RAW_BLOCK_BYTES);
        staged += left;
        pixels += static_cast<ptrdiff_t>(k) * D8_RAW_BLOCK_BYTES;
        blocks_left -= k;
    }
    if constexpr (WRITE) {
        if (staged > 0) put_stage(block, w, rows, reinterpret_cast<const uint8_t *>(stage), staged);
    }
    d8_set_blend_positions(static_cast<int>(left_pos), static_cast<int>(up_pos));
    cur->codes = codes;
    cur->pixels = pixels;
    return status;
}

// The column table of files whose streams cannot fill their image: one
// entry per block column of the widest image (width 32767).
constexpr int COLUMNS_MAX = 32767 / 2;
d8_column unfilled_columns[COLUMNS_MAX];

// Decodes the bands of img with band_loop<WRITE> and the column table
// columns (all zero, one entry per block column), band k into image + k *
// 4 * width when WRITE is 1.  D8_OK, or D8_ERR_FORMAT when a stream runs
// short: the bands before it decoded, the mask positions advanced by every
// blend made.
template <int WRITE>
int decode_bands(const d8_image *img, d8_column *columns, uint8_t *image, const uint8_t *pixel_stream) {
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    d8_cursor cur;
    cur.codes = img->code_stream;
    cur.codes_end = img->code_stream + img->hdr.code_size;
    cur.pixels = pixel_stream;
    cur.pixels_end = pixel_stream + img->hdr.pixel_size;
    d8_similar_bits similar;
    d8_similar_table(img, &similar);
    int status = D8_OK;
    for (int row = 0; row < h && status == D8_OK; row += D8_BAND_ROWS) {
        int rows = h - row < D8_BAND_ROWS ? h - row : D8_BAND_ROWS;
        uint8_t *dst = WRITE ? image + static_cast<ptrdiff_t>(row) * w : nullptr;
        status = band_loop<WRITE>(img, &similar, columns, &cur, dst, rows);
    }
    return status;
}

// The walk of the code stream that the band loop makes, band by band, with
// nothing decoded: 1 when the code stream and pixel_size pixel-stream
// bytes hold every block of img's image (w x h, w and h at least 0), else
// 0, the decode being bound to end with D8_ERR_FORMAT.  When they do,
// *lead is the least offset at which the pixel stream may lie in the
// image's own buffer: each band's rows end at or before the place of the
// first pixel-stream byte the band reads.
int walk_codes(const d8_image *img, int w, int h, uint64_t *lead) {
    const uint8_t *codes = img->code_stream;
    const uint8_t *const codes_end = codes + img->hdr.code_size;
    uint64_t consumed = 0;  // pixel-stream bytes read before the band
    uint64_t need = 0;
    for (int row = 0; row < h; row += D8_BAND_ROWS) {
        const int rows = h - row < D8_BAND_ROWS ? h - row : D8_BAND_ROWS;
        const uint64_t band_end = static_cast<uint64_t>(row + rows) * static_cast<uint64_t>(w);
        if (band_end > consumed + need) need = band_end - consumed;
        for (int blocks_left = w / 2; blocks_left > 0;) {
            if (codes == codes_end) return 0;  // a code missing
            if (*codes & 0x80) {
                if (codes_end - codes < 2) return 0;  // the second colour byte missing
                codes += 2;
                consumed += 1;
                blocks_left--;
            } else {
                int k = (*codes & 0x7F) + 1;
                codes++;
                consumed += static_cast<uint64_t>(k) * D8_RAW_BLOCK_BYTES;
                blocks_left -= k;
            }
            if (consumed > img->hdr.pixel_size) return 0;  // the pixel stream ends before the block
        }
    }
    *lead = need;
    return 1;
}

}  // namespace

void d8_similar_table(const d8_image *img, d8_similar_bits *t) {
    // The channels apart, so that the distances of one colour to all 128
    // are a loop the compiler can run several lanes wide.
    int red[D8_BLOCK_COLOURS], green[D8_BLOCK_COLOURS], blue[D8_BLOCK_COLOURS];
    for (int b = 0; b < D8_BLOCK_COLOURS; b++) {
        red[b] = img->palette[4 * b];
        green[b] = img->palette[4 * b + 1];
        blue[b] = img->palette[4 * b + 2];
    }
    for (int a = 0; a < D8_BLOCK_COLOURS; a++) {
        uint8_t near[D8_BLOCK_COLOURS];
        for (int b = 0; b < D8_BLOCK_COLOURS; b++) {
            int sum = std::abs(red[a] - red[b]) + std::abs(green[a] - green[b]) + std::abs(blue[a] - blue[b]);
            near[b] = static_cast<uint8_t>(sum < D8_SIMILAR_LIMIT);  // d8_similar, inline
        }
        for (int j = 0; j < D8_BLOCK_COLOURS / 8; j++) {
            unsigned bits = 0;
            for (int k = 0; k < 8; k++) bits |= static_cast<unsigned>(near[8 * j + k]) << k;
            t->bits[a * (D8_BLOCK_COLOURS / 8) + j] = static_cast<uint8_t>(bits);
        }
    }
}

int d8_unblock_band(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
                    uint8_t *dst, int rows) {
    return band_loop<1>(img, similar, columns, cur, dst, rows);
}

int d8_unblock_lead(const d8_image *img, size_t *lead) {
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    // An odd width leaves a column unwritten, which must read 0; the
    // separate zero-filled image keeps that simple.
    if (w <= 0 || h <= 0 || w % 2 != 0 || img->hdr.pixel_size == 0) return 0;
    if (img->hdr.code_size > 0 && img->code_stream == nullptr) return 0;
    uint64_t need = 0;
    if (!walk_codes(img, w, h, &need)) return 0;
    *lead = static_cast<size_t>(need);
    return 1;
}

int d8_unblock_image(d8_image *img) {
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    const uint32_t total = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    // A file whose streams cannot fill its image (a damaged header may ask
    // for a gigabyte) gets no image buffer and costs no allocation, but its
    // bands are decoded without storing a pixel until the stream runs
    // short, so that the blends it makes advance the mask positions all
    // the same, as they do for every later file.  A pixel stream that the
    // loader placed in the image's buffer was walked before it was placed.
    uint64_t lead = 0;
    if (img->pixel_block == nullptr && !walk_codes(img, w, h, &lead)) {
        std::memset(unfilled_columns, 0, static_cast<size_t>(w / 2) * sizeof(d8_column));
        decode_bands<0>(img, unfilled_columns, nullptr, img->pixel_stream);
        d8_free(img);
        return D8_ERR_FORMAT;  // the streams ran short
    }
    const uint8_t *pixels = img->pixel_stream;
    if (img->pixel_block != nullptr) {
        // The loader put the pixel stream where the decoder may overwrite
        // it as it goes (d8_unblock_lead): the block becomes the image, and
        // pixel_stream, which lies inside it, owns nothing any more.
        img->image = img->pixel_block;
        img->pixel_block = nullptr;
        img->pixel_stream = nullptr;
    } else {
        img->image = static_cast<uint8_t *>(heap_alloc_zero(total));
    }
    if (img->image == nullptr) {
        d8_free(img);
        return D8_ERR_MEMORY;  // no image buffer, or an image of zero pixels
    }
    // One entry per block column; a width of 1 has none, but the table still
    // gets one entry so that its allocation is never a request for 0 bytes.
    size_t columns_count = w / 2 > 0 ? static_cast<size_t>(w / 2) : 1;
    d8_column *columns = static_cast<d8_column *>(heap_alloc_zero(columns_count * sizeof(d8_column)));
    if (columns == nullptr) {
        d8_free(img);
        return D8_ERR_MEMORY;  // no column table
    }
    int status = decode_bands<1>(img, columns, img->image, pixels);
    heap_free(columns);
    columns = nullptr;
    if (status != D8_OK) {
        d8_free(img);
        return status;  // a stream was too short
    }
    d8_free_streams(img);
    img->hdr.pixel_size = total;
    return D8_OK;
}

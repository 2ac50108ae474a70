// The fast block decoder; d8row.cpp has the block code.  The band loop is
// written once (band_rows) and built three times, chosen at run time:
// plain, AVX2 and AVX-512.  The loop walks the code stream and keeps what
// every build shares (the stretches of two-colour blocks and the raw runs,
// the band's right edge, the column table, the bounds of both streams);
// a build gives the kernels that make a group of blocks at once
// (kernels_128 for the plain and AVX2 builds, kernels_512).
// The similarity of every pair of block colours is a bit and byte table
// built once per image.  Eight two-colour blocks in a row are
// made at once as four rows of 16 bytes, straight into the image, and
// eight raw blocks are turned from the pixel stream's block order into
// rows the same way; a lone block is one 64-bit word (byte i = pixel i)
// made with byte masks from a table.  Entry assumptions of each step,
// checked once before it: a group of eight fits the band and what both
// streams hold; a run's pixel bytes are all there.  In a band that cannot
// run short of either stream (most of a picture), the short stretches
// and runs of a photograph, a few blocks each, are groups of eight too:
// a stretch's last blocks a group under a lane mask, a run's last blocks
// a group of raw blocks, both storing rows past their blocks that the
// blocks after them store again.  The decode as the pixel stream arrives
// (d8/bandrun.h) runs the loop band by band.
#include "d8/d8band.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/heap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define D8_BAND_AVX512 1
#include <immintrin.h>
// GCC 12 takes the register that the AVX-512 intrinsics leave undefined
// on purpose (a permute's or an extract's unused merge source) for an
// uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#else
#define D8_BAND_AVX512 0
#endif

int d8_band_code = D8_BAND_CODE_AUTO;

namespace {

// The eight pixels of a block as the bytes of one 64-bit word, byte i =
// pixel (i & 1, i >> 1) = pattern bit 0x80 >> i.  BIT_BYTES[p] has 0xFF in
// the bytes whose bit is set in p, so a block is assembled with a few
// word operations instead of a branch per pixel.
constexpr uint64_t BYTE_ONES = 0x0101010101010101ull;

constexpr uint64_t bit_bytes(unsigned p) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; i++) {
        if (p & (0x80u >> i)) v |= uint64_t{0xFF} << (8 * i);
    }
    return v;
}

constexpr std::array<uint64_t, 256> make_bit_bytes(void) {
    std::array<uint64_t, 256> t{};
    for (unsigned p = 0; p < 256; p++) t[p] = bit_bytes(p);
    return t;
}
constexpr std::array<uint64_t, 256> BIT_BYTES = make_bit_bytes();

// The dither masks as byte masks, in the order of their tables.
template <size_t N>
constexpr std::array<uint64_t, N> mask_bytes(const uint8_t (&masks)[N]) {
    std::array<uint64_t, N> t{};
    for (size_t i = 0; i < N; i++) t[i] = bit_bytes(masks[i]);
    return t;
}
constexpr std::array<uint64_t, D8_BLEND_LEFT_COUNT> LEFT_BYTES = mask_bytes(blendLeft);
constexpr std::array<uint64_t, D8_BLEND_UP_COUNT> UP_BYTES = mask_bytes(blendUp);

// The masks that eight blocks in a row receive: entry [pos][blends] has in
// byte k the mask of block k when the bits of blends mark the blocks that
// blend (bit k: block k) and pos is the table's position before them, 0 for
// the others.  A position advances by the blends made: POP[blends].
template <size_t N>
constexpr std::array<uint64_t, N * 256> mask_runs(const uint8_t (&masks)[N]) {
    std::array<uint64_t, N * 256> t{};
    for (size_t pos = 0; pos < N; pos++) {
        for (unsigned blends = 0; blends < 256; blends++) {
            uint64_t v = 0;
            size_t at = pos;
            for (unsigned k = 0; k < 8; k++) {
                if (!((blends >> k) & 1u)) continue;
                v |= uint64_t{masks[at]} << (8 * k);
                if (++at == N) at = 0;
            }
            t[pos * 256 + blends] = v;
        }
    }
    return t;
}
constexpr std::array<uint64_t, D8_BLEND_LEFT_COUNT * 256> LEFT_RUNS = mask_runs(blendLeft);
constexpr std::array<uint64_t, D8_BLEND_UP_COUNT * 256> UP_RUNS = mask_runs(blendUp);

constexpr std::array<uint8_t, 256> make_pop(void) {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; v++) {
        for (unsigned k = 0; k < 8; k++) t[v] = static_cast<uint8_t>(t[v] + ((v >> k) & 1u));
    }
    return t;
}
constexpr std::array<uint8_t, 256> POP = make_pop();

// Selects a where mask marks a pixel, else b.
inline uint64_t pick(uint64_t mask, uint64_t a, uint64_t b) { return (a & mask) | (b & ~mask); }

// Stores the block's rows: two bytes each, width bytes apart.  Byte i of
// the word is pixel i (the word is stored in memory order).
[[gnu::always_inline]] inline void put_block(uint8_t *dst, int w, int rows, uint64_t pixels) {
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

// Eight neighbouring blocks make a row 16 bytes wide, so a band's rows of
// eight blocks take four wide stores instead of thirty-two 2-byte ones.
constexpr int WIDE_BLOCKS = 8;
// The AVX-512 build makes 32 two-colour blocks in a row at once, in rows
// of 64 bytes (a wide group).
constexpr int WIDE_GROUP = 32;
// The longest run of raw blocks: a code byte's low seven bits and one.
constexpr int D8_RUN_MAX = 128;

#if defined(__SSE2__)
// Stores eight raw blocks, given as consecutive groups of eight pixel
// bytes at src_bytes, from dst on, rows rows.
[[gnu::always_inline]] inline void put_raw_group(uint8_t *dst, int w, int rows, const uint8_t *src_bytes) {
    const ptrdiff_t stride = w;
    // Lane y (16 bits) of each block word is its row y: two interleave
    // steps of 16-bit lanes turn four words into rows 0-1 and 2-3 of
    // four blocks, and 64-bit halves join two such groups.
    const __m128i *src = reinterpret_cast<const __m128i *>(src_bytes);
    __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1);
    __m128i c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
    __m128i ab_lo = _mm_unpacklo_epi16(a, b), ab_hi = _mm_unpackhi_epi16(a, b);
    __m128i cd_lo = _mm_unpacklo_epi16(c, d), cd_hi = _mm_unpackhi_epi16(c, d);
    __m128i left01 = _mm_unpacklo_epi16(ab_lo, ab_hi), left23 = _mm_unpackhi_epi16(ab_lo, ab_hi);
    __m128i right01 = _mm_unpacklo_epi16(cd_lo, cd_hi), right23 = _mm_unpackhi_epi16(cd_lo, cd_hi);
    __m128i row[D8_BAND_ROWS] = {_mm_unpacklo_epi64(left01, right01), _mm_unpackhi_epi64(left01, right01),
                                 _mm_unpacklo_epi64(left23, right23), _mm_unpackhi_epi64(left23, right23)};
    for (int y = 0; y < rows; y++) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + y * stride), row[y]);
}
#endif

// Stores n raw blocks one by one, as put_raw_group.
[[gnu::always_inline]] inline void put_raw_blocks(uint8_t *dst, int w, int rows, const uint8_t *src_bytes, int n) {
    const uint8_t *from = src_bytes;
    for (uint8_t *d = dst; n > 0; n--, d += 2, from += D8_RAW_BLOCK_BYTES) {
        uint64_t v;
        std::memcpy(&v, from, sizeof v);
        put_block(d, w, rows, v);
    }
}

inline uint32_t similar_bit(const d8_similar_bits *t, uint32_t a, uint32_t b) {
    return (t->bits[a * (D8_BLOCK_COLOURS / 8) + b / 8] >> (b % 8)) & 1u;
}

// Clears the n entries (1 to 128) from col on, in stores of fixed sizes
// that overlap rather than a call: a run is short.
[[gnu::always_inline]] inline void clear_columns(d8_column *col, int n) {
    static constexpr uint8_t ZERO[16] = {};
    uint8_t *at = reinterpret_cast<uint8_t *>(col);
    const size_t size = static_cast<size_t>(n) * sizeof *col;
    if (size >= 16) {
        for (size_t i = 0; i + 16 <= size; i += 16) std::memcpy(at + i, ZERO, 16);
        std::memcpy(at + size - 16, ZERO, 16);
    } else if (size >= 8) {
        std::memcpy(at, ZERO, 8);
        std::memcpy(at + size - 8, ZERO, 8);
    } else if (size >= 4) {
        std::memcpy(at, ZERO, 4);
        std::memcpy(at + size - 4, ZERO, 4);
    } else {
        std::memcpy(at, ZERO, 2);
    }
}

// What a band carries from block to block: the left state, the mask
// positions, the column entry and the place of the next block.
struct band_state {
    uint32_t prev_flat;   // the band's last two-colour block was flat
    uint32_t prev_color;  // its colour
    uint32_t left_pos;    // next blendLeft entry
    uint32_t up_pos;      // next blendUp entry
    d8_column *col;       // the next block's column entry
    uint8_t *block;       // the next block's first pixel
};

// One two-colour block (codes: its two code bytes, pattern: its pattern
// byte), the reference's steps on words.  A flat block takes the left
// colour where its mask is, then the up colour where its mask is, so up
// wins.
[[gnu::always_inline]] inline void two_colour_block(band_state &s, const d8_similar_bits *similar, const uint8_t *codes, uint8_t pattern,
                             int w, int rows) {
    uint32_t c0 = codes[0] & 0x7Fu;
    uint32_t c1 = codes[1] & 0x7Fu;
    uint64_t v = pick(BIT_BYTES[pattern], c1 * BYTE_ONES, c0 * BYTE_ONES);
    d8_column *col = s.col;
    if (c0 == c1) {
        if (s.prev_flat && similar_bit(similar, s.prev_color, c0)) {
            v = pick(LEFT_BYTES[s.left_pos], s.prev_color * BYTE_ONES, v);
            if (++s.left_pos == D8_BLEND_LEFT_COUNT) s.left_pos = 0;
        }
        if (col->flat && similar_bit(similar, col->color, c0)) {
            v = pick(UP_BYTES[s.up_pos], col->color * BYTE_ONES, v);
            if (++s.up_pos == D8_BLEND_UP_COUNT) s.up_pos = 0;
        }
        col->flat = 1;
        col->color = static_cast<uint8_t>(c0);
        s.prev_flat = 1;
        s.prev_color = c0;
    } else {
        s.prev_flat = 0;
        col->flat = 0;
    }
    s.col = col + 1;
    put_block(s.block, w, rows, v);
    s.block += 2;
}

#if defined(__SSE2__)
// The pattern bits of row y (0-3), left and right pixel, in each 16-bit
// lane: pattern bits 0x80 >> 2y and 0x80 >> (2y + 1).
[[gnu::always_inline]] inline __m128i row_bits(int y) {
    return _mm_set1_epi16(static_cast<short>((0x80 >> (2 * y)) | (0x80 >> (2 * y + 1)) << 8));
}

// The bytes of row y where the bit pattern in both bytes of each lane
// (pp) has row y's bits set.
[[gnu::always_inline]] inline __m128i row_select(__m128i pp, int y) {
    __m128i m = row_bits(y);
    return _mm_cmpeq_epi8(_mm_and_si128(pp, m), m);
}

// Stores the rows of eight two-colour blocks without blends: c1 where the
// pattern bit is set, else c0 (each lane k: block k in both bytes).
[[gnu::always_inline]] inline void put_rows(uint8_t *dst, int w, int rows, __m128i c0, __m128i c1, __m128i pp) {
    __m128i diff = _mm_xor_si128(c0, c1);
    for (int y = 0; y < rows; y++) {
        __m128i row = _mm_xor_si128(c0, _mm_and_si128(diff, row_select(pp, y)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + static_cast<ptrdiff_t>(y) * w), row);
    }
}

// put_rows, then the left colour where the left masks mark a pixel, then
// the up colour where the up masks do (masks in both bytes of each lane,
// in the bit order of the pattern byte), so up wins.
[[gnu::always_inline]] inline void put_blended_rows(uint8_t *dst, int w, int rows, __m128i c0, __m128i c1, __m128i pp,
                             __m128i left_color, __m128i left_masks, __m128i up_color, __m128i up_masks) {
    __m128i diff = _mm_xor_si128(c0, c1);
    for (int y = 0; y < rows; y++) {
        __m128i row = _mm_xor_si128(c0, _mm_and_si128(diff, row_select(pp, y)));
        row = _mm_xor_si128(row, _mm_and_si128(_mm_xor_si128(row, left_color), row_select(left_masks, y)));
        row = _mm_xor_si128(row, _mm_and_si128(_mm_xor_si128(row, up_color), row_select(up_masks, y)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + static_cast<ptrdiff_t>(y) * w), row);
    }
}

// 0xFFFF in the lanes whose low byte is 0xFF, else 0.
[[gnu::always_inline]] inline __m128i lane_of_low_byte(__m128i v) { return _mm_srai_epi16(_mm_slli_epi16(v, 8), 8); }

// Fetches two bytes from pairs at each place in the lanes of left_at and
// up_at into the same lanes of left_near and up_near: the low byte is
// the pair's.
template <int K>
[[gnu::always_inline]] inline void fetch_pair(const uint8_t *pairs, __m128i left_at, __m128i up_at, __m128i &left_near, __m128i &up_near) {
    uint16_t l, u;
    std::memcpy(&l, pairs + _mm_extract_epi16(left_at, K), sizeof l);
    std::memcpy(&u, pairs + _mm_extract_epi16(up_at, K), sizeof u);
    left_near = _mm_insert_epi16(left_near, l, K);
    up_near = _mm_insert_epi16(up_near, u, K);
}

[[gnu::always_inline]] inline void fetch_pairs(const uint8_t *pairs, __m128i left_at, __m128i up_at, __m128i &left_near, __m128i &up_near) {
    fetch_pair<0>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<1>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<2>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<3>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<4>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<5>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<6>(pairs, left_at, up_at, left_near, up_near);
    fetch_pair<7>(pairs, left_at, up_at, left_near, up_near);
}

// Eight two-colour blocks at once.  Entry assumptions, which the caller
// checks: the band has eight more blocks (so the column table has eight
// more entries and the rows are 16 bytes wider than the block position),
// codes holds sixteen bytes whose even ones all have bit 7 set, pixels
// holds eight.  The pixels are made as the band's rows, 16 bytes each:
// block k is bytes 2k and 2k + 1.  The blends are found for all eight
// at once, the similarities fetched from the byte table; the masks they
// receive in order, and how far they move the positions, come from
// LEFT_RUNS, UP_RUNS and POP, indexed by the blocks that blend.
//
// Unless FULL, only the first n blocks (1 to 7) are two-colour blocks and
// made: the lanes after them take no blend and keep their column entries,
// and their rows, made of what follows the n codes and pattern bytes, are
// stored too, for the band's blocks after them to store again.  The entry
// assumptions hold all the same (16 code bytes and 8 pixel bytes are
// there, the band has eight more blocks), and the band cannot fail
// (band_safe).
template <bool FULL>
[[gnu::always_inline]] inline void two_colour_group(band_state &s, const d8_similar_bits *similar, const uint8_t *codes,
                             const uint8_t *pixels, int w, int rows, int n = WIDE_BLOCKS) {
    // All ones in the 16-bit lanes of the blocks made.
    const __m128i lanes = FULL ? _mm_set1_epi16(-1)
                               : _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>(n)),
                                                 _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const __m128i low7 = _mm_set1_epi8(0x7F);
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes)), low7);
    __m128i lo = _mm_and_si128(x, low_byte);     // c0 of each block in its lane's low byte
    __m128i hi = _mm_srli_epi16(x, 8);           // c1 likewise
    __m128i lo_up = _mm_slli_epi16(lo, 8);       // c0 in the high byte
    __m128i c0 = _mm_or_si128(lo, lo_up);        // both bytes of lane k: c0 of block k
    __m128i c1 = _mm_or_si128(hi, _mm_slli_epi16(hi, 8));
    __m128i flat = _mm_and_si128(_mm_cmpeq_epi8(c0, c1), lanes);  // lanes of the flat blocks
    __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pixels));
    __m128i pp = _mm_unpacklo_epi8(p, p);  // both bytes of lane k: pattern k
    // The column entries: {1, c0} for a flat block, the flag cleared and
    // the colour kept for the others.
    __m128i *colv = reinterpret_cast<__m128i *>(s.col);
    __m128i old = _mm_loadu_si128(colv);
    __m128i made = _mm_or_si128(lo_up, _mm_set1_epi16(1));
    __m128i kept = _mm_and_si128(old, _mm_set1_epi16(static_cast<short>(0xFF00)));
    __m128i entries = _mm_or_si128(_mm_and_si128(flat, made), _mm_andnot_si128(flat, kept));
    if constexpr (!FULL) entries = _mm_or_si128(_mm_and_si128(lanes, entries), _mm_andnot_si128(lanes, old));
    _mm_storeu_si128(colv, entries);
    if (_mm_movemask_epi8(flat) == 0) {
        s.prev_flat = 0;  // the group's last block is not flat
        put_rows(s.block, w, rows, c0, c1, pp);
    } else {
        // The blends, eight lanes wide.  Block k's left neighbour is block
        // k - 1, the first block's the band's state; its up neighbour the
        // column entry as it was before the group.
        __m128i left_color = _mm_insert_epi16(_mm_slli_si128(lo, 2), static_cast<int>(s.prev_color), 0);
        __m128i left_flat = _mm_slli_si128(flat, 2);
        if (s.prev_flat) left_flat = _mm_or_si128(left_flat, _mm_cvtsi32_si128(0xFFFF));
        __m128i up_color = _mm_and_si128(_mm_srli_epi16(old, 8), _mm_set1_epi16(0x7F));
        __m128i up_flat = _mm_cmpeq_epi16(_mm_and_si128(old, low_byte), _mm_set1_epi16(1));
        __m128i left_at = _mm_or_si128(_mm_slli_epi16(left_color, 7), lo);  // places in similar->pairs
        __m128i up_at = _mm_or_si128(_mm_slli_epi16(up_color, 7), lo);
        __m128i left_near = _mm_setzero_si128(), up_near = _mm_setzero_si128();
        fetch_pairs(similar->pairs, left_at, up_at, left_near, up_near);
        __m128i left = _mm_and_si128(_mm_and_si128(flat, left_flat), lane_of_low_byte(left_near));
        __m128i up = _mm_and_si128(_mm_and_si128(flat, up_flat), lane_of_low_byte(up_near));
        uint32_t lefts = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(left, _mm_setzero_si128())));
        uint32_t ups = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(up, _mm_setzero_si128())));
        __m128i left_masks = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&LEFT_RUNS[s.left_pos * 256 + lefts]));
        __m128i up_masks = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&UP_RUNS[s.up_pos * 256 + ups]));
        put_blended_rows(s.block, w, rows, c0, c1, pp, _mm_or_si128(left_color, _mm_slli_epi16(left_color, 8)),
                         _mm_unpacklo_epi8(left_masks, left_masks),
                         _mm_or_si128(up_color, _mm_slli_epi16(up_color, 8)), _mm_unpacklo_epi8(up_masks, up_masks));
        // Eight blends move a position of 0-10 at most to 18, one of 0-6
        // to 14: the left one wraps at most once, the up one twice.
        s.left_pos += POP[lefts];
        if (s.left_pos >= D8_BLEND_LEFT_COUNT) s.left_pos -= D8_BLEND_LEFT_COUNT;
        s.up_pos += POP[ups];
        if (s.up_pos >= D8_BLEND_UP_COUNT) s.up_pos -= D8_BLEND_UP_COUNT;
        if (s.up_pos >= D8_BLEND_UP_COUNT) s.up_pos -= D8_BLEND_UP_COUNT;
        s.prev_flat = (static_cast<uint32_t>(_mm_movemask_epi8(flat)) >> (2 * n - 1)) & 1u;
        if (s.prev_flat) s.prev_color = codes[2 * (n - 1)] & 0x7Fu;
    }
    s.col += n;
    s.block += 2 * n;
}

// Whether the eight codes of sixteen code bytes are all two-colour.
[[gnu::always_inline]] inline bool eight_two_colour(const uint8_t *codes) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
    return (_mm_movemask_epi8(x) & 0x5555) == 0x5555;
}
#endif

// The longest stretch of two-colour blocks that may begin at codes: the
// band's blocks left, as far as the code stream holds two bytes and the
// pixel stream one byte for each.  0 when the first block's second code
// byte or its pattern byte is missing.  The band loop bounds a stretch
// once with it, then tests only the codes' kind inside it.
[[gnu::always_inline]] inline ptrdiff_t stretch_bound(int blocks_left, const uint8_t *codes, const uint8_t *codes_end,
                                                      const uint8_t *pixels, const uint8_t *pixels_end) {
    ptrdiff_t n = blocks_left;
    if (n > (codes_end - codes) / 2) n = (codes_end - codes) / 2;
    if (n > pixels_end - pixels) n = pixels_end - pixels;
    return n;
}

// The kernels of the plain and AVX2 builds: groups of eight two-colour or
// raw blocks in 128-bit vectors (SSE2, which the AVX2 build compiles in
// its three-operand forms), lone blocks in 64-bit words.  What each member
// means is told at band_rows.  Every member is inlined into the loop, so
// that band_state stays in registers.
struct kernels_128 {
    using state = band_state;
    using context = const d8_similar_bits *;  // what the groups read the similarities from
#if defined(__SSE2__)
    static constexpr bool EIGHT_GROUPS = true;
    static constexpr bool RAW_GROUPS = true;
#else
    static constexpr bool EIGHT_GROUPS = false;
    static constexpr bool RAW_GROUPS = false;
#endif
    static constexpr bool WIDE_GROUPS = false;
    static constexpr bool GROUPS_APART = false;

    [[gnu::always_inline]] static state begin(uint32_t left_pos, uint32_t up_pos, d8_column *col, uint8_t *block) {
        state s;
        s.prev_flat = 0;
        s.prev_color = 0;
        s.left_pos = left_pos;
        s.up_pos = up_pos;
        s.col = col;
        s.block = block;
        return s;
    }
    [[gnu::always_inline]] static context context_of(const d8_similar_bits *similar) { return similar; }
#if defined(__SSE2__)
    [[gnu::always_inline]] static bool eight_two_colour_at(const uint8_t *codes) { return eight_two_colour(codes); }
    [[gnu::always_inline]] static void group(state &s, context similar, const uint8_t *codes, const uint8_t *pixels,
                                             int w, int rows) {
        two_colour_group<true>(s, similar, codes, pixels, w, rows);
    }
    [[gnu::always_inline]] static int raw_groups(uint8_t *dst, int w, int rows, const uint8_t *src, int n) {
        int i = 0;
        for (; n - i >= WIDE_BLOCKS; i += WIDE_BLOCKS) {
            put_raw_group(dst + 2 * i, w, rows, src + D8_RAW_BLOCK_BYTES * i);
        }
        return i;
    }
#endif
    [[gnu::always_inline]] static band_state lone_state(const state &s) { return s; }
    [[gnu::always_inline]] static void lone_done(state &s, const band_state &m) { s = m; }
    [[gnu::always_inline]] static void raw_end(uint8_t *dst, int w, int rows, const uint8_t *src, int n) {
        put_raw_blocks(dst, w, rows, src, n);
    }
};

// A stretch's state, codes and pattern bytes in one record, for a build
// whose groups are made out of the loop (GROUPS_APART): only the record's
// address is taken, so the loop's own copies stay in registers.
template <class State>
struct stretch_run {
    State s;
    const uint8_t *codes;   // the next group's code bytes
    const uint8_t *pixels;  // its pattern bytes
};

// The full groups of a stretch from codes on: wide groups (where the
// build has them) while the stretch, up to stop, holds 32 more two-colour
// blocks, then groups of eight while it holds eight; codes and pixels
// are moved past them.
template <class K>
[[gnu::always_inline]] inline void full_groups(typename K::state &s, const typename K::context &ctx,
                                               const uint8_t *&codes, const uint8_t *&pixels, const uint8_t *stop,
                                               int w, int rows) {
    if constexpr (K::WIDE_GROUPS) {
        while (stop - codes >= 2 * WIDE_GROUP && K::wide_two_colour_at(codes)) {
            K::wide_group(s, ctx, codes, pixels, w, rows);
            codes += 2 * WIDE_GROUP;
            pixels += WIDE_GROUP;
        }
    }
    while (stop - codes >= 2 * WIDE_BLOCKS && K::eight_two_colour_at(codes)) {
        K::group(s, ctx, codes, pixels, w, rows);
        codes += 2 * WIDE_BLOCKS;
        pixels += WIDE_BLOCKS;
    }
}

// Whether neither stream can run short before the band's end: the band's
// blocks take at most two code bytes each, and at most eight pixel bytes
// each, a run that reaches past the right edge 127 blocks' more.  In such
// a band every block is made, so a store may reach past the block it
// makes, into the band's blocks to come.
[[gnu::always_inline]] inline bool band_safe(int blocks_left, const uint8_t *codes, const uint8_t *codes_end,
                                             const uint8_t *pixels, const uint8_t *pixels_end) {
    return codes_end - codes >= 2 * static_cast<ptrdiff_t>(blocks_left) &&
           pixels_end - pixels >= D8_RAW_BLOCK_BYTES * (static_cast<ptrdiff_t>(blocks_left) + D8_RUN_MAX - 1);
}

// The band loop of d8_unblock_band (band_loop), once for every build: K
// gives the build's kernels.  What K gives:
//   state, begin(left_pos, up_pos, columns, dst)   what a band carries from
//       block to block, with col, block, left_pos and up_pos among it
//   EIGHT_GROUPS, eight_two_colour_at(codes), group(s, ctx, codes,
//       pixels, w, rows)   groups of eight two-colour blocks; the caller
//       has checked the group's entry assumptions (two_colour_group)
//   WIDE_GROUPS, wide_two_colour_at, wide_group   groups of 32 likewise
//   context, context_of(similar)   what the groups read similarities from
//   GROUPS_APART, groups_apart(run, similar, stop, w, rows)   the build
//       makes a stretch's full groups (full_groups) in a function of its
//       own, out of the loop
//   lone_state(s), lone_done(s, m)   the band_state of the lone blocks
//       (two_colour_block) from s and back: the blocks of a stretch after
//       its full groups (fewer than eight before the stretch's end or a
//       run), and every block of a stretch shorter than eight
//   RAW_GROUPS, raw_groups(dst, w, rows, src, n)   a run's n blocks in
//       groups (none when false), the count made returned; raw_end(dst, w,
//       rows, src, n) the n (1 or more) of a run after its groups
// SAFE: the caller has found the band safe (band_safe), so that no bound
// of either stream is tested in the loop: while blocks are left, the code
// stream holds two bytes for each and the pixel stream eight for each and
// 127 more, as every item takes at most that from the streams for the
// blocks it makes (a stretch is the band's blocks left at most, a run's
// bytes are there).  Fewer tests leave the loop's pointers in registers.
// Else the loop tests the bounds and finds whether the band is safe.
template <class K, bool SAFE>
[[gnu::always_inline]] inline int band_rows(const d8_image *img, const d8_similar_bits *similar, d8_column *columns,
                                            d8_cursor *cur, uint8_t *dst, int rows) {
    const int w = static_cast<int16_t>(img->hdr.width);
    // The band's blocks left are those of the column table from s.col on:
    // a block made moves s.col on, so the count needs no register of its
    // own (a run past the right edge moves it to the table's end).
    d8_column *const col_end = columns + (w / 2 > 0 ? w / 2 : 0);
    // The cursor and the mask positions live in locals: the byte stores of
    // the column table could otherwise alias them and force reloads.
    const uint8_t *codes = cur->codes;
    const uint8_t *const codes_end = cur->codes_end;
    const uint8_t *pixels = cur->pixels;
    const uint8_t *const pixels_end = cur->pixels_end;
    int left_start, up_start;
    d8_blend_positions(&left_start, &up_start);
    typename K::state s = K::begin(static_cast<uint32_t>(left_start), static_cast<uint32_t>(up_start), columns, dst);
    int status = D8_OK;
    const bool safe = SAFE || band_safe(static_cast<int>(col_end - columns), codes, codes_end, pixels, pixels_end);

    while (s.col < col_end) {
        const int blocks_left = static_cast<int>(col_end - s.col);
        if (!SAFE && codes == codes_end) {
            status = D8_ERR_FORMAT;  // code stream too short
            break;
        }
        uint8_t b = *codes;
        if (b & 0x80) {
            // A stretch of two-colour blocks, bounded once by the band and
            // what both streams hold for sure.
            const ptrdiff_t n = SAFE ? blocks_left : stretch_bound(blocks_left, codes, codes_end, pixels, pixels_end);
            if (!SAFE && n == 0) {
                status = D8_ERR_FORMAT;  // second colour byte or pattern byte missing
                break;
            }
            const uint8_t *const stop = codes + 2 * n;
            if constexpr (K::EIGHT_GROUPS && K::GROUPS_APART) {
                // Out of the loop only where a group fits and the stretch
                // has one: most stretches are shorter than eight blocks.
                if (stop - codes >= 2 * WIDE_BLOCKS && K::eight_two_colour_at(codes)) {
                    stretch_run<typename K::state> run{s, codes, pixels};
                    K::groups_apart(run, similar, stop, w, rows);
                    s = run.s;
                    codes = run.codes;
                    pixels = run.pixels;
                }
            } else if constexpr (K::EIGHT_GROUPS) {
                full_groups<K>(s, K::context_of(similar), codes, pixels, stop, w, rows);
            }
            // The stretch's last blocks, fewer than eight, or those before
            // a run: as one group where the band cannot fail and has eight
            // more blocks, else one by one.
            if (codes != stop && (*codes & 0x80)) {
                band_state m = K::lone_state(s);
#if defined(__SSE2__)
                if (safe && col_end - m.col >= WIDE_BLOCKS) {
                    // Two-colour blocks before a run or the stretch's end:
                    // 1 to 7, as the group of eight was not made (the bit
                    // past the eight bounds the count all the same).
                    const uint32_t kinds = static_cast<uint32_t>(
                        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(codes))));
                    int n_two = __builtin_ctz((~kinds & 0x5555u) | 0x10000u) / 2;
                    if (n_two > (stop - codes) / 2) n_two = static_cast<int>((stop - codes) / 2);
                    two_colour_group<false>(m, similar, codes, pixels, w, rows, n_two);
                    codes += 2 * n_two;
                    pixels += n_two;
                }
#endif
                while (codes != stop && (*codes & 0x80)) {
                    two_colour_block(m, similar, codes, *pixels++, w, rows);
                    codes += 2;
                }
                K::lone_done(s, m);
            }
            continue;
        }
        codes++;
        int k = (b & 0x7F) + 1;
        if (!SAFE && pixels_end - pixels < static_cast<ptrdiff_t>(k) * D8_RAW_BLOCK_BYTES) {
            status = D8_ERR_FORMAT;  // pixel stream too short for the run
            break;
        }
        // Blocks past the band's right edge consume their bytes only.  The
        // column colours of raw blocks are never read, so the run's entries
        // are cleared whole.
        int inside = k < blocks_left ? k : blocks_left;
        clear_columns(s.col, inside);
        s.col += inside;
        int i = 0;
        if constexpr (K::RAW_GROUPS) i = K::raw_groups(s.block, w, rows, pixels, inside);
#if defined(__SSE2__)
        // A run's last blocks as whole groups of eight where the band
        // cannot fail and has the blocks: the blocks after the run store
        // its bytes past the run again.
        if (safe && i < inside && blocks_left - i >= ((inside - i + WIDE_BLOCKS - 1) & -WIDE_BLOCKS)) {
            for (; i < inside; i += WIDE_BLOCKS) {
                put_raw_group(s.block + 2 * i, w, rows, pixels + D8_RAW_BLOCK_BYTES * i);
            }
        }
#endif
        if (i < inside) K::raw_end(s.block + 2 * i, w, rows, pixels + D8_RAW_BLOCK_BYTES * i, inside - i);
        s.block += 2 * inside;
        pixels += static_cast<ptrdiff_t>(k) * D8_RAW_BLOCK_BYTES;
    }
    d8_set_blend_positions(static_cast<int>(s.left_pos), static_cast<int>(s.up_pos));
    cur->codes = codes;
    cur->pixels = pixels;
    return status;
}

// The band loop with the rows of a full band known to the compiler, and
// apart for a full band that cannot run short of either stream (most of a
// picture): the body of every build's entry point, which gives it its
// target.
template <class K>
[[gnu::always_inline]] inline int band_entry(const d8_image *img, const d8_similar_bits *similar, d8_column *columns,
                                             d8_cursor *cur, uint8_t *dst, int rows) {
    if (rows == D8_BAND_ROWS) {
        const int w = static_cast<int16_t>(img->hdr.width);
        if (band_safe(w / 2, cur->codes, cur->codes_end, cur->pixels, cur->pixels_end)) {
            return band_rows<K, true>(img, similar, columns, cur, dst, D8_BAND_ROWS);
        }
        return band_rows<K, false>(img, similar, columns, cur, dst, D8_BAND_ROWS);
    }
    return band_rows<K, false>(img, similar, columns, cur, dst, rows);
}

// The plain build, and the AVX2 one (x86-64), whose three-operand forms
// of the same vector steps spare the register copies.
[[gnu::noinline]] int band_plain(const d8_image *img, const d8_similar_bits *similar, d8_column *columns,
                                 d8_cursor *cur, uint8_t *dst, int rows) {
    return band_entry<kernels_128>(img, similar, columns, cur, dst, rows);
}

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define D8_BAND_AVX2 1
[[gnu::noinline, gnu::target("avx2")]] int band_avx2(const d8_image *img, const d8_similar_bits *similar,
                                                     d8_column *columns, d8_cursor *cur, uint8_t *dst, int rows) {
    return band_entry<kernels_128>(img, similar, columns, cur, dst, rows);
}
#else
#define D8_BAND_AVX2 0
int band_avx2(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur, uint8_t *dst,
              int rows) {
    return band_plain(img, similar, columns, cur, dst, rows);
}
#endif

#if D8_BAND_AVX512
// The AVX-512 build (x86-64 with AVX-512 BW, VL, VBMI and BITALG).  A group of up to
// eight blocks is one 64-byte register in row order, byte 16y + 2k + x
// being pixel (x, y) of block k, stored as four rows of 16 bytes.  Byte
// permutes (VPERMB) spread each block's colours over its eight bytes, one
// bit shuffle (VPSHUFBITQMB) turns the eight pattern bytes, or the eight
// masks of a run of blends, into a mask of the 64 bytes, and a masked
// permute lays the blend colour where a mask marks its pixels.  The
// similarities of a group's sixteen pairs are computed from the palette's
// channels, fetched by 128-entry byte permutes, not looked up.  Where a
// stretch holds 32 two-colour blocks in a row, they are made at once, in
// rows of 64 bytes (wide_group).  Groups of fewer than eight blocks (a
// stretch's or a run's end) use masked loads and stores, which touch no
// byte outside the group.  Raw runs go sixteen blocks at a time.
#define D8_AVX512_TARGET gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512bitalg,popcnt,bmi")

// The index vectors of a group, row order (byte j = 16y + 2k + x).  The
// permutes' source holds the group's code bytes (c0 of block k at 2k, c1
// at 2k + 1) and those of the group before, whose block 7 is the band's
// last two-colour block (its c0 at byte 30); the column entries (colour
// of block k's column at 2k + 1) are a source of their own.
enum group_index_kind { INDEX_C0, INDEX_C1, INDEX_LEFT, INDEX_UP, INDEX_BIT, INDEX_PAIRS, INDEX_RAW01, INDEX_RAW23 };
constexpr int LEFT_COLOUR_BYTE = 30;

constexpr std::array<uint8_t, 64> group_index(group_index_kind kind) {
    std::array<uint8_t, 64> t{};
    for (int j = 0; j < 64; j++) {
        const int y = j / 16, k = j % 16 / 2, x = j % 2;
        int v = 0;
        switch (kind) {
            case INDEX_C0: v = 2 * k; break;
            case INDEX_C1: v = 2 * k + 1; break;
            case INDEX_LEFT: v = k == 0 ? LEFT_COLOUR_BYTE : 2 * (k - 1); break;  // block k - 1's c0
            case INDEX_UP: v = 2 * k + 1; break;
            case INDEX_BIT: v = 8 * k + 7 - (2 * y + x); break;  // pattern bit 0x80 >> (2y + x) of byte k
            case INDEX_PAIRS:
                // The pairs whose similarity a group needs, for a two-source
                // permute of the code bytes and the column entries: bytes 0-15
                // c0 of blocks 0-7 twice, bytes 16-23 the left colour of each
                // block, bytes 24-31 the colour of each block's column.
                if (j < 16) v = 2 * (j % 8);
                else if (j == 16) v = LEFT_COLOUR_BYTE;
                else if (j < 24) v = 2 * (j - 17);
                else if (j < 32) v = 64 + 2 * (j - 24) + 1;
                break;
            case INDEX_RAW01:
            case INDEX_RAW23: {
                // Sixteen raw blocks in two registers, pixel i of block k at
                // byte 8k + i, into two rows of 32 bytes.
                const int ry = j / 32 + (kind == INDEX_RAW23 ? 2 : 0), rk = j % 32 / 2;
                v = 8 * rk + 2 * ry + x;
                break;
            }
        }
        t[static_cast<size_t>(j)] = static_cast<uint8_t>(v);
    }
    return t;
}
alignas(64) constexpr std::array<uint8_t, 64> IDX_C0 = group_index(INDEX_C0);
alignas(64) constexpr std::array<uint8_t, 64> IDX_C1 = group_index(INDEX_C1);
alignas(64) constexpr std::array<uint8_t, 64> IDX_LEFT = group_index(INDEX_LEFT);
alignas(64) constexpr std::array<uint8_t, 64> IDX_UP = group_index(INDEX_UP);
alignas(64) constexpr std::array<uint8_t, 64> IDX_BIT = group_index(INDEX_BIT);
alignas(64) constexpr std::array<uint8_t, 64> IDX_PAIRS = group_index(INDEX_PAIRS);
alignas(64) constexpr std::array<uint8_t, 64> IDX_RAW01 = group_index(INDEX_RAW01);
alignas(64) constexpr std::array<uint8_t, 64> IDX_RAW23 = group_index(INDEX_RAW23);

// Thirty-two two-colour blocks in a row make rows of 64 bytes: a wide
// group, byte j of a row being pixel j % 2 of block j / 2.  Its index
// vectors: the permutes' sources are the 64 code bytes (c0 of block b at
// 2b), the 64 bytes of the column entries (colour at 2b + 1), the code
// bytes of the group before (the band's last two-colour block's c0 at byte
// 14, as in group_state) and the left colours of the 32 blocks (byte b).
enum wide_index_kind { WIDE_C0, WIDE_C1, WIDE_LEFTS, WIDE_LEFT_ROW, WIDE_PAIR_X, WIDE_PAIR_Y, WIDE_BIT };

constexpr std::array<uint8_t, 64> wide_index(wide_index_kind kind, int y) {
    std::array<uint8_t, 64> t{};
    for (int j = 0; j < 64; j++) {
        const int b = j / 2, x = j % 2;
        int v = 0;
        switch (kind) {
            case WIDE_C0: v = 2 * b; break;          // c0 of the byte's block
            case WIDE_C1: v = 2 * b + 1; break;      // its c1, or in the column entries its column's colour
            case WIDE_LEFTS:                         // block j's left colour: c0 of block j - 1, from the codes
                v = j >= WIDE_GROUP ? 0 : j == 0 ? 14 : 64 + 2 * (j - 1);
                break;
            case WIDE_LEFT_ROW: v = b; break;        // the byte's block's left colour
            case WIDE_PAIR_X: v = 2 * (j % WIDE_GROUP); break;  // c0 of block j % 32, twice
            case WIDE_PAIR_Y:                        // left colour of block j, then column colour of block j - 32
                v = j < WIDE_GROUP ? j : 64 + 2 * (j - WIDE_GROUP) + 1;
                break;
            case WIDE_BIT:                           // bit of row y's byte j: qword b / 4 holds blocks 4q to 4q + 3
                v = 8 * (b % 4) + 7 - (2 * y + x);
                break;
        }
        t[static_cast<size_t>(j)] = static_cast<uint8_t>(v);
    }
    return t;
}
alignas(64) constexpr std::array<uint8_t, 64> WIDE_IDX_C0 = wide_index(WIDE_C0, 0);
alignas(64) constexpr std::array<uint8_t, 64> WIDE_IDX_C1 = wide_index(WIDE_C1, 0);
alignas(64) constexpr std::array<uint8_t, 64> WIDE_IDX_LEFTS = wide_index(WIDE_LEFTS, 0);
alignas(64) constexpr std::array<uint8_t, 64> WIDE_IDX_LEFT_ROW = wide_index(WIDE_LEFT_ROW, 0);
alignas(64) constexpr std::array<uint8_t, 64> WIDE_IDX_PAIR_X = wide_index(WIDE_PAIR_X, 0);
alignas(64) constexpr std::array<uint8_t, 64> WIDE_IDX_PAIR_Y = wide_index(WIDE_PAIR_Y, 0);
alignas(64) constexpr std::array<std::array<uint8_t, 64>, D8_BAND_ROWS> WIDE_IDX_BIT = {
    wide_index(WIDE_BIT, 0), wide_index(WIDE_BIT, 1), wide_index(WIDE_BIT, 2), wide_index(WIDE_BIT, 3)};

[[gnu::always_inline, D8_AVX512_TARGET]] inline __m512i index_vector(const std::array<uint8_t, 64> &t) {
    return _mm512_loadu_si512(t.data());
}

// Low bits 0 to n - 1 of a mask (n 0 to 63).
[[gnu::always_inline]] inline uint64_t low_bits(int n) { return (uint64_t{1} << n) - 1; }

// Stores the rows of a group of eight (or n, bytes marks the row bytes
// of n blocks) from dst on, rows rows width bytes apart.
template <bool FULL>
[[gnu::always_inline, D8_AVX512_TARGET]] inline void store_group(uint8_t *dst, ptrdiff_t w, int rows, __m512i v,
                                                                 __mmask16 bytes) {
    const __m128i r[D8_BAND_ROWS] = {_mm512_castsi512_si128(v), _mm512_extracti32x4_epi32(v, 1),
                                     _mm512_extracti32x4_epi32(v, 2), _mm512_extracti32x4_epi32(v, 3)};
    for (int y = 0; y < rows; y++) {
        if constexpr (FULL) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + y * w), r[y]);
        else _mm_mask_storeu_epi8(dst + y * w, bytes, r[y]);
    }
}

// The palette's channels of the colours 0-127 (d8_similar_bits.channels),
// two registers each, held through a band.
struct channel_regs {
    __m512i lo[3];  // channel c of the colours 0-63
    __m512i hi[3];  // of the colours 64-127
};

[[gnu::always_inline, D8_AVX512_TARGET]] inline channel_regs load_channels(const d8_similar_bits *similar) {
    channel_regs r;
    for (int c = 0; c < 3; c++) {
        r.lo[c] = _mm512_loadu_si512(similar->channels[c]);
        r.hi[c] = _mm512_loadu_si512(similar->channels[c] + 64);
    }
    return r;
}

// What the AVX-512 build carries from group to group: band_state with
// the left state kept as the code bytes of the group before.
struct group_state {
    __m128i prev_codes;  // lane 7: the band's last two-colour block, c0 | c1 << 8 (low 7 bits each)
    uint32_t prev_flat;  // that block was flat
    uint32_t left_pos;   // next blendLeft entry
    uint32_t up_pos;     // next blendUp entry
    d8_column *col;      // the next block's column entry
    uint8_t *block;      // the next block's first pixel
};

// A group of n two-colour blocks (eight when FULL): code_bytes are their
// 2n code bytes, codes the same as loaded (zero past them), pixels their
// n pattern bytes.  Entry assumptions, which the caller checks: the band
// has n more blocks, both streams hold what the group reads.  The blends
// as in two_colour_group.
template <bool FULL>
[[gnu::always_inline, D8_AVX512_TARGET]] inline void group_avx512(group_state &s, const channel_regs &chan,
                                                                  const uint8_t *code_bytes, __m128i codes,
                                                                  const uint8_t *pixels, int n, ptrdiff_t w,
                                                                  int rows) {
    const __mmask16 bytes = FULL ? __mmask16{0xFFFF} : static_cast<__mmask16>(low_bits(2 * n));
    const __mmask8 lanes = FULL ? __mmask8{0xFF} : static_cast<__mmask8>(low_bits(n));
    __m128i cx = _mm_and_si128(codes, _mm_set1_epi8(0x7F));
    uint64_t patterns;
    if constexpr (FULL) std::memcpy(&patterns, pixels, sizeof patterns);
    else patterns = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_maskz_loadu_epi8(lanes, pixels)));
    __m128i old = FULL ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.col))
                       : _mm_maskz_loadu_epi8(bytes, s.col);
    __m512i src = _mm512_inserti32x4(_mm512_zextsi128_si512(cx), s.prev_codes, 1);
    __m512i up_src = _mm512_zextsi128_si512(old);
    const __m512i bit_index = index_vector(IDX_BIT);
    __mmask64 ones = _mm512_bitshuffle_epi64_mask(_mm512_set1_epi64(static_cast<long long>(patterns)), bit_index);
    __m512i v = _mm512_mask_blend_epi8(ones, _mm512_permutexvar_epi8(index_vector(IDX_C0), src),
                                       _mm512_permutexvar_epi8(index_vector(IDX_C1), src));
    const uint32_t flat = _mm_testn_epi16_mask(_mm_xor_si128(cx, _mm_srli_epi16(cx, 8)), _mm_set1_epi16(0x00FF)) & lanes;
    // The column entries: {1, c0} for a flat block, the flag cleared and
    // the colour kept for the others.
    __m128i made = _mm_or_si128(_mm_slli_epi16(cx, 8), _mm_set1_epi16(1));
    __m128i kept = _mm_and_si128(old, _mm_set1_epi16(static_cast<short>(0xFF00)));
    __m128i entries = _mm_mask_blend_epi16(static_cast<__mmask8>(flat), kept, made);
    if constexpr (FULL) _mm_storeu_si128(reinterpret_cast<__m128i *>(s.col), entries);
    else _mm_mask_storeu_epi8(s.col, bytes, entries);
    if (flat != 0) {
        // The sixteen pairs: block k's c0 against its left colour (byte k)
        // and its column's colour (byte 8 + k), each channel's distance
        // added with saturation, which keeps every sum below 255 exact.
        __m512i pairs = _mm512_permutex2var_epi8(src, index_vector(IDX_PAIRS), up_src);
        __m128i sum = _mm_setzero_si128();
        for (int c = 0; c < 3; c++) {
            __m512i ch = _mm512_permutex2var_epi8(chan.lo[c], pairs, chan.hi[c]);
            __m128i a = _mm512_castsi512_si128(ch), b = _mm512_extracti32x4_epi32(ch, 1);
            sum = _mm_adds_epu8(sum, _mm_sub_epi8(_mm_max_epu8(a, b), _mm_min_epu8(a, b)));
        }
        const uint32_t near = _mm_cmplt_epu8_mask(sum, _mm_set1_epi8(D8_SIMILAR_LIMIT));
        const uint32_t left_flat = (flat << 1 | s.prev_flat) & 0xFFu;
        const uint32_t up_flat = _mm_test_epi16_mask(old, _mm_set1_epi16(0x00FF));
        const uint32_t lefts = flat & left_flat & near & 0xFFu;
        const uint32_t ups = flat & up_flat & (near >> 8);
        __mmask64 left_mask = _mm512_bitshuffle_epi64_mask(
            _mm512_set1_epi64(static_cast<long long>(LEFT_RUNS[s.left_pos * 256 + lefts])), bit_index);
        __mmask64 up_mask = _mm512_bitshuffle_epi64_mask(
            _mm512_set1_epi64(static_cast<long long>(UP_RUNS[s.up_pos * 256 + ups])), bit_index);
        v = _mm512_mask_permutexvar_epi8(v, left_mask, index_vector(IDX_LEFT), src);  // then up, which wins
        v = _mm512_mask_permutexvar_epi8(v, up_mask, index_vector(IDX_UP), up_src);
        s.left_pos += static_cast<uint32_t>(__builtin_popcount(lefts));
        if (s.left_pos >= D8_BLEND_LEFT_COUNT) s.left_pos -= D8_BLEND_LEFT_COUNT;
        s.up_pos += static_cast<uint32_t>(__builtin_popcount(ups));
        if (s.up_pos >= D8_BLEND_UP_COUNT) s.up_pos -= D8_BLEND_UP_COUNT;
        if (s.up_pos >= D8_BLEND_UP_COUNT) s.up_pos -= D8_BLEND_UP_COUNT;
    }
    // The group's last block is the band's last two-colour block.
    s.prev_flat = (flat >> (n - 1)) & 1u;
    if constexpr (FULL) s.prev_codes = cx;
    else s.prev_codes = _mm_set1_epi8(static_cast<char>(code_bytes[2 * (n - 1)] & 0x7F));
    store_group<FULL>(s.block, w, rows, v, bytes);
    s.col += n;
    s.block += 2 * n;
}

// n raw blocks (sixteen when FULL) from src into rows of 32 bytes (2n when
// not FULL) from dst on.
template <bool FULL>
[[gnu::always_inline, D8_AVX512_TARGET]] inline void raw_avx512(uint8_t *dst, ptrdiff_t w, int rows,
                                                                const uint8_t *src, int n) {
    __m512i a, b;
    if constexpr (FULL) {
        a = _mm512_loadu_si512(src);
        b = _mm512_loadu_si512(src + 64);
    } else {
        a = _mm512_maskz_loadu_epi8(n >= 8 ? ~uint64_t{0} : low_bits(8 * n), src);
        b = _mm512_maskz_loadu_epi8(n > 8 ? low_bits(8 * (n - 8)) : 0, src + 64);
    }
    __m512i r01 = _mm512_permutex2var_epi8(a, index_vector(IDX_RAW01), b);
    __m512i r23 = _mm512_permutex2var_epi8(a, index_vector(IDX_RAW23), b);
    const __m256i r[D8_BAND_ROWS] = {_mm512_castsi512_si256(r01), _mm512_extracti64x4_epi64(r01, 1),
                                     _mm512_castsi512_si256(r23), _mm512_extracti64x4_epi64(r23, 1)};
    const __mmask32 bytes = static_cast<__mmask32>(low_bits(2 * n));
    for (int y = 0; y < rows; y++) {
        if constexpr (FULL) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + y * w), r[y]);
        else _mm256_mask_storeu_epi8(dst + y * w, bytes, r[y]);
    }
}

// A wide group: 32 two-colour blocks, the steps of group_avx512 on rows
// of 64 bytes, the similarities of its 64 pairs in one pass.  The masks
// of its blends come from LEFT_RUNS and UP_RUNS eight blocks at a time
// (the positions advance in order), as bytes in the order of the pattern
// bytes, and are spread over the rows like them.  Entry assumptions, which
// the caller checks: the band has 32 more blocks, codes holds 64 bytes of
// 32 two-colour codes, pixels 32 bytes.
[[gnu::always_inline, D8_AVX512_TARGET]] inline void wide_group(group_state &s, const channel_regs &chan,
                                                                __m512i codes, const uint8_t *pixels, ptrdiff_t w,
                                                                int rows) {
    const __m512i cx = _mm512_and_si512(codes, _mm512_set1_epi8(0x7F));
    const __m512i old = _mm512_loadu_si512(s.col);
    const __m512i patterns = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels)));
    const __m512i c0 = _mm512_permutexvar_epi8(index_vector(WIDE_IDX_C0), cx);
    const __m512i c1 = _mm512_permutexvar_epi8(index_vector(WIDE_IDX_C1), cx);
    __m512i row[D8_BAND_ROWS];
    for (int y = 0; y < D8_BAND_ROWS; y++) {
        row[y] = _mm512_mask_blend_epi8(_mm512_bitshuffle_epi64_mask(patterns, index_vector(WIDE_IDX_BIT[static_cast<size_t>(y)])), c0,
                                        c1);
    }
    const uint32_t flat =
        _mm512_testn_epi16_mask(_mm512_xor_si512(cx, _mm512_srli_epi16(cx, 8)), _mm512_set1_epi16(0x00FF));
    __m512i made = _mm512_or_si512(_mm512_slli_epi16(cx, 8), _mm512_set1_epi16(1));
    __m512i kept = _mm512_and_si512(old, _mm512_set1_epi16(static_cast<short>(0xFF00)));
    _mm512_storeu_si512(s.col, _mm512_mask_blend_epi16(flat, kept, made));
    const uint32_t left_flat = flat << 1 | s.prev_flat;
    const uint32_t up_flat = _mm512_test_epi16_mask(old, _mm512_set1_epi16(0x00FF));
    if ((flat & (left_flat | up_flat)) != 0) {  // a flat block beside a flat one
        const __m512i lefts_colour = _mm512_permutex2var_epi8(_mm512_zextsi128_si512(s.prev_codes),
                                                              index_vector(WIDE_IDX_LEFTS), cx);
        const __m512i x = _mm512_permutexvar_epi8(index_vector(WIDE_IDX_PAIR_X), cx);
        const __m512i y = _mm512_permutex2var_epi8(lefts_colour, index_vector(WIDE_IDX_PAIR_Y), old);
        __m512i sum = _mm512_setzero_si512();
        for (int c = 0; c < 3; c++) {
            __m512i a = _mm512_permutex2var_epi8(chan.lo[c], x, chan.hi[c]);
            __m512i b = _mm512_permutex2var_epi8(chan.lo[c], y, chan.hi[c]);
            sum = _mm512_adds_epu8(sum, _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b)));
        }
        const uint64_t near = _mm512_cmplt_epu8_mask(sum, _mm512_set1_epi8(D8_SIMILAR_LIMIT));
        const uint32_t lefts = flat & left_flat & static_cast<uint32_t>(near);
        const uint32_t ups = flat & up_flat & static_cast<uint32_t>(near >> 32);
        uint64_t left_masks[WIDE_GROUP / WIDE_BLOCKS], up_masks[WIDE_GROUP / WIDE_BLOCKS];
        for (int g = 0; g < WIDE_GROUP / WIDE_BLOCKS; g++) {
            const uint32_t l = (lefts >> (8 * g)) & 0xFFu, u = (ups >> (8 * g)) & 0xFFu;
            left_masks[g] = LEFT_RUNS[s.left_pos * 256 + l];
            up_masks[g] = UP_RUNS[s.up_pos * 256 + u];
            s.left_pos += static_cast<uint32_t>(__builtin_popcount(l));  // eight blends: one wrap at most
            if (s.left_pos >= D8_BLEND_LEFT_COUNT) s.left_pos -= D8_BLEND_LEFT_COUNT;
            s.up_pos += static_cast<uint32_t>(__builtin_popcount(u));  // two at most
            if (s.up_pos >= D8_BLEND_UP_COUNT) s.up_pos -= D8_BLEND_UP_COUNT;
            if (s.up_pos >= D8_BLEND_UP_COUNT) s.up_pos -= D8_BLEND_UP_COUNT;
        }
        const __m512i left_bytes = _mm512_cvtepu32_epi64(_mm256_set_epi64x(
            static_cast<long long>(left_masks[3]), static_cast<long long>(left_masks[2]),
            static_cast<long long>(left_masks[1]), static_cast<long long>(left_masks[0])));
        const __m512i up_bytes = _mm512_cvtepu32_epi64(
            _mm256_set_epi64x(static_cast<long long>(up_masks[3]), static_cast<long long>(up_masks[2]),
                              static_cast<long long>(up_masks[1]), static_cast<long long>(up_masks[0])));
        const __m512i left_row = _mm512_permutexvar_epi8(index_vector(WIDE_IDX_LEFT_ROW), lefts_colour);
        const __m512i up_row = _mm512_permutexvar_epi8(index_vector(WIDE_IDX_C1), old);
        for (int r = 0; r < D8_BAND_ROWS; r++) {
            const __m512i bit = index_vector(WIDE_IDX_BIT[static_cast<size_t>(r)]);
            row[r] = _mm512_mask_mov_epi8(row[r], _mm512_bitshuffle_epi64_mask(left_bytes, bit), left_row);
            row[r] = _mm512_mask_mov_epi8(row[r], _mm512_bitshuffle_epi64_mask(up_bytes, bit), up_row);  // up wins
        }
    }
    s.prev_flat = flat >> 31;
    s.prev_codes = _mm512_extracti32x4_epi32(cx, 3);
    for (int r = 0; r < rows; r++) _mm512_storeu_si512(s.block + r * w, row[r]);
    s.col += WIDE_GROUP;
    s.block += 2 * WIDE_GROUP;
}


// The AVX-512 steps of a stretch's full groups, for full_groups in
// groups_apart (kernels_512), which flattens them in: wide groups of 32
// and groups of eight, with the left state kept as code bytes
// (group_state) and the palette's channels loaded once per call.
struct kernels_512_groups {
    using state = group_state;
    using context = channel_regs;
    static constexpr bool WIDE_GROUPS = true;

    [[D8_AVX512_TARGET]] static bool wide_two_colour_at(const uint8_t *codes) {
        __m512i x = _mm512_loadu_si512(codes);
        return _mm512_test_epi16_mask(x, _mm512_set1_epi16(0x0080)) == 0xFFFFFFFFu;  // no run among the 32
    }
    [[D8_AVX512_TARGET]] static void wide_group(state &s, const context &chan, const uint8_t *codes,
                                                const uint8_t *pixels, int w, int rows) {
        ::wide_group(s, chan, _mm512_loadu_si512(codes), pixels, w, rows);
    }
    [[D8_AVX512_TARGET]] static bool eight_two_colour_at(const uint8_t *codes) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
        return _mm_test_epi16_mask(x, _mm_set1_epi16(0x0080)) == 0xFFu;  // no run among the eight
    }
    [[D8_AVX512_TARGET]] static void group(state &s, const context &chan, const uint8_t *codes,
                                           const uint8_t *pixels, int w, int rows) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
        group_avx512<true>(s, chan, codes, x, pixels, WIDE_BLOCKS, w, rows);
    }
};

// The loop's own steps are those of the plain build (kernels_128, whose
// members it keeps but for the ones below), compiled without the AVX-512
// target (whose encodings of the same SSE2 steps made the short stretches
// and runs of a photograph slower), with its state (band_state): only the
// full groups of a stretch (groups_apart) and the runs of sixteen raw
// blocks or more (raw_groups_apart) leave the loop for the AVX-512 steps,
// in functions of their own, which turn the state into the groups'
// (group_state) and back.
struct kernels_512 : kernels_128 {
    static constexpr bool GROUPS_APART = true;

    // The left colour goes to the groups as every byte of prev_codes and
    // comes back as byte 14 (c0 of lane 7).
    [[gnu::noinline, gnu::flatten, D8_AVX512_TARGET]] static void groups_apart(stretch_run<state> &r,
                                                                               const d8_similar_bits *similar,
                                                                               const uint8_t *stop, int w,
                                                                               int rows) {
        const channel_regs chan = load_channels(similar);
        group_state s;
        s.prev_codes = _mm_set1_epi8(static_cast<char>(r.s.prev_color));
        s.prev_flat = r.s.prev_flat;
        s.left_pos = r.s.left_pos;
        s.up_pos = r.s.up_pos;
        s.col = r.s.col;
        s.block = r.s.block;
        const uint8_t *codes = r.codes;
        const uint8_t *pixels = r.pixels;
        if (rows == D8_BAND_ROWS) full_groups<kernels_512_groups>(s, chan, codes, pixels, stop, w, D8_BAND_ROWS);
        else full_groups<kernels_512_groups>(s, chan, codes, pixels, stop, w, rows);
        r.s.prev_flat = s.prev_flat;
        r.s.prev_color = static_cast<uint32_t>(_mm_extract_epi8(s.prev_codes, 14)) & 0x7Fu;
        r.s.left_pos = s.left_pos;
        r.s.up_pos = s.up_pos;
        r.s.col = s.col;
        r.s.block = s.block;
        r.codes = codes;
        r.pixels = pixels;
    }
    // A run's groups of sixteen (n at least 16), the count made.
    [[gnu::noinline, D8_AVX512_TARGET]] static int raw_groups_apart(uint8_t *dst, int w, int rows,
                                                                    const uint8_t *src, int n) {
        int i = 0;
        for (; n - i >= 2 * WIDE_BLOCKS; i += 2 * WIDE_BLOCKS) {
            raw_avx512<true>(dst + 2 * i, w, rows, src + D8_RAW_BLOCK_BYTES * i, 2 * WIDE_BLOCKS);
        }
        return i;
    }
    [[gnu::always_inline]] static int raw_groups(uint8_t *dst, int w, int rows, const uint8_t *src, int n) {
        return n >= 2 * WIDE_BLOCKS ? raw_groups_apart(dst, w, rows, src, n) : 0;
    }
    [[gnu::always_inline]] static void raw_end(uint8_t *dst, int w, int rows, const uint8_t *src, int n) {
        if (n >= WIDE_BLOCKS) {
            put_raw_group(dst, w, rows, src);
            dst += 2 * WIDE_BLOCKS;
            src += D8_RAW_BLOCK_BYTES * WIDE_BLOCKS;
            n -= WIDE_BLOCKS;
        }
        put_raw_blocks(dst, w, rows, src, n);
    }
};

// The AVX-512 build's entry point, with no target of its own (see
// kernels_512).  flatten inlines the skeleton and the kernels' members
// into it (all but the noinline steps).
[[gnu::noinline, gnu::flatten]] int band_avx512(const d8_image *img, const d8_similar_bits *similar,
                                                                  d8_column *columns, d8_cursor *cur, uint8_t *dst,
                                                                  int rows) {
    return band_entry<kernels_512>(img, similar, columns, cur, dst, rows);
}
#else
int band_avx512(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
                uint8_t *dst, int rows) {
    return band_plain(img, similar, columns, cur, dst, rows);
}
#endif

// What the processor can run, asked once per process: each build needs
// every extension its target names.
struct band_support {
    bool avx2;
    bool avx512;
};

band_support find_band_support(void) {
    band_support has = {false, false};
#if D8_BAND_AVX2
    has.avx2 = __builtin_cpu_supports("avx2");
#endif
#if D8_BAND_AVX512
    has.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                 __builtin_cpu_supports("avx512bitalg") && __builtin_cpu_supports("popcnt") &&
                 __builtin_cpu_supports("bmi");
#endif
    return has;
}

const band_support &band_supported(void) {
    static const band_support has = find_band_support();
    return has;
}

// The build that runs band_loop: d8_band_code's where the processor
// can run it, else (and for D8_BAND_CODE_AUTO) the widest it can.
int band_build(void) {
    const band_support &has = band_supported();
    const int code = d8_band_code;
    if (code == D8_BAND_CODE_PLAIN) return D8_BAND_CODE_PLAIN;
    if (code == D8_BAND_CODE_AVX2 && has.avx2) return D8_BAND_CODE_AVX2;
    if (has.avx512) return D8_BAND_CODE_AVX512;
    return has.avx2 ? D8_BAND_CODE_AVX2 : D8_BAND_CODE_PLAIN;
}

int band_loop(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
              uint8_t *dst, int rows) {
    const int build = band_build();
    if (build == D8_BAND_CODE_AVX512) return band_avx512(img, similar, columns, cur, dst, rows);
    if (build == D8_BAND_CODE_AVX2) return band_avx2(img, similar, columns, cur, dst, rows);
    return band_plain(img, similar, columns, cur, dst, rows);
}

}  // namespace

void d8_similar_table(const d8_image *img, d8_similar_bits *t) {
    // The channels apart, so that the distances of one colour to sixteen
    // others are a few vector steps.
    uint8_t (&chan)[3][D8_BLOCK_COLOURS] = t->channels;
    for (int b = 0; b < D8_BLOCK_COLOURS; b++) {
        for (int c = 0; c < 3; c++) chan[c][b] = img->palette[4 * b + c];
    }
#if defined(__SSE2__)
    // A distance is a sum of three byte differences; added with saturation
    // it stays exact below 255, and every sum from D8_SIMILAR_LIMIT on is
    // not similar whether exact or not.
    const __m128i most = _mm_set1_epi8(D8_SIMILAR_LIMIT - 1);
    for (int a = 0; a < D8_BLOCK_COLOURS; a++) {
        __m128i ca[3];
        for (int c = 0; c < 3; c++) ca[c] = _mm_set1_epi8(static_cast<char>(chan[c][a]));
        for (int b = 0; b < D8_BLOCK_COLOURS; b += 16) {
            __m128i sum = _mm_setzero_si128();
            for (int c = 0; c < 3; c++) {
                __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chan[c] + b));
                __m128i d = _mm_or_si128(_mm_subs_epu8(ca[c], cb), _mm_subs_epu8(cb, ca[c]));
                sum = _mm_adds_epu8(sum, d);
            }
            __m128i near = _mm_cmpeq_epi8(_mm_min_epu8(sum, most), sum);  // d8_similar, sixteen at once
            _mm_storeu_si128(reinterpret_cast<__m128i *>(t->pairs + a * D8_BLOCK_COLOURS + b), near);
            uint16_t bits = static_cast<uint16_t>(_mm_movemask_epi8(near));
            t->bits[a * (D8_BLOCK_COLOURS / 8) + b / 8] = static_cast<uint8_t>(bits);
            t->bits[a * (D8_BLOCK_COLOURS / 8) + b / 8 + 1] = static_cast<uint8_t>(bits >> 8);
        }
    }
#else
    for (int a = 0; a < D8_BLOCK_COLOURS; a++) {
        for (int j = 0; j < D8_BLOCK_COLOURS / 8; j++) {
            unsigned bits = 0;
            for (int k = 0; k < 8; k++) {
                int b = 8 * j + k;
                int sum = std::abs(chan[0][a] - chan[0][b]) + std::abs(chan[1][a] - chan[1][b]) +
                          std::abs(chan[2][a] - chan[2][b]);
                bits |= static_cast<unsigned>(sum < D8_SIMILAR_LIMIT) << k;  // d8_similar, inline
            }
            t->bits[a * (D8_BLOCK_COLOURS / 8) + j] = static_cast<uint8_t>(bits);
            for (int k = 0; k < 8; k++) t->pairs[a * D8_BLOCK_COLOURS + 8 * j + k] = ((bits >> k) & 1) ? 0xFF : 0;
        }
    }
#endif
    t->pairs[D8_BLOCK_COLOURS * D8_BLOCK_COLOURS] = 0;
}

int d8_unblock_band(const d8_image *img, const d8_similar_bits *similar, d8_column *columns, d8_cursor *cur,
                    uint8_t *dst, int rows) {
    return band_loop(img, similar, columns, cur, dst, rows);
}

int d8_band_code_available(int code) {
    switch (code) {
        case D8_BAND_CODE_AUTO:
        case D8_BAND_CODE_PLAIN: return 1;
        case D8_BAND_CODE_AVX2: return band_supported().avx2 ? 1 : 0;
        case D8_BAND_CODE_AVX512: return band_supported().avx512 ? 1 : 0;
        default: return 0;
    }
}

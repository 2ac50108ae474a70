// D8 image encoder.
//
// Layout written (little-endian): the 24-byte header, the palette, the code
// stream, the pixel stream.  The type-32 block code goes band by band (four
// rows), block by block (two columns); inside a block the pixel order, for
// both the pattern bits (0x80 down to 0x01) and the eight raw bytes, is
// (0,0) (1,0) (0,1) (1,1) (0,2) (1,2) (0,3) (1,3) as (column, row).  The
// code stream holds only the codes: 0x80|c0 and c1 for a two-colour block,
// k-1 for a run of k raw blocks.  The pixel stream holds what the codes
// consume, in the same order: a pattern byte per two-colour block, eight
// bytes per raw block.  A two-colour block can name only entries 0-127, so
// blocks with any colour above that go raw.  A run is cut at 128 blocks and
// at the end of each band, since the decoder counts blocks per band.
// The exact form differs in one point: the decoder dithers a flat block
// (two equal colours) next to a flat block of a similar colour, so a block
// of one colour is written with a second colour that its empty pattern
// never uses, and no block is flat.
#include "tools/d8enc.h"

#include <algorithm>

namespace {

constexpr uint8_t TWOCOLOR_FLAG = 0x80;    // bit 7 of a code byte: two-colour block
constexpr unsigned BLOCK_PIXELS = D8ENC_BLOCK_W * D8ENC_BLOCK_H;
constexpr unsigned PALETTE_ENTRIES = D8ENC_PALETTE_MAX / 4;
constexpr unsigned SIMILAR_STEP_MAX = 56;  // see d8enc_palette_ramp

void put_u8(std::vector<uint8_t> &out, uint8_t v) { out.push_back(v); }

void put_u16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFFu));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFFu));
}

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFFu));
}

void put_bytes(std::vector<uint8_t> &out, const std::vector<uint8_t> &v) {
    out.insert(out.end(), v.begin(), v.end());
}

// A size cut to the width of its header field.
uint16_t field16(size_t n) { return static_cast<uint16_t>(n & 0xFFFFu); }
uint32_t field32(size_t n) { return static_cast<uint32_t>(n & 0xFFFFFFFFu); }

// 1 when the picture can be written as a valid file.
int picture_is_sound(const d8enc_picture &p) {
    size_t total = static_cast<size_t>(p.width) * p.height;
    if (p.pixels.size() != total) return 0;               // pixel count does not match
    if (p.palette.size() > D8ENC_PALETTE_MAX) return 0;   // the reader takes 1024 at most
    return 1;
}

std::vector<uint8_t> assemble(uint32_t type, const d8enc_picture &p, std::vector<uint8_t> code,
                              std::vector<uint8_t> pixels) {
    d8enc_fields f;
    f.type = type;
    f.width = p.width;
    f.height = p.height;
    f.palette_bits = p.palette_bits;
    f.palette = p.palette;
    f.code = std::move(code);
    f.pixels = std::move(pixels);
    return d8enc_build(f);
}

// The raw blocks waiting to be written as one run.
struct pending_run {
    unsigned blocks = 0;         // 0 .. D8ENC_RUN_MAX
    std::vector<uint8_t> bytes;  // eight per block
};

void flush_run(pending_run &run, std::vector<uint8_t> &code, std::vector<uint8_t> &pixels) {
    if (run.blocks == 0) return;
    put_u8(code, static_cast<uint8_t>(run.blocks - 1));
    put_bytes(pixels, run.bytes);
    run.blocks = 0;
    run.bytes.clear();
}

uint8_t lerp8(unsigned a, unsigned b, unsigned i, unsigned n) {
    // a + (b - a) * i / n, rounded to nearest, without going negative.
    unsigned v = (a * (n - i) + b * i + n / 2) / n;
    return static_cast<uint8_t>(v & 0xFFu);
}

// Hues of d8enc_palette_gradient's groups, used in turn.
constexpr d8enc_rgb HUES[] = {
    {255, 60, 40},   {255, 150, 20},  {250, 230, 60},  {60, 200, 70},
    {20, 190, 180},  {50, 100, 255},  {150, 70, 235},  {255, 110, 190},
    {180, 120, 70},  {210, 210, 210}, {110, 190, 255}, {160, 170, 50},
    {230, 80, 110},  {90, 220, 150},  {120, 120, 200}, {240, 190, 140},
};
constexpr unsigned HUE_COUNT = sizeof(HUES) / sizeof(HUES[0]);

}  // namespace

std::vector<uint8_t> d8enc_build(const d8enc_fields &f) {
    std::vector<uint8_t> out;
    out.reserve(D8ENC_HEADER_SIZE + f.palette.size() + f.code.size() + f.pixels.size() +
                f.trailing.size());
    for (uint8_t m : f.magic) put_u8(out, m);
    put_u32(out, f.type);
    put_u16(out, f.width);
    put_u16(out, f.height);
    put_u8(out, f.byte12);
    put_u8(out, f.palette_bits);
    put_u16(out, f.byte14);
    put_u16(out, f.auto_sizes ? field16(f.palette.size()) : f.palette_size);
    put_u16(out, f.auto_sizes ? field16(f.code.size()) : f.code_size);
    put_u32(out, f.auto_sizes ? field32(f.pixels.size()) : f.pixel_size);
    put_bytes(out, f.palette);
    put_bytes(out, f.code);
    put_bytes(out, f.pixels);
    put_bytes(out, f.trailing);
    return out;
}

std::vector<uint8_t> d8enc_type16(const d8enc_picture &p) {
    if (!picture_is_sound(p)) return {};  // see picture_is_sound
    return assemble(D8ENC_TYPE_RAW, p, {}, p.pixels);
}

namespace {

// The block code of d8enc_type32; with exact set, a block of one colour c
// is written as the two-colour block (c, c ^ 1) with an empty pattern,
// which the decoder takes as two colours and never dithers.
std::vector<uint8_t> encode_blocks(const d8enc_picture &p, bool exact) {
    const size_t w = p.width;
    const size_t h = p.height;
    const size_t blocks_per_band = w / D8ENC_BLOCK_W;
    std::vector<uint8_t> code;
    std::vector<uint8_t> pixels;
    pending_run run;

    for (size_t top = 0; top < h; top += D8ENC_BLOCK_H) {
        // Rows of this band inside the picture; the rest are padding.
        const size_t rows = std::min<size_t>(D8ENC_BLOCK_H, h - top);
        const unsigned inside = static_cast<unsigned>(rows) * D8ENC_BLOCK_W;
        for (size_t j = 0; j < blocks_per_band; j++) {
            uint8_t px[BLOCK_PIXELS] = {};
            for (size_t y = 0; y < rows; y++) {
                for (size_t x = 0; x < D8ENC_BLOCK_W; x++) {
                    px[y * D8ENC_BLOCK_W + x] = p.pixels[(top + y) * w + j * D8ENC_BLOCK_W + x];
                }
            }
            // Count the distinct colours inside the picture, up to three.
            uint8_t c0 = px[0];
            uint8_t c1 = px[0];
            unsigned colours = 1;
            for (unsigned i = 1; i < inside && colours < 3; i++) {
                if (px[i] == c0 || px[i] == c1) continue;
                if (colours == 1) {
                    c1 = px[i];
                    colours = 2;
                } else {
                    colours = 3;
                }
            }
            if (colours <= 2 && c0 < D8ENC_TWOCOLOR_MAX && c1 < D8ENC_TWOCOLOR_MAX) {
                flush_run(run, code, pixels);
                if (c1 < c0) std::swap(c0, c1);
                uint8_t pattern = 0;
                if (colours == 1 && exact) c1 = static_cast<uint8_t>(c0 ^ 1u);
                if (colours == 2) {
                    for (unsigned i = 0; i < inside; i++) {
                        if (px[i] == c1) pattern = static_cast<uint8_t>(pattern | (0x80u >> i));
                    }
                }
                put_u8(code, static_cast<uint8_t>(TWOCOLOR_FLAG | c0));
                put_u8(code, c1);
                put_u8(pixels, pattern);
            } else {
                run.bytes.insert(run.bytes.end(), px, px + BLOCK_PIXELS);
                run.blocks++;
                if (run.blocks == D8ENC_RUN_MAX) flush_run(run, code, pixels);
            }
        }
        flush_run(run, code, pixels);  // a run never crosses a band
        if (code.size() > D8ENC_CODE_MAX) return {};  // code_size is 16 bits
    }
    return assemble(D8ENC_TYPE_BLOCK, p, std::move(code), std::move(pixels));
}

}  // namespace

std::vector<uint8_t> d8enc_type32(const d8enc_picture &p) {
    if (!picture_is_sound(p)) return {};  // see picture_is_sound
    return encode_blocks(p, false);
}

std::vector<uint8_t> d8enc_type32_exact(const d8enc_picture &p) {
    if (!picture_is_sound(p)) return {};  // see picture_is_sound
    return encode_blocks(p, true);
}

size_t d8enc_type32_lost(const d8enc_picture &p) {
    if (!picture_is_sound(p) || p.width % D8ENC_BLOCK_W == 0) return 0;
    size_t lost = 0;
    const size_t w = p.width;
    for (size_t y = 0; y < p.height; y++) lost += p.pixels[y * w + w - 1] != 0;
    return lost;
}

std::vector<uint8_t> d8enc_exact(const d8enc_picture &p, uint32_t *type) {
    if (!picture_is_sound(p)) return {};  // see picture_is_sound
    std::vector<uint8_t> plain = d8enc_type16(p);
    if (p.width >= D8ENC_BLOCK_W && d8enc_type32_lost(p) == 0) {
        std::vector<uint8_t> file = encode_blocks(p, true);
        if (!file.empty() && file.size() <= plain.size()) {
            *type = D8ENC_TYPE_BLOCK;
            return file;
        }
    }
    *type = D8ENC_TYPE_RAW;
    return plain;
}

void d8enc_palette_ramp(std::vector<uint8_t> &palette, unsigned first, unsigned count,
                        d8enc_rgb from, d8enc_rgb to) {
    if (first >= PALETTE_ENTRIES || count == 0) return;
    const unsigned n = std::min(count, PALETTE_ENTRIES - first);
    if (palette.size() < 4u * (first + n)) palette.resize(4u * (first + n), 0);
    const unsigned span = count > 1 ? count - 1 : 1;
    for (unsigned i = 0; i < n; i++) {
        uint8_t *e = &palette[4u * (first + i)];
        e[0] = lerp8(from.b, to.b, i, span);
        e[1] = lerp8(from.g, to.g, i, span);
        e[2] = lerp8(from.r, to.r, i, span);
        e[3] = 0;
    }
}

std::vector<uint8_t> d8enc_palette_gradient(unsigned groups, unsigned per_group) {
    std::vector<uint8_t> palette(D8ENC_PALETTE_MAX, 0);
    if (per_group == 0) return palette;
    for (unsigned g = 0; g < groups && g < PALETTE_ENTRIES / per_group; g++) {
        const d8enc_rgb hue = HUES[g % HUE_COUNT];
        // From a quarter of the hue up to the hue: the ends differ by at
        // most 3 * 192 = 576, within SIMILAR_STEP_MAX * 11 for 12 entries.
        const d8enc_rgb dark = {static_cast<uint8_t>(hue.r / 4), static_cast<uint8_t>(hue.g / 4),
                                static_cast<uint8_t>(hue.b / 4)};
        static_assert(3 * (255 - 255 / 4) <= SIMILAR_STEP_MAX * 11, "12-entry ramps stay similar");
        d8enc_palette_ramp(palette, g * per_group, per_group, dark, hue);
    }
    return palette;
}

d8enc_picture d8enc_test_picture(uint16_t w, uint16_t h, int seed) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            int v = (x / 3 + y / 4 + seed) % 64 + ((x + y) % 5 == 0 ? 130 : 0);
            p.pixels.push_back(static_cast<uint8_t>(v));
        }
    }
    return p;
}

d8enc_picture d8enc_blending_picture(uint16_t w, uint16_t h, int seed) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p.pixels.push_back(static_cast<uint8_t>(1 + (x / 2 + y / 4 + seed) % 8));
    return p;
}

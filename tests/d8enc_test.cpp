// The encoder and the BMP reader by themselves: exact bytes of small files,
// the limits of the block code, and BMP files built here byte by byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/bmpread.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

d8enc_picture picture(uint16_t w, uint16_t h, const bytes &pixels) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.pixels = pixels;
    return p;
}

uint32_t u16_at(const bytes &b, size_t at) { return b[at] | (static_cast<uint32_t>(b[at + 1]) << 8); }
uint32_t u32_at(const bytes &b, size_t at) { return u16_at(b, at) | (u16_at(b, at + 2) << 16); }

// The code and pixel streams of an encoded type-32 file.
struct streams {
    bytes code;
    bytes pixels;
};

streams split(const bytes &file) {
    const size_t palette = u16_at(file, 16);
    const size_t code = u16_at(file, 18);
    const size_t pixels = u32_at(file, 20);
    EXPECT_EQ(file.size(), 24 + palette + code + pixels);
    const auto c = file.begin() + static_cast<ptrdiff_t>(24 + palette);
    const auto p = c + static_cast<ptrdiff_t>(code);
    return {bytes(c, p), bytes(p, file.end())};
}

}  // namespace

TEST(d8enc_test, type16_file_layout) {
    d8enc_picture p = picture(3, 2, {1, 2, 3, 4, 5, 6});
    p.palette = {10, 20, 30, 0, 40, 50, 60, 0};
    p.palette_bits = 1;
    const bytes expect = {'G', 'd', 'b', 'G', 16, 0, 0, 0, 3, 0, 2, 0, 0, 1, 0, 0,
                          8,   0,   0,   0,   6,  0, 0, 0,  // sizes: palette 8, code 0, pixels 6
                          10,  20,  30,  0,   40, 50, 60, 0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(d8enc_type16(p), expect);
}

TEST(d8enc_test, build_writes_every_field_as_given) {
    d8enc_fields f;
    f.magic[0] = 'X';
    f.type = 0x12345678;
    f.width = 0x0102;
    f.height = 0x0304;
    f.byte12 = 0xAB;
    f.palette_bits = 9;
    f.byte14 = 0xCDEF;
    f.auto_sizes = false;
    f.palette_size = 0x0405;
    f.code_size = 0x0607;
    f.pixel_size = 0x08090A0B;
    f.palette = {1};
    f.code = {2, 3};
    f.pixels = {4};
    f.trailing = {5, 6};
    const bytes expect = {'X', 'd', 'b', 'G', 0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 0x04, 0x03,
                          0xAB, 9, 0xEF, 0xCD, 0x05, 0x04, 0x07, 0x06, 0x0B, 0x0A, 0x09, 0x08,
                          1, 2, 3, 4, 5, 6};
    EXPECT_EQ(d8enc_build(f), expect);
    f.auto_sizes = true;
    const bytes automatic = d8enc_build(f);
    EXPECT_EQ(u16_at(automatic, 16), 1u);
    EXPECT_EQ(u16_at(automatic, 18), 2u);
    EXPECT_EQ(u32_at(automatic, 20), 1u);  // trailing bytes are not counted
}

// Two bands of four blocks: flat, two-colour and raw blocks, the 127/128
// boundary of two-colour colours, and a run that stops at the band's end
// although the next band starts with a raw block.
TEST(d8enc_test, type32_block_codes) {
    // clang-format off
    const bytes px = {
        // band 0: flat 5 | 9 and 3    | raw 1..8 | 200 (too high for two colours)
        5, 5,  9, 3,  1, 2,  200, 200,
        5, 5,  3, 3,  3, 4,  200, 200,
        5, 5,  9, 9,  5, 6,  200, 200,
        5, 5,  3, 9,  7, 8,  200, 200,
        // band 1: 130 and 1 (raw) | flat 127 | flat 0 | 127 and 0
        130, 1,  127, 127,  0, 0,  127, 0,
        1, 130,  127, 127,  0, 0,  0, 0,
        1, 1,    127, 127,  0, 0,  0, 0,
        1, 1,    127, 127,  0, 0,  0, 127,
    };
    // clang-format on
    d8enc_picture p = picture(8, 8, px);
    p.palette.assign(16, 7);
    const bytes file = d8enc_type32(p);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(u32_at(file, 4), 32u);
    const streams s = split(file);
    const bytes code = {0x85, 0x05, 0x83, 0x09, 0x01, 0x00, 0xFF, 0x7F, 0x80, 0x00, 0x80, 0x7F};
    // clang-format off
    const bytes pixels = {
        0x00,                         // flat 5
        0x8D,                         // 9 at (0,0) (0,2) (1,2) (1,3)
        1, 2, 3, 4, 5, 6, 7, 8,       // raw, in block order
        200, 200, 200, 200, 200, 200, 200, 200,
        130, 1, 1, 130, 1, 1, 1, 1,   // raw run of one in band 1
        0x00, 0x00,                   // flat 127, flat 0
        0x81,                         // 127 at (0,0) and (1,3)
    };
    // clang-format on
    EXPECT_EQ(s.code, code);
    EXPECT_EQ(s.pixels, pixels);
}

// Runs hold at most 128 blocks and never cross a band.
TEST(d8enc_test, type32_run_limits) {
    struct run_case {
        uint16_t width;
        uint16_t height;
        bytes code;
    };
    const run_case cases[] = {
        {256, 4, {0x7F}},
        {258, 4, {0x7F, 0x00}},
        {514, 8, {0x7F, 0x7F, 0x00, 0x7F, 0x7F, 0x00}},
        {6, 12, {0x02, 0x02, 0x02}},
    };
    for (const run_case &c : cases) {
        bytes px(static_cast<size_t>(c.width) * c.height);
        for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(128 + i % 3);
        const streams s = split(d8enc_type32(picture(c.width, c.height, px)));
        EXPECT_EQ(s.code, c.code) << c.width << "x" << c.height;
        EXPECT_EQ(s.pixels.size(), px.size()) << c.width << "x" << c.height;
    }
}

// An odd width leaves its last column out; rows below the picture do not
// count for the choice of block and are written as 0 in raw blocks.
TEST(d8enc_test, type32_odd_width_and_short_band) {
    // clang-format off
    const bytes px = {
        // band 0 (full): flat 1 | 1 and 2 | flat 3; column 6 is never coded
        1, 1,  1, 2,  3, 3,  250,
        1, 1,  2, 1,  3, 3,  250,
        1, 1,  1, 1,  3, 3,  250,
        1, 1,  1, 1,  3, 3,  250,
        // band 1, two rows: flat 3 | 4 and 6 | raw
        3, 3,  4, 6,  7, 8,  250,
        3, 3,  6, 6,  9, 10, 250,
    };
    // clang-format on
    const streams s = split(d8enc_type32(picture(7, 6, px)));
    const bytes code = {0x81, 0x01, 0x81, 0x02, 0x83, 0x03, 0x83, 0x03, 0x84, 0x06, 0x00};
    const bytes pixels = {0x00, 0x60, 0x00, 0x00, 0x70, 7, 8, 9, 10, 0, 0, 0, 0};
    EXPECT_EQ(s.code, code);
    EXPECT_EQ(s.pixels, pixels);
}

// code_size is 16 bits: 65535 code bytes fit, 65536 do not.  A 256x1024
// picture of two-colour blocks has 32768 blocks of two code bytes each;
// making its last block raw takes one byte off.
TEST(d8enc_test, type32_code_stream_limit) {
    const uint16_t w = 256;
    const uint16_t h = 1024;
    bytes px(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i % 2);
    EXPECT_TRUE(d8enc_type32(picture(w, h, px)).empty());
    px[px.size() - 1] = 200;
    const bytes file = d8enc_type32(picture(w, h, px));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(u16_at(file, 18), 65535u);
}

TEST(d8enc_test, refuses_pictures_that_make_no_valid_file) {
    d8enc_picture short_pixels = picture(4, 4, bytes(15, 0));
    d8enc_picture long_palette = picture(2, 4, bytes(8, 0));
    long_palette.palette.assign(1028, 0);
    for (const d8enc_picture &p : {short_pixels, long_palette}) {
        EXPECT_TRUE(d8enc_type16(p).empty());
        EXPECT_TRUE(d8enc_type32(p).empty());
    }
    long_palette.palette.resize(1024);
    EXPECT_FALSE(d8enc_type32(long_palette).empty());
}

// The palette helpers exist to make neighbouring entries similar for the
// decoder's dither: |db| + |dg| + |dr| < 60.
TEST(d8enc_test, palette_ramps_keep_neighbours_similar) {
    auto diff = [](const bytes &pal, unsigned a, unsigned b) {
        int sum = 0;
        for (unsigned k = 0; k < 3; k++) sum += std::abs(pal[4 * a + k] - pal[4 * b + k]);
        return sum;
    };
    bytes pal;
    d8enc_palette_ramp(pal, 2, 15, {0, 0, 0}, {255, 255, 255});  // 765 = 54.6 * 14
    ASSERT_EQ(pal.size(), 4u * 17);
    EXPECT_EQ(bytes(pal.begin(), pal.begin() + 8), bytes(8, 0));
    EXPECT_EQ(bytes(pal.begin() + 64, pal.end()), bytes({255, 255, 255, 0}));
    for (unsigned i = 2; i < 16; i++) EXPECT_LT(diff(pal, i, i + 1), 60) << i;

    d8enc_palette_ramp(pal, 250, 10, {10, 20, 30}, {10, 20, 30});  // cut at entry 255
    EXPECT_EQ(pal.size(), 1024u);
    EXPECT_EQ(bytes(pal.begin() + 1020, pal.end()), bytes({30, 20, 10, 0}));

    for (unsigned per_group : {12u, 16u}) {
        const bytes g = d8enc_palette_gradient(256 / per_group, per_group);
        ASSERT_EQ(g.size(), 1024u);
        for (unsigned i = 0; i + 1 < 256 / per_group * per_group; i++) {
            if ((i + 1) % per_group == 0) continue;  // the next group begins
            EXPECT_LT(diff(g, i, i + 1), 60) << per_group << " " << i;
        }
    }
}

namespace {

void put16(bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void put32(bytes &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// An 8-bit BMP: given colour count in biClrUsed (0 = 256), `entries`
// table entries, rows as stored in the file, each padded with 0xEE.
bytes make_bmp(int32_t w, int32_t h, uint32_t clr_used, uint32_t entries, const std::vector<bytes> &rows) {
    const size_t stride = (static_cast<size_t>(w) + 3) / 4 * 4;
    bytes b(54 + 4 * entries, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 10, static_cast<uint32_t>(b.size()));
    put32(b, 14, 40);
    put32(b, 18, static_cast<uint32_t>(w));
    put32(b, 22, static_cast<uint32_t>(h));
    put16(b, 26, 1);
    put16(b, 28, 8);
    put32(b, 46, clr_used);
    for (uint32_t i = 0; i < 4 * entries; i++) b[54 + i] = static_cast<uint8_t>(i * 7 + 1);
    for (const bytes &r : rows) {
        bytes padded = r;
        padded.resize(stride, 0xEE);
        b.insert(b.end(), padded.begin(), padded.end());
    }
    put32(b, 2, static_cast<uint32_t>(b.size()));
    return b;
}

}  // namespace

// Row 0 of the picture is the bottom row: the first row of a bottom-up
// file, the last of a top-down one.  Rows of 3 bytes carry one padding byte.
TEST(d8enc_test, bmpread_rows_palette_and_bits) {
    const std::vector<bytes> rows = {{1, 2, 3}, {4, 5, 6}};
    struct bmp_case {
        int32_t height;
        uint32_t clr_used;
        uint32_t entries;
        bytes pixels;
        uint8_t bits;
    };
    const bmp_case cases[] = {
        {2, 0, 256, {1, 2, 3, 4, 5, 6}, 8},
        {-2, 16, 16, {4, 5, 6, 1, 2, 3}, 4},
        {2, 5, 5, {1, 2, 3, 4, 5, 6}, 3},
        {2, 1, 1, {1, 2, 3, 4, 5, 6}, 0},
    };
    for (const bmp_case &c : cases) {
        const bytes file = make_bmp(3, c.height, c.clr_used, c.entries, rows);
        d8enc_picture p;
        ASSERT_EQ(bmpread_parse(file, &p), BMPREAD_OK) << c.height << " " << c.clr_used;
        EXPECT_EQ(p.width, 3);
        EXPECT_EQ(p.height, 2);
        EXPECT_EQ(p.pixels, c.pixels) << c.height;
        EXPECT_EQ(p.palette, bytes(file.begin() + 54, file.begin() + 54 + 4 * c.entries));
        EXPECT_EQ(p.palette_bits, c.bits) << c.clr_used;
    }
}

TEST(d8enc_test, bmpread_refusals) {
    const bytes good = make_bmp(3, 2, 4, 4, {{1, 2, 3}, {4, 5, 6}});
    struct refusal {
        const char *what;
        size_t at;
        int width;  // 2 or 4 bytes
        uint32_t value;
        int status;
    };
    const refusal cases[] = {
        {"signature", 0, 2, 0x4142, BMPREAD_ERR_FORMAT},
        {"OS/2 core header", 14, 4, 12, BMPREAD_ERR_FORMAT},
        {"info header past the end", 14, 4, 124, BMPREAD_ERR_TRUNCATED},
        {"negative width", 18, 4, 0xFFFFFFFF, BMPREAD_ERR_FORMAT},
        {"height INT32_MIN", 22, 4, 0x80000000, BMPREAD_ERR_FORMAT},
        {"width above 65535", 18, 4, 65536, BMPREAD_ERR_FORMAT},
        {"two planes", 26, 2, 2, BMPREAD_ERR_FORMAT},
        {"24 bits", 28, 2, 24, BMPREAD_ERR_FORMAT},
        {"RLE8", 30, 4, 1, BMPREAD_ERR_FORMAT},
        {"257 colours", 46, 4, 257, BMPREAD_ERR_FORMAT},
        {"colour table past the end", 46, 4, 0, BMPREAD_ERR_TRUNCATED},
        {"rows inside the colour table", 10, 4, 60, BMPREAD_ERR_FORMAT},
        {"rows start past the end", 10, 4, 0xFFFFFFF0, BMPREAD_ERR_TRUNCATED},
        {"one row too many", 22, 4, 3, BMPREAD_ERR_TRUNCATED},
    };
    for (const refusal &c : cases) {
        bytes file = good;
        if (c.width == 2) {
            put16(file, c.at, c.value);
        } else {
            put32(file, c.at, c.value);
        }
        d8enc_picture p;
        p.width = 99;
        EXPECT_EQ(bmpread_parse(file, &p), c.status) << c.what;
        EXPECT_EQ(p.width, 99) << c.what << ": the picture is left as it was";
    }
    // Every shorter prefix is refused, and the whole file is not.
    for (size_t n = 0; n < good.size(); n++) {
        d8enc_picture p;
        EXPECT_NE(bmpread_parse(bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)), &p),
                  BMPREAD_OK)
            << n;
    }
    d8enc_picture p;
    EXPECT_EQ(bmpread_parse(good, &p), BMPREAD_OK);
    EXPECT_EQ(bmpread_file("no/such/file.bmp", &p), BMPREAD_ERR_OPEN);
}

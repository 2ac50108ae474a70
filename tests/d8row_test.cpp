// The block code and its reference band decoder: the block kinds, the
// dither blends and their positions, colour similarity and the geometry's
// edge cases, as the program decodes them (d8_decompress) and as the
// reference does, which must agree with every answer.
#include "d8/d8row.h"

#include <gtest/gtest.h>

#include "tests/support/bandrun.h"
#include "tests/support/d8fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Decodes a type-32 image from its two streams with the grey palette (or
// the one given) and returns its pixels; *status gets d8_decompress's
// result.  A decode that succeeds is held against the reference band
// decoder run over the same streams from the same mask positions: the same
// pixels and the same positions afterwards.
bytes decode(int w, int h, const bytes &code, const bytes &pixels, int *status = nullptr,
             const bytes &palette = d8fix_grey_palette()) {
    int left, up;
    d8_blend_positions(&left, &up);
    d8_image img;
    d8fix_block_image(&img, w, h, palette, code, pixels);
    band_run reference = run_bands(&img, nullptr, false, left, up);
    d8_free(&img);
    d8_set_blend_positions(left, up);
    int s = -1;
    bytes out = d8fix_decode_block(w, h, palette, code, pixels, &s);
    if (status != nullptr) *status = s;
    if (s == D8_OK) {
        EXPECT_EQ(out, reference.out) << "the reference band decoder";
        d8_blend_positions(&left, &up);
        EXPECT_EQ(left, reference.left) << "the reference band decoder";
        EXPECT_EQ(up, reference.up) << "the reference band decoder";
    }
    return out;
}

bytes rows(std::initializer_list<bytes> r) { return d8fix_concat(r); }

TEST(d8row_test, two_colour_and_flat_blocks) {
    // c0 = 5, c1 = 19, pattern 0xF0: rows 0 and 1 take c1, rows 2 and 3 c0.
    EXPECT_EQ(decode(2, 4, {0x85, 0x93}, {0xF0}), rows({{19, 19}, {19, 19}, {5, 5}, {5, 5}}));
    // Bit 7 of the second colour byte is ignored; a flat block ignores its pattern.
    EXPECT_EQ(decode(2, 4, {0x85, 0x85}, {0xA5}), bytes(8, 5));
    EXPECT_EQ(decode(2, 4, {0x85, 0x05}, {0x5A}), bytes(8, 5));
}

TEST(d8row_test, raw_runs) {
    // Run byte 0x00 is one raw block: (0,0) (1,0) (0,1) (1,1) ...
    EXPECT_EQ(decode(2, 4, {0x00}, {1, 2, 3, 4, 5, 6, 7, 8}), rows({{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
    // 0x7F is 128 raw blocks: a band 256 pixels wide.
    bytes pixels(128 * 8);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i / 8);
    bytes img = decode(256, 4, {0x7F}, pixels);
    ASSERT_EQ(img.size(), 1024u);
    EXPECT_EQ(img[0], 0);
    EXPECT_EQ(img[255], 127);
    EXPECT_EQ(img[3 * 256 + 254], 127);
}

TEST(d8row_test, left_and_up_blends_up_wins) {
    d8_set_blend_positions(1, 0);  // left mask 0xA4, up mask 0x98
    // Band 0: a raw block, then flat 5.  Band 1: flat 20 (no up: the column
    // above is raw), then flat 10 with flat 20 on its left and flat 5 above.
    bytes raw = {200, 201, 202, 203, 204, 205, 206, 207};
    bytes pix = rows({raw, {0, 0, 0}});
    bytes img = decode(4, 8, {0x00, 0x85, 0x85, 0x94, 0x94, 0x8A, 0x8A}, pix);
    bytes want = rows({{200, 201, 5, 5},
                       {202, 203, 5, 5},
                       {204, 205, 5, 5},
                       {206, 207, 5, 5},
                       {20, 20, 5, 10},     // (0,0) up and left: up wins
                       {20, 20, 20, 5},     // (0,1) left, (1,1) up
                       {20, 20, 5, 20},     // (0,2) up, (1,2) left
                       {20, 20, 10, 10}});
    EXPECT_EQ(img, want);
    int left, up;
    d8_blend_positions(&left, &up);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(up, 1);
}

TEST(d8row_test, blend_positions_wrap_and_carry_over) {
    // Twelve flat blocks of one colour in a band: eleven left blends bring
    // the position round to where it started (pixels stay unchanged).
    d8_set_blend_positions(0, 0);
    bytes code;
    for (int i = 0; i < 12; i++) code.insert(code.end(), {0x85, 0x85});
    EXPECT_EQ(decode(24, 4, code, bytes(12, 0)), bytes(96, 5));
    int left, up;
    d8_blend_positions(&left, &up);
    EXPECT_EQ(left, 0);
    // Counted across images too: eleven images of one left blend each.
    for (int i = 0; i < 11; i++) decode(4, 4, {0x85, 0x85, 0x8A, 0x8A}, {0, 0});
    d8_blend_positions(&left, &up);
    EXPECT_EQ(left, 0);
    // Seven flat bands in one column: six up blends; a seventh wraps.
    d8_set_blend_positions(0, 6);
    EXPECT_EQ(decode(2, 8, {0x85, 0x85, 0x85, 0x85}, {0, 0}), bytes(16, 5));
    d8_blend_positions(&left, &up);
    EXPECT_EQ(up, 0);
    // The same file decoded twice gives different pixels: the left mask of
    // the second image is the next entry.
    d8_set_blend_positions(0, 0);
    bytes first = decode(4, 4, {0x85, 0x85, 0x8A, 0x8A}, {0, 0});
    bytes second = decode(4, 4, {0x85, 0x85, 0x8A, 0x8A}, {0, 0});
    EXPECT_EQ(first, rows({{5, 5, 5, 10}, {5, 5, 10, 10}, {5, 5, 5, 10}, {5, 5, 10, 10}}));  // 0x88
    EXPECT_EQ(second, rows({{5, 5, 5, 10}, {5, 5, 5, 10}, {5, 5, 10, 5}, {5, 5, 10, 10}}));  // 0xA4
}

TEST(d8row_test, similarity_threshold) {
    bytes pal = d8fix_grey_palette();
    d8fix_set_entry(pal, 40, 0, 0, 0);
    d8fix_set_entry(pal, 41, 20, 20, 19);  // distance 59 from entry 40
    d8fix_set_entry(pal, 42, 20, 20, 20);  // distance 60
    d8_image img;
    d8fix_block_image(&img, 2, 2, pal, {}, {});
    EXPECT_EQ(d8_similar(&img, 40, 41), 1);
    EXPECT_EQ(d8_similar(&img, 40, 42), 0);
    EXPECT_EQ(d8_similar(&img, 42, 42), 1);
    d8_free(&img);

    d8_set_blend_positions(0, 0);
    EXPECT_EQ(decode(4, 4, {0xA8, 0xA8, 0xA9, 0xA9}, {0, 0}, nullptr, pal)[2], 40);  // 0x88 marks (0,0)
    EXPECT_EQ(decode(4, 4, {0xA8, 0xA8, 0xAA, 0xAA}, {0, 0}, nullptr, pal)[2], 42);
    int left, up;
    d8_blend_positions(&left, &up);
    EXPECT_EQ(left, 1);
}

TEST(d8row_test, neighbours_across_runs) {
    // A flat block after a run compares itself with the flat block before
    // the run: flat 5, one raw block, flat 10 gets the left mask 0x88.
    d8_set_blend_positions(0, 0);
    bytes img = decode(6, 4, {0x85, 0x85, 0x00, 0x8A, 0x8A}, {0, 9, 9, 9, 9, 9, 9, 9, 9, 0});
    EXPECT_EQ(img[4], 5);
    EXPECT_EQ(img[5], 10);
    EXPECT_EQ(img[6 + 4], 10);
    // A flat block below a raw block gets no up mask.
    img = decode(2, 8, {0x00, 0x85, 0x85}, {9, 9, 9, 9, 9, 9, 9, 9, 0});
    EXPECT_EQ(bytes(img.begin() + 8, img.end()), bytes(8, 5));
    int left, up;
    d8_blend_positions(&left, &up);
    EXPECT_EQ(up, 0);
}

TEST(d8row_test, geometry_edges) {
    // Odd width: the last column stays 0 and both block kinds step the full width.
    EXPECT_EQ(decode(3, 4, {0x00}, {1, 2, 3, 4, 5, 6, 7, 8}),
              rows({{1, 2, 0}, {3, 4, 0}, {5, 6, 0}, {7, 8, 0}}));
    EXPECT_EQ(decode(3, 4, {0x85, 0x93}, {0xF0}), rows({{19, 19, 0}, {19, 19, 0}, {5, 5, 0}, {5, 5, 0}}));
    // Width 1: no blocks at all.
    int status = -1;
    EXPECT_EQ(decode(1, 4, {}, {}, &status), bytes(4, 0));
    EXPECT_EQ(status, D8_OK);
    // Height 6: the last band writes rows 4 and 5 only.
    bytes pix = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_EQ(decode(2, 6, {0x00, 0x00}, pix), rows({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {11, 12}, {13, 14}}));
    // A run of 3 in a band of 2 blocks: the third block's bytes are
    // consumed, nothing is written for it, and the next band starts after them.
    bytes run(24);
    for (size_t i = 0; i < run.size(); i++) run[i] = static_cast<uint8_t>(100 + i);
    run.push_back(0xF0);
    bytes img = decode(4, 8, {0x02, 0x85, 0x93, 0x00}, rows({run, {1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(bytes(img.begin(), img.begin() + 4), (bytes{100, 101, 108, 109}));
    EXPECT_EQ(bytes(img.begin() + 16, img.end()), rows({{19, 19, 1, 2}, {19, 19, 3, 4}, {5, 5, 5, 6}, {5, 5, 7, 8}}));
    // Bytes left over in either stream are ignored.
    EXPECT_EQ(decode(2, 4, {0x85, 0x93, 0x00, 0x01}, {0xF0, 1, 2, 3}), rows({{19, 19}, {19, 19}, {5, 5}, {5, 5}}));
}

}  // namespace

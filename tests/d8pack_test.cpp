// d8pack's exactness: the encoder held against the decoder on every
// picture of the test set and on the bundled samples, whatever the
// decoder's dither-mask positions; the smaller exact form as the default;
// and the whole road, a BMP through the built d8pack (every form) and
// back through the built d8tobmp, giving the BMP's pixels and palette
// exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "d8/d8row.h"
#include "d8/decomp8.h"
#include "tests/support/d8fixture.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/bmpread.h"
#include "tools/bmpwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// Decoded through the program's loader and decoder: the image buffer, or
// empty when the file does not load.
bytes decode(const bytes &file) {
    d8_image img;
    if (d8fix_read(&img, file) != D8_OK || d8_decompress(&img) != D8_OK) return {};
    bytes px = d8fix_pixels(&img);
    d8_free(&img);
    return px;
}

// A decoded file as a picture (the samples).
d8enc_picture as_picture(const bytes &file) {
    d8enc_picture p;
    d8_image img;
    if (d8fix_read(&img, file) != D8_OK || d8_decompress(&img) != D8_OK) return p;
    p.width = img.hdr.width;
    p.height = img.hdr.height;
    p.palette_bits = img.hdr.palette_bits;
    p.palette.assign(img.palette, img.palette + img.hdr.palette_size);
    p.pixels = d8fix_pixels(&img);
    d8_free(&img);
    return p;
}

// The pictures of the test set: the shared test picture in many sizes,
// flat stripes of neighbouring similar colours (dithered by the plain
// type-32 code), and the samples.
std::vector<std::pair<std::string, d8enc_picture>> test_set(void) {
    std::vector<std::pair<std::string, d8enc_picture>> set;
    const uint16_t sides[][2] = {{2, 1}, {2, 4}, {8, 8}, {16, 8}, {10, 9}, {40, 12}, {64, 48}, {120, 259},
                                 {320, 200}, {7, 5}, {33, 10}, {127, 64}};
    int seed = 0;
    for (const auto &s : sides) {
        set.push_back({"test picture " + std::to_string(s[0]) + "x" + std::to_string(s[1]),
                       d8enc_test_picture(s[0], s[1], seed++)});
    }
    d8enc_picture stripes;
    stripes.width = 64;
    stripes.height = 32;
    stripes.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) stripes.pixels.push_back(static_cast<uint8_t>(1 + x / 2 % 12 + y / 4 % 3));
    set.push_back({"stripes of similar colours", stripes});
    const std::string samples = std::string(D8_SOURCE_DIR) + "/samples";
    for (const std::string &name : testfs_list(samples)) {
        if (name == "README.md") continue;
        d8enc_picture p = as_picture(testfs_read(samples + "/" + name));
        if (!p.pixels.empty()) set.push_back({"sample " + name, p});
    }
    return set;
}

// The test picture without its sprinkles of entries past 127: every block
// of two columns and one band then holds at most two colours below 64.
d8enc_picture flat_picture(uint16_t w, uint16_t h, int seed) {
    d8enc_picture p = d8enc_test_picture(w, h, seed);
    for (uint8_t &px : p.pixels) px = static_cast<uint8_t>(px >= 130 ? px - 130 : px);
    return p;
}

// What d8pack writes without -t: the smaller exact form, type 32 on a tie.
bytes smaller_exact(const d8enc_picture &pic) {
    const bytes plain = d8enc_type16(pic);
    if (pic.width % 2 != 0 || d8enc_type32_lost(pic) != 0) return plain;
    const bytes block = d8enc_type32_exact(pic);
    return !block.empty() && block.size() <= plain.size() ? block : plain;
}

}  // namespace

// The exact type-32 code and d8enc_exact's form (which d8pack writes by
// default unless type 16 is smaller) decode to the picture from any
// dither-mask positions (the positions run on from file to file in
// one run of the converter); the plain type-32 code does not, on these
// pictures with similar flat neighbours, which is why d8pack does not use
// it.  Even widths can take type 32, odd ones only when their last column
// is 0 (as in the odd-width samples, which were type-32 files); the
// smaller exact form is the one chosen.
TEST(d8pack_test, exact_forms_decode_to_the_picture_from_any_mask_positions) {
    const int positions[][2] = {{0, 0}, {1, 1}, {5, 3}, {10, 6}};
    int dithered = 0;
    for (const auto &[what, pic] : test_set()) {
        // Odd-width samples come from type-32 files: their last column is 0.
        bool last_column_zero = true;
        for (size_t y = 0; y < pic.height; y++) last_column_zero &= pic.pixels[y * pic.width + pic.width - 1] == 0;
        const bool even = pic.width % 2 == 0 || last_column_zero;
        uint32_t type = 0;
        const bytes exact = d8enc_exact(pic, &type);
        ASSERT_FALSE(exact.empty()) << what;
        const bytes block = d8enc_type32_exact(pic);
        const bool block_smaller = !block.empty() && block.size() <= d8enc_type16(pic).size();
        EXPECT_EQ(type, even && block_smaller ? D8ENC_TYPE_BLOCK : D8ENC_TYPE_RAW) << what;
        EXPECT_EQ(d8enc_type32_lost(pic) == 0, even) << what;
        for (const auto &pos : positions) {
            d8_set_blend_positions(pos[0], pos[1]);
            EXPECT_EQ(decode(exact), pic.pixels) << what << " from " << pos[0] << "," << pos[1];
            d8_set_blend_positions(pos[0], pos[1]);
            const bytes got = decode(block);
            if (even) {
                EXPECT_EQ(got, pic.pixels) << what << " from " << pos[0] << "," << pos[1];
            }
            int left = -1, up = -1;
            d8_blend_positions(&left, &up);
            EXPECT_EQ(left, pos[0]) << what << ": no block was dithered";
            EXPECT_EQ(up, pos[1]) << what << ": no block was dithered";
            d8_set_blend_positions(pos[0], pos[1]);
            if (even && decode(d8enc_type32(pic)) != pic.pixels) dithered++;
        }
    }
    EXPECT_GT(dithered, 0) << "the test set has no picture that the plain type-32 code changes";
    d8_set_blend_positions(0, 0);
}

// An odd width loses what its last column holds; a last column of 0 is
// what the decoder leaves there anyway.
TEST(d8pack_test, odd_widths_count_the_lost_column) {
    d8enc_picture p = d8enc_test_picture(127, 33, 1);
    size_t nonzero = 0;
    for (size_t y = 0; y < p.height; y++) nonzero += p.pixels[y * p.width + p.width - 1] != 0;
    ASSERT_GT(nonzero, 0u);
    EXPECT_EQ(d8enc_type32_lost(p), nonzero);
    bytes got = decode(d8enc_type32_exact(p));
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); i++) differ += got[i] != p.pixels[i];
    EXPECT_EQ(differ, nonzero);
    for (size_t y = 0; y < p.height; y++) p.pixels[y * p.width + p.width - 1] = 0;
    EXPECT_EQ(d8enc_type32_lost(p), 0u);
    EXPECT_EQ(decode(d8enc_type32_exact(p)), p.pixels);
    uint32_t type = 0;
    const bytes file = d8enc_exact(p, &type);
    EXPECT_EQ(decode(file), p.pixels);
}

// A busy picture whose block code cannot fit code_size falls back to type
// 16 by default (every block two-colour: two code bytes each).
TEST(d8pack_test, a_code_stream_too_long_falls_back_to_type_16) {
    d8enc_picture p;
    p.width = 2048;
    p.height = 1024;
    p.palette = d8enc_palette_gradient(8, 16);
    for (unsigned y = 0; y < 1024; y++)
        for (unsigned x = 0; x < 2048; x++) p.pixels.push_back(static_cast<uint8_t>(x % 2 + 2 * ((x / 2 + y / 4) % 60)));
    EXPECT_TRUE(d8enc_type32_exact(p).empty());
    uint32_t type = 0;
    const bytes file = d8enc_exact(p, &type);
    EXPECT_EQ(type, D8ENC_TYPE_RAW);
    EXPECT_EQ(decode(file), p.pixels);
}

// Without -t the built d8pack writes the smaller of the exact forms, type
// 32 on a tie; with -a it archives that same D8 file, compared before
// archiving even where the other type's archive would be the smaller.
TEST(d8pack_test, the_default_is_the_smaller_exact_form) {
    // 2x24, one block a band: five raw bands (a code byte and eight
    // pixels each) and a two-colour band (two code bytes and a pattern)
    // take the 48 bytes of the plain pixels.
    d8enc_picture tie;
    tie.width = 2;
    tie.height = 24;
    tie.palette = d8enc_palette_gradient(8, 16);
    for (unsigned i = 0; i < 48; i++) {
        tie.pixels.push_back(static_cast<uint8_t>(i < 40 ? 130 + i % 3 : 1 + i % 3 / 2));
    }
    struct row {
        const char *what;
        d8enc_picture pic;
        int block_vs_plain;  // the sign of the exact type 32's size less type 16's
        uint8_t type;        // the type written
    };
    const row rows[] = {
        // Every block holds an entry past 127 and goes raw: the block code
        // is the pixels and a code byte per band, a photograph's case.
        {"busy", d8enc_test_picture(16, 8, 0), 1, 16},
        {"flat", flat_picture(64, 48, 3), -1, 32},
        // One row: three bytes a block for its two pixels.
        {"flat, one row", flat_picture(320, 1, 2), 1, 16},
        {"tie", tie, 0, 32},
    };
    const std::string dir = testfs_mkdtemp();
    int archives_disagree = 0;
    for (const row &r : rows) {
        const bytes plain = d8enc_type16(r.pic);
        const bytes block = d8enc_type32_exact(r.pic);
        ASSERT_EQ(d8enc_type32_lost(r.pic), 0u) << r.what;
        ASSERT_FALSE(block.empty()) << r.what;
        ASSERT_EQ(decode(block), r.pic.pixels) << r.what;
        const int sign = block.size() < plain.size() ? -1 : block.size() > plain.size() ? 1 : 0;
        ASSERT_EQ(sign, r.block_vs_plain) << r.what << ": " << block.size() << " against " << plain.size();
        const bytes &want = r.type == 32 ? block : plain;
        const bytes &other = r.type == 32 ? plain : block;
        archives_disagree += arjw_archive(other, 4).size() < arjw_archive(want, 4).size();
        testfs_write(dir + "/in.bmp", bmpw_write(r.pic, bmpw_options{}));
        ASSERT_EQ(testfs_run(dir, {D8PACK_EXE, "in.bmp", "out.d8"}), 0) << r.what;
        EXPECT_EQ(testfs_read(dir + "/out.d8"), want) << r.what;
        for (int m : {1, 4}) {
            ASSERT_EQ(testfs_run(dir, {D8PACK_EXE, "-a", std::to_string(m), "in.bmp", "out.arj"}), 0) << r.what;
            EXPECT_EQ(testfs_read(dir + "/out.arj"), arjw_archive(want, m)) << r.what << ", method " << m;
        }
    }
    EXPECT_GT(archives_disagree, 0) << "no row whose other type would archive smaller";
    testfs_rmtree(dir);
}

// The whole road through the built programs: widths 1, 2, 127 and 320 by
// heights 1, 3, 4 and 200 of the test picture (flat areas of similar
// colours) and of its flat form (whose block code is mostly the smaller),
// each as an 8-bit BMP (uncompressed and RLE8 in turn), packed
// by d8pack in its default form and in each ARJ method, converted back by
// one d8tobmp run over all of them and by a fresh run for each: every BMP
// written has the input's pixels and palette.
TEST(d8pack_test, bmp_through_d8pack_and_d8tobmp_is_unchanged) {
    const std::string dir = testfs_mkdtemp();
    const std::string fresh = testfs_mkdtemp();
    struct packed {
        std::string out;  // the BMP d8tobmp writes
        d8enc_picture pic;
    };
    std::vector<packed> all;
    int n = 0;
    int block_coded = 0;
    for (uint16_t w : {1, 2, 127, 320}) {
        for (uint16_t h : {1, 3, 4, 200}) {
            for (bool flat : {false, true}) {
                const d8enc_picture pic = flat ? flat_picture(w, h, n) : d8enc_test_picture(w, h, n);
                bmpw_options o;
                o.compression = n % 2 == 0 ? BMPW_RGB : BMPW_RLE8;
                char name[32];
                std::snprintf(name, sizeof name, "%c%ux%u", flat ? 'F' : 'P', static_cast<unsigned>(w),
                              static_cast<unsigned>(h));
                const std::string stem = name;
                testfs_write(dir + "/" + stem + ".bmp", bmpw_write(pic, o));
                n++;
                std::vector<std::vector<std::string>> forms = {{stem + ".bmp", stem + "_D.d8"}};
                for (int m = 0; m <= 4; m++) {
                    forms.push_back({"-a", std::to_string(m), stem + ".bmp", stem + "_A" + std::to_string(m) + ".arj"});
                }
                for (const auto &args : forms) {
                    std::vector<std::string> argv = {D8PACK_EXE};
                    argv.insert(argv.end(), args.begin(), args.end());
                    std::string out;
                    ASSERT_EQ(testfs_run(dir, argv, testfs_merged(), &out), 0) << out;
                    EXPECT_EQ(out, "") << stem;
                    const std::string made = args.back();
                    all.push_back({dir + "/" + made.substr(0, made.rfind('.')) + ".bmp", pic});
                }
                // The default form alone, in a directory of its own.
                testfs_write(fresh + "/" + stem + ".d8", testfs_read(dir + "/" + stem + "_D.d8"));
                all.push_back({fresh + "/" + stem + ".bmp", pic});
                const bytes d8 = testfs_read(dir + "/" + stem + "_D.d8");
                EXPECT_EQ(d8, smaller_exact(pic)) << stem;
                block_coded += d8.size() > 4 && d8[4] == 32;
            }
        }
    }
    EXPECT_GT(block_coded, 0) << "no picture took the block code";
    ASSERT_EQ(testfs_run(dir, {D8TOBMP_EXE, "*.d8"}), 0);
    ASSERT_EQ(testfs_run(dir, {D8TOBMP_EXE, "*.arj"}), 0);
    for (const std::string &name : testfs_list(fresh)) {
        ASSERT_EQ(testfs_run(fresh, {D8TOBMP_EXE, name}), 0) << name;
    }
    for (const packed &p : all) {
        d8enc_picture got;
        std::string why;
        ASSERT_EQ(bmpread_parse(testfs_read(p.out), &got, &why), BMPREAD_OK) << p.out << ": " << why;
        EXPECT_EQ(got.width, p.pic.width) << p.out;
        EXPECT_EQ(got.height, p.pic.height) << p.out;
        EXPECT_EQ(got.pixels, p.pic.pixels) << p.out;
        EXPECT_EQ(got.palette, p.pic.palette) << p.out;
    }
    testfs_rmtree(dir);
    testfs_rmtree(fresh);
}

// BMPs of the kinds other tools write (RLE8 and RLE4, 4 and 1 bits, short
// colour tables, top-down, V5, the OS/2 core header) through every form
// of d8pack and back through d8tobmp: the same pixels, and the input's
// colour table at the start of the converter's 2^n entries, the rest 0.
TEST(d8pack_test, every_bmp_kind_through_every_form) {
    struct kind {
        const char *stem;
        uint32_t header;
        unsigned bits;
        uint32_t compression;
        bool top_down;
        uint32_t colours;
        unsigned indices;  // pixel values used: 0 .. indices - 1 (0: as many as colours)
    };
    const kind kinds[] = {
        {"RLE8V5", BMPW_V5, 8, BMPW_RLE8, false, 0, 0}, {"RLE8TD", BMPW_INFO, 8, BMPW_RLE8, true, 0, 0},
        {"RLE4", BMPW_INFO, 4, BMPW_RLE4, false, 0, 0}, {"FOUR5", BMPW_INFO, 4, BMPW_RGB, true, 5, 0},
        {"ONE", BMPW_V4, 1, BMPW_RGB, false, 0, 0},     {"CORE", BMPW_CORE, 8, BMPW_RGB, false, 0, 0},
        {"P200", BMPW_V5, 8, BMPW_RGB, true, 200, 0},
        // Indices past a short table: the converter's table covers them.
        {"PAST", BMPW_INFO, 4, BMPW_RLE4, false, 5, 12},
    };
    const std::vector<std::vector<std::string>> forms = {{}, {"-t", "16"}, {"-t", "32"}, {"-a", "0"}, {"-a", "1"},
                                                          {"-a", "2"}, {"-a", "3"}, {"-a", "4"}};
    const std::string dir = testfs_mkdtemp();
    int n = 0;
    for (const kind &k : kinds) {
        d8enc_picture pic = d8enc_test_picture(64, 21, n++);
        const unsigned colours = k.colours == 0 ? 1u << k.bits : k.colours;
        const unsigned indices = k.indices == 0 ? colours : k.indices;
        for (uint8_t &px : pic.pixels) px = static_cast<uint8_t>(px % indices);
        bmpw_options o;
        o.header = k.header;
        o.bits = k.bits;
        o.compression = k.compression;
        o.top_down = k.top_down;
        o.colours = k.colours;
        const std::string bmp = std::string(k.stem) + ".bmp";
        testfs_write(dir + "/" + bmp, bmpw_write(pic, o));
        bytes palette(pic.palette.begin(), pic.palette.begin() + 4 * colours);
        if (k.header == BMPW_CORE) {
            for (unsigned i = 0; i < colours; i++) palette[4 * i + 3] = 0;
        }
        unsigned bits = 0;
        while ((1u << bits) < colours || (1u << bits) < indices) bits++;
        palette.resize(4u << bits, 0);
        int f = 0;
        for (const auto &form : forms) {
            const std::string stem = std::string(k.stem) + "_" + std::to_string(f++);
            std::vector<std::string> argv = {D8PACK_EXE};
            argv.insert(argv.end(), form.begin(), form.end());
            argv.push_back(bmp);
            argv.push_back(stem + ".d8");
            std::string out;
            ASSERT_EQ(testfs_run(dir, argv, testfs_merged(), &out), 0) << stem << ": " << out;
            // A fresh run of the converter for this one file.
            ASSERT_EQ(testfs_run(dir, {D8TOBMP_EXE, stem + ".d8"}), 0) << stem;
            d8enc_picture got;
            std::string why;
            ASSERT_EQ(bmpread_parse(testfs_read(dir + "/" + stem + ".bmp"), &got, &why), BMPREAD_OK) << stem << why;
            EXPECT_EQ(got.pixels, pic.pixels) << stem;
            EXPECT_EQ(got.palette, palette) << stem;
        }
    }
    testfs_rmtree(dir);
}

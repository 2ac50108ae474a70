// The fast block decoder and the image loop: the band loop held against
// the reference band decoder, the in-place decode of a loaded file held
// against separate buffers, damaged streams and failed allocations.
#include "d8/d8band.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "platform/heap.h"
#include "tests/support/bandrun.h"
#include "tests/support/d8fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Decodes a type-32 image from its two streams with the grey palette and
// returns its pixels; *status gets the decode's result.
bytes decode(int w, int h, const bytes &code, const bytes &pixels, int *status = nullptr) {
    return d8fix_decode_block(w, h, d8fix_grey_palette(), code, pixels, status);
}

bytes rows(std::initializer_list<bytes> r) { return d8fix_concat(r); }

// The build of the band loop that d8_band_code selects (the test sets it)
// over img's bands, from the mask positions left and up, against the
// reference: pixels, statuses, stream bytes taken, positions, columns.
void expect_build_matches_reference(const d8_image *img, const d8_similar_bits *similar, int left, int up) {
    band_run want = run_bands(img, similar, false, left, up);
    band_run got = run_bands(img, similar, true, left, up);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.statuses, want.statuses);
    EXPECT_EQ(got.codes_used, want.codes_used);
    EXPECT_EQ(got.pixels_used, want.pixels_used);
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.up, want.up);
    EXPECT_EQ(got.columns, want.columns);
}

// The builds of the band loop, each held against the reference by the
// tests of d8band_build_test; a build the processor cannot run is
// skipped, and says so.
struct band_build {
    int code;
    const char *name;
    const char *needs;  // what the processor must have
};
const band_build BAND_BUILDS[] = {
    {D8_BAND_CODE_PLAIN, "plain", "nothing"},
    {D8_BAND_CODE_AVX2, "avx2", "AVX2"},
    {D8_BAND_CODE_AVX512, "avx512", "AVX-512 F, BW, VL, VBMI or BITALG"},
};

void PrintTo(const band_build &b, std::ostream *os) { *os << b.name; }

class d8band_build_test : public ::testing::TestWithParam<band_build> {
protected:
    void SetUp() override {
        if (!d8_band_code_available(GetParam().code)) GTEST_SKIP() << "the processor lacks " << GetParam().needs;
        d8_band_code = GetParam().code;
    }
    void TearDown() override { d8_band_code = D8_BAND_CODE_AUTO; }
};

INSTANTIATE_TEST_SUITE_P(builds, d8band_build_test, ::testing::ValuesIn(BAND_BUILDS),
                         [](const ::testing::TestParamInfo<band_build> &p) { return std::string(p.param.name); });

TEST(d8band_test, failures_release_the_record) {
    struct {
        const char *what;
        int w, h;
        bytes code, pixels;
        int status;
    } cases[] = {
        {"zero width", 0, 4, {0x85, 0x93}, {0xF0}, D8_ERR_MEMORY},
        {"zero height", 2, 0, {0x85, 0x93}, {0xF0}, D8_ERR_MEMORY},
        {"code stream ends before a band", 2, 8, {0x85, 0x93}, {0xF0, 0xF0}, D8_ERR_FORMAT},
        {"second colour byte missing", 2, 4, {0x85}, {0xF0}, D8_ERR_FORMAT},
        {"pattern byte missing", 2, 4, {0x85, 0x93}, {}, D8_ERR_FORMAT},
        {"raw block short of a byte", 2, 4, {0x00}, {1, 2, 3, 4, 5, 6, 7}, D8_ERR_FORMAT},
        {"run past the band short of bytes", 2, 4, {0x01}, bytes(15, 1), D8_ERR_FORMAT},
    };
    for (const auto &c : cases) {
        long before = heap_live_blocks();
        d8_image img;
        d8fix_block_image(&img, c.w, c.h, d8fix_grey_palette(), c.code, c.pixels);
        EXPECT_EQ(d8fix_decompress(&img), c.status) << c.what;
        EXPECT_EQ(img.image, nullptr) << c.what;
        EXPECT_EQ(img.code_stream, nullptr) << c.what;
        EXPECT_EQ(img.pixel_stream, nullptr) << c.what;
        EXPECT_EQ(heap_live_blocks(), before) << c.what;
    }
}

// Codes of n blocks of colour c: flat ones, or two-colour ones that blend
// with nothing.
bytes flat_blocks(int n, uint8_t c) {
    bytes out;
    for (int i = 0; i < n; i++) out.insert(out.end(), {static_cast<uint8_t>(0x80 | c), c});
    return out;
}
bytes plain_blocks(int n, uint8_t c) {
    bytes out;
    for (int i = 0; i < n; i++) out.insert(out.end(), {static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(c + 1)});
    return out;
}

TEST(d8band_test, short_streams_advance_the_mask_positions) {
    // A file whose stream runs out makes the blends of the blocks decoded
    // before it, and the mask positions run on from there: the next file of
    // the run decodes as it does after a sound file with as many blends.
    // The first rows are streams too short for their image by far; the
    // last one is short only late.  The walk of the codes finds each short
    // before an image buffer is taken.
    struct file {
        int w, h;
        bytes code, pixels;
    };
    struct {
        const char *what;
        file cut, sound;
        int left_blends, up_blends;
    } cases[] = {
        {"pixel stream: 16 bytes for 24 blocks",  // bands of 8 flat blocks: 7 left blends each, 8 up in band 1
         {16, 12, flat_blocks(24, 5), bytes(16, 0)},
         {16, 12, rows({flat_blocks(16, 5), plain_blocks(8, 5)}), bytes(24, 0)},
         14, 8},
        {"code stream: 7 bytes for 1024 blocks",  // one flat block per band, the fourth's colour byte missing
         {2, 4096, rows({flat_blocks(3, 5), {0x85}}), bytes(1024, 0)},
         {2, 12, flat_blocks(3, 5), bytes(3, 0)},
         0, 2},
        {"pixel stream: a raw run short in the last band",
         {16, 12, rows({flat_blocks(19, 5), {0x04}}), bytes(19 + 39, 0)},
         {16, 12, rows({flat_blocks(19, 5), {0x04}}), bytes(19 + 40, 0)},
         14 + 2, 8 + 3},
    };
    // The probe blends left and up: flat 10 and 12 in band 0, 12 and 10 below.
    const file probe = {4, 8, rows({flat_blocks(1, 10), flat_blocks(2, 12), flat_blocks(1, 10)}),
                        bytes(4, 0)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct outcome {
            int status, left, up;
            bytes probe;
        } got, want;
        for (int sound = 0; sound < 2; sound++) {
            outcome &o = sound ? want : got;
            const file &f = sound ? c.sound : c.cut;
            d8_set_blend_positions(3, 5);
            long before = heap_live_blocks();
            o.status = 0;
            decode(f.w, f.h, f.code, f.pixels, &o.status);
            EXPECT_EQ(heap_live_blocks(), before);  // the record released
            d8_blend_positions(&o.left, &o.up);
            o.probe = decode(probe.w, probe.h, probe.code, probe.pixels);
        }
        EXPECT_EQ(got.status, D8_ERR_FORMAT);
        EXPECT_EQ(want.status, D8_OK);
        EXPECT_EQ(got.left, (3 + c.left_blends) % D8_BLEND_LEFT_COUNT);
        EXPECT_EQ(got.up, (5 + c.up_blends) % D8_BLEND_UP_COUNT);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.up, want.up);
        EXPECT_EQ(got.probe, want.probe);
    }
    // Random streams too short to fill their image, against the reference
    // band decoder run over the same streams until they run short: the same
    // mask positions after the file.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; trial++) {
        SCOPED_TRACE(trial);
        int w = 2 + static_cast<int>(rng() % 60), h = 1 + static_cast<int>(rng() % 40);
        size_t blocks = static_cast<size_t>(w / 2) * static_cast<size_t>((h + 3) / 4);
        bytes code, pix;
        while (code.size() < 3 * blocks) {
            if (rng() % 8 == 0) {
                code.push_back(static_cast<uint8_t>(rng() % 4));
            } else {
                uint8_t c0 = static_cast<uint8_t>(0x80 | (10 + rng() % 8));
                code.push_back(c0);
                code.push_back(rng() % 4 ? c0 : static_cast<uint8_t>(0x80 | (rng() % 128)));
            }
        }
        pix.resize(rng() % blocks);  // fewer pixel bytes than blocks
        for (uint8_t &b : pix) b = static_cast<uint8_t>(rng());
        d8_image img;
        d8fix_block_image(&img, w, h, d8fix_grey_palette(), code, pix);
        int start_left = static_cast<int>(rng() % 11), start_up = static_cast<int>(rng() % 7);
        d8_set_blend_positions(start_left, start_up);
        std::vector<d8_column> columns(static_cast<size_t>(w / 2), d8_column{0, 0});
        bytes out(static_cast<size_t>(w * h));
        d8_cursor cur{img.code_stream, img.code_stream + code.size(), img.pixel_stream, img.pixel_stream + pix.size()};
        int status = D8_OK;
        for (int row = 0; row < h && status == D8_OK; row += 4) {
            status = d8_unblock_row2(&img, columns.data(), &cur, out.data() + row * w, h - row < 4 ? h - row : 4);
        }
        EXPECT_EQ(status, D8_ERR_FORMAT);
        int want_left, want_up, left, up;
        d8_blend_positions(&want_left, &want_up);
        d8_set_blend_positions(start_left, start_up);
        unsigned long requests = heap_requests();
        EXPECT_EQ(d8fix_decompress(&img), D8_ERR_FORMAT);
        EXPECT_EQ(heap_requests() - requests, 2u);  // the code stream and the band decoder: no picture for it
        d8_blend_positions(&left, &up);
        EXPECT_EQ(left, want_left);
        EXPECT_EQ(up, want_up);
    }
    // The probe's pixels do depend on the positions.
    d8_set_blend_positions(3, 5);
    bytes a = decode(probe.w, probe.h, probe.code, probe.pixels);
    d8_set_blend_positions(4, 6);
    EXPECT_NE(decode(probe.w, probe.h, probe.code, probe.pixels), a);
}

TEST(d8band_test, allocation_failures) {
    for (long n = 1; n <= 3; n++) {  // the code stream, the band decoder, the picture
        d8_image img;
        d8fix_block_image(&img, 4, 4, d8fix_grey_palette(), {0x85, 0x93, 0x85, 0x93}, {0xF0, 0xF0});
        long before = heap_live_blocks();
        std::vector<uint8_t> file = d8fix_file_of(&img);
        d8_free(&img);
        d8_image out;
        std::memset(&out, 0, sizeof out);
        int decoded = D8_OK;
        heap_fail_nth(n);
        int status = d8_read_memory(&out, file.data(), file.size(), nullptr, nullptr, &decoded);
        heap_fail_nth(0);
        EXPECT_EQ(status == D8_OK ? decoded : status, D8_ERR_MEMORY) << n;
        EXPECT_EQ(out.image, nullptr);
        EXPECT_EQ(out.code_stream, nullptr);
        EXPECT_EQ(heap_live_blocks(), before - 2);
    }
}

TEST_P(d8band_build_test, band_loop_matches_the_reference) {
    // d8_unblock_band with the image's similarity table against
    // d8_unblock_row2 on the same random streams: flat blocks of nearby
    // colours (blends), raw runs that pass the right edge, odd widths, short
    // last bands and streams that end early.  Same pixels, statuses,
    // cursors, mask positions and column flags.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 60; trial++) {
        SCOPED_TRACE(trial);
        bytes pal(1024);
        for (size_t i = 0; i < pal.size(); i++) pal[i] = static_cast<uint8_t>(100 + rng() % 48);
        // Odd trials: bands of up to 350 blocks and runs of up to 128, so
        // that runs and stretches of two-colour blocks cross every group
        // and stage boundary of the band loop.
        bool wide = trial % 2 == 1;
        int w = 1 + static_cast<int>(rng() % (wide ? 700 : 40));
        int h = 1 + static_cast<int>(rng() % 13);
        bytes code, pix;
        for (int i = 0; i < (wide ? 1500 : 200); i++) {
            if (rng() % 3 == 0) {
                code.push_back(static_cast<uint8_t>(rng() % (wide ? 128 : 6)));
                for (int k = 0; k < 8 * (code.back() + 1); k++) pix.push_back(static_cast<uint8_t>(rng()));
            } else {
                uint8_t c0 = static_cast<uint8_t>(0x80 | (rng() % 128));
                code.push_back(c0);
                code.push_back(rng() % 2 ? c0 : static_cast<uint8_t>(0x80 | (rng() % 128)));
                pix.push_back(static_cast<uint8_t>(rng()));
            }
        }
        if (trial % 4 == 3) code.resize(code.size() / 8);  // ends early
        d8_image img;
        d8fix_block_image(&img, w, h, pal, code, pix);
        d8_similar_bits similar;
        d8_similar_table(&img, &similar);
        for (int a = 0; a < D8_BLOCK_COLOURS; a++) {
            for (int b = 0; b < D8_BLOCK_COLOURS; b++) {
                ASSERT_EQ((similar.bits[a * 16 + b / 8] >> (b % 8)) & 1, d8_similar(&img, a, b)) << a << " " << b;
            }
        }
        expect_build_matches_reference(&img, &similar, trial, 2 * trial);
        d8_free(&img);
    }
}

TEST_P(d8band_build_test, long_stretches_match_the_reference) {
    // Stretches of two-colour blocks long enough for the loop's groups of
    // eight and of 32: runs of flat blocks whose colours drift by small steps (so
    // that most neighbours blend, left, up or both), runs of edge blocks,
    // and flat blocks of colours far apart, in a palette of a ramp with
    // some jumps.  Each row: a seed, the width, the height, the share of
    // flat blocks in percent, the largest colour step, the share of raw
    // runs in percent, and whether a flat block's colour is that of its
    // place instead (one step more every three columns and every band, so
    // that each blends left and up with colours that differ from its own).
    struct stretch_case {
        unsigned seed;
        int w, h;
        unsigned flat, step, raw;
        bool by_place;
    };
    const stretch_case cases[] = {
        {1, 64, 16, 100, 0, 0, false},     // one colour: every block blends left and up
        {2, 130, 12, 100, 1, 0, false},    // a slow ramp
        {3, 300, 9, 100, 3, 0, false},     // steps past the limit now and then
        {4, 258, 8, 50, 2, 5, false},      // flat and edge blocks mixed, a few runs
        {5, 34, 7, 90, 1, 10, false},      // short last band, runs between stretches
        {6, 1000, 6, 70, 127, 3, false},   // colours far apart
        {7, 18, 20, 100, 0, 30, false},    // narrow bands, many runs
        {8, 513, 5, 95, 2, 1, false},      // odd width
        {9, 400, 3, 100, 1, 0, false},     // a band of three rows only
        {10, 64, 60, 100, 0, 0, true},  // every block blends both ways
        {11, 226, 40, 100, 0, 2, true},
        {12, 98, 33, 80, 0, 4, true},
        {13, 65, 9, 100, 1, 0, false},   // bands of 32 blocks, an odd width, a short last band
        {14, 2000, 6, 60, 2, 0, false},  // long bands of flat and edge blocks mixed
    };
    for (const stretch_case &t : cases) {
        SCOPED_TRACE(t.seed);
        std::mt19937 rng(t.seed);
        bytes pal(1024);
        for (int i = 0; i < 256; i++) {
            int v = (i * 7) % 256 + (i % 13 == 0 ? 90 : 0);
            for (int c = 0; c < 3; c++) pal[4 * i + c] = static_cast<uint8_t>(v > 255 ? v - 255 : v);
        }
        bytes code, pix;
        int colour = static_cast<int>(rng() % 128);
        size_t blocks = static_cast<size_t>(t.w / 2) * static_cast<size_t>((t.h + 3) / 4);
        for (size_t b = 0; b < blocks;) {
            if (rng() % 100 < t.raw) {
                code.push_back(static_cast<uint8_t>(rng() % 20));
                for (int k = 0; k < 8 * (code.back() + 1); k++) pix.push_back(static_cast<uint8_t>(rng()));
                b += code.back() + 1u;
                continue;
            }
            size_t len = 1 + rng() % 40;
            bool flat = rng() % 100 < t.flat;
            for (size_t j = 0; j < len; j++, b++) {
                if (t.step > 0) colour = (colour + static_cast<int>(rng() % (2 * t.step + 1)) - static_cast<int>(t.step) + 128) % 128;
                if (t.by_place) {
                    size_t per_band = static_cast<size_t>(t.w / 2);
                    colour = static_cast<int>((b % per_band / 3 + b / per_band) % 128);
                }
                uint8_t c0 = static_cast<uint8_t>(0x80 | colour);
                code.push_back(c0);
                code.push_back(flat ? static_cast<uint8_t>(colour | (rng() % 2 ? 0x80 : 0))
                                    : static_cast<uint8_t>(0x80 | ((colour + 1 + rng() % 127) % 128)));
                pix.push_back(static_cast<uint8_t>(rng()));
            }
        }
        d8_image img;
        d8fix_block_image(&img, t.w, t.h, pal, code, pix);
        d8_similar_bits similar;
        d8_similar_table(&img, &similar);
        for (int start = 0; start < 3; start++) {
            expect_build_matches_reference(&img, &similar, 4 * start, 3 * start);
        }
        d8_free(&img);
    }
}

TEST_P(d8band_build_test, short_stretches_and_runs_match_the_reference) {
    // The short stretches and runs of a photograph: a stretch's last
    // two-colour blocks as a group of eight under a lane mask, a run's last
    // raw blocks as whole groups of eight, each storing rows past its
    // blocks for the blocks after it to store again, in bands that cannot
    // run short; the other bands block by block.  Each row: the width,
    // the height, a pattern of items repeated over the streams (t: N
    // two-colour blocks of colours too far apart to blend, f: N flat ones
    // of colour C, which blend with their neighbours of colours within 20,
    // r: a run of N raw blocks, which crosses the band's edge where the
    // band has fewer blocks left), and where the streams end: the share
    // of their bytes kept in per mille of what the pattern fills three
    // times the picture with (1000: all, so the bands before the last have
    // the margins; near 300: a late band runs short).
    struct item {
        char kind;
        int n;
        uint8_t colour;
    };
    struct short_case {
        const char *what;
        int w, h;
        std::vector<item> pattern;
        int codes_kept, pixels_kept;
    };
    const short_case cases[] = {
        {"a stretch's last blocks cut by a run", 80, 64, {{'t', 11, 9}, {'r', 3, 0}, {'t', 5, 30}, {'r', 2, 0}}, 1000, 1000},
        {"a masked group on the band's last eight blocks", 32, 64, {{'t', 10, 9}, {'r', 6, 0}}, 1000, 1000},
        {"runs across the band's edge after short stretches", 40, 64,
         {{'t', 5, 9}, {'r', 30, 0}, {'t', 3, 50}, {'r', 7, 0}}, 1000, 1000},
        {"a run's last blocks as a group of eight, then short stretches", 100, 48,
         {{'r', 11, 0}, {'t', 2, 9}, {'r', 19, 0}, {'t', 6, 70}, {'r', 9, 0}, {'t', 1, 40}}, 1000, 1000},
        {"flat blocks that blend left and up inside masked groups", 64, 64,
         {{'f', 3, 5}, {'r', 2, 0}, {'f', 5, 6}, {'t', 1, 9}, {'f', 2, 7}, {'r', 1, 0}, {'f', 9, 8}, {'r', 4, 0}},
         1000, 1000},
        {"odd width, a last band of three rows", 61, 63, {{'t', 7, 9}, {'r', 3, 0}, {'f', 2, 100}, {'r', 5, 0}}, 1000, 1000},
        {"the pixel stream ends inside a short stretch", 48, 64, {{'t', 6, 9}, {'r', 3, 0}, {'t', 4, 33}, {'r', 2, 0}}, 1000,
         300},
        {"the code stream ends inside a short stretch", 48, 64, {{'t', 6, 9}, {'r', 3, 0}, {'f', 4, 33}, {'r', 2, 0}}, 301,
         1000},
        {"the pixel stream ends inside a run after short stretches", 56, 64,
         {{'t', 3, 9}, {'r', 20, 0}, {'t', 2, 60}, {'r', 5, 0}}, 1000, 310},
    };
    for (const short_case &t : cases) {
        SCOPED_TRACE(t.what);
        std::mt19937 rng(static_cast<unsigned>(t.w * 1000 + t.h));
        bytes code, pix;
        const size_t blocks = static_cast<size_t>(t.w / 2) * static_cast<size_t>((t.h + 3) / 4);
        for (size_t b = 0; b < 3 * blocks;) {
            for (const item &it : t.pattern) {
                if (it.kind == 'r') {
                    code.push_back(static_cast<uint8_t>(it.n - 1));
                    for (int k = 0; k < 8 * it.n; k++) pix.push_back(static_cast<uint8_t>(rng()));
                } else {
                    for (int k = 0; k < it.n; k++) {
                        code.push_back(static_cast<uint8_t>(0x80 | it.colour));
                        code.push_back(it.kind == 'f' ? it.colour : static_cast<uint8_t>((it.colour + 40) % 128));
                        pix.push_back(static_cast<uint8_t>(rng()));
                    }
                }
                b += static_cast<size_t>(it.n);
            }
        }
        code.resize(code.size() * static_cast<size_t>(t.codes_kept) / 1000);
        pix.resize(pix.size() * static_cast<size_t>(t.pixels_kept) / 1000);
        d8_image img;
        d8fix_block_image(&img, t.w, t.h, d8fix_grey_palette(), code, pix);
        d8_similar_bits similar;
        d8_similar_table(&img, &similar);
        // A row whose streams end early has a band that runs short.
        const band_run ref = run_bands(&img, &similar, false, 0, 0);
        const bool short_band = std::find(ref.statuses.begin(), ref.statuses.end(), D8_ERR_FORMAT) != ref.statuses.end();
        EXPECT_EQ(short_band, t.codes_kept < 1000 || t.pixels_kept < 1000);
        for (int start = 0; start < 3; start++) expect_build_matches_reference(&img, &similar, 5 * start, 2 * start);
        d8_free(&img);
    }
}

TEST(d8band_test, a_build_the_processor_lacks_is_never_run) {
    EXPECT_EQ(d8_band_code_available(D8_BAND_CODE_AUTO), 1);
    EXPECT_EQ(d8_band_code_available(D8_BAND_CODE_PLAIN), 1);
    for (int code : {-1, 4, 99}) EXPECT_EQ(d8_band_code_available(code), 0) << code;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    EXPECT_EQ(d8_band_code_available(D8_BAND_CODE_AVX2), __builtin_cpu_supports("avx2") ? 1 : 0);
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                        __builtin_cpu_supports("avx512bitalg");
    EXPECT_EQ(d8_band_code_available(D8_BAND_CODE_AVX512), avx512 ? 1 : 0);
#endif
    // A build the processor cannot run, or a code of none, selected: what
    // runs instead decodes as the reference does (a build that did run
    // would stop the program at its first instruction the processor
    // lacks).  Stretches long enough for every kind of group, flat blocks
    // that blend, raw runs, and a short last band.
    const int w = 160, h = 11;
    bytes code, pix;
    for (int band = 0; band < 3; band++) {
        code = rows({code, flat_blocks(40, 12), plain_blocks(20, 30), {0x0C}, flat_blocks(7, 13)});
        pix.resize(pix.size() + 67, 0x5A);
        pix.resize(pix.size() + 13 * D8_RAW_BLOCK_BYTES, 0x33);
    }
    d8_image img;
    d8fix_block_image(&img, w, h, d8fix_grey_palette(), code, pix);
    d8_similar_bits similar;
    d8_similar_table(&img, &similar);
    int tried = 0;
    for (int build : {D8_BAND_CODE_AVX2, D8_BAND_CODE_AVX512, 99}) {
        if (d8_band_code_available(build)) continue;
        SCOPED_TRACE(build);
        tried++;
        d8_band_code = build;
        expect_build_matches_reference(&img, &similar, 1, 2);
        d8_band_code = D8_BAND_CODE_AUTO;
    }
    EXPECT_GE(tried, 1);  // the code of none at least
    d8_free(&img);
}

// The bytes of a type-32 file with these streams and palette.
bytes type32_file(int w, int h, const bytes &pal, const bytes &code, const bytes &pixels) {
    d8_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    std::memcpy(hdr.magic, "GdbG", 4);
    hdr.type = D8_TYPE_BLOCK;
    hdr.width = static_cast<uint16_t>(w);
    hdr.height = static_cast<uint16_t>(h);
    hdr.palette_bits = 8;
    hdr.palette_size = static_cast<uint16_t>(pal.size());
    hdr.code_size = static_cast<uint16_t>(code.size());
    hdr.pixel_size = static_cast<uint32_t>(pixels.size());
    bytes file(reinterpret_cast<const uint8_t *>(&hdr), reinterpret_cast<const uint8_t *>(&hdr) + sizeof hdr);
    for (const bytes *part : {&pal, &code, &pixels}) file.insert(file.end(), part->begin(), part->end());
    return file;
}

TEST(d8band_test, a_file_read_in_pieces_matches_its_bytes_in_memory) {
    // A type-32 file read by the loader in blocks of 8 KiB, its bands
    // decoded as their bytes arrive, against the same streams decoded from
    // memory in pushes of 64 KiB.  Bands of two-colour blocks before raw
    // ones, raw bands, mixed bands, runs past the right edge, odd widths
    // and short last bands, streams that end early and streams with bytes
    // to spare: the same pixels, statuses and mask positions.
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 150; trial++) {
        SCOPED_TRACE(trial);
        bytes pal(1024);
        for (size_t i = 0; i < pal.size(); i++) pal[i] = static_cast<uint8_t>(100 + rng() % 48);
        int w = 2 * (1 + static_cast<int>(rng() % (trial % 3 == 0 ? 1200 : 40))) - (trial % 5 == 4 ? 1 : 0);
        int h = 1 + static_cast<int>(rng() % 30);
        bytes code, pix;
        for (int row = 0; row < h; row += 4) {
            int kind = trial % 2 == 0 ? (4 * row < 2 * h ? 0 : 1) : static_cast<int>(rng() % 3);
            for (int left = w / 2; left > 0;) {
                bool raw = kind == 1 || (kind == 2 && rng() % 3 == 0);
                if (raw) {
                    int k = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 128 : 6));
                    if (rng() % 6 != 0 && k > left) k = left;  // now and then past the edge
                    code.push_back(static_cast<uint8_t>(k - 1));
                    for (int i = 0; i < 8 * k; i++) pix.push_back(static_cast<uint8_t>(rng()));
                    left -= k;
                } else {
                    uint8_t c0 = static_cast<uint8_t>(0x80 | (rng() % 128));
                    code.push_back(c0);
                    code.push_back(rng() % 2 ? c0 : static_cast<uint8_t>(0x80 | (rng() % 128)));
                    pix.push_back(static_cast<uint8_t>(rng()));
                    left--;
                }
            }
        }
        if (trial % 7 == 6) pix.resize(pix.size() - pix.size() / 5);  // the pixel stream ends early
        if (trial % 11 == 10) code.resize(code.size() - code.size() / 7);  // the code stream ends early
        if (trial % 13 == 12) pix.resize(pix.size() + 100, 9);             // bytes to spare
        if (code.size() > 65535) code.resize(65535);
        struct result {
            int read, status, left, up;
            bytes pixels;
        } want, got;
        for (int loaded = 0; loaded < 2; loaded++) {
            result &r = loaded ? got : want;
            d8_set_blend_positions(trial % 11, trial % 7);
            d8_image img;
            long before = heap_live_blocks();
            if (loaded) {
                r.read = d8fix_read(&img, type32_file(w, h, pal, code, pix));
                r.status = r.read == D8_OK ? d8_decompress(&img) : r.read;
            } else {
                d8fix_block_image(&img, w, h, pal, code, pix);
                r.read = D8_OK;
                r.status = d8fix_decompress(&img);
            }
            EXPECT_EQ(img.pixel_stream, nullptr);
            EXPECT_EQ(img.code_stream, nullptr);
            r.pixels = d8fix_pixels(&img);
            d8_free(&img);
            EXPECT_EQ(heap_live_blocks(), before);
            d8_blend_positions(&r.left, &r.up);
        }
        EXPECT_EQ(got.read, D8_OK);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.pixels, want.pixels);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.up, want.up);
        if (w % 2 != 0 && want.status == D8_OK) {
            for (int y = 0; y < h; y++) EXPECT_EQ(got.pixels[static_cast<size_t>(y) * w + w - 1], 0);  // never coded
        }
    }
}

}  // namespace

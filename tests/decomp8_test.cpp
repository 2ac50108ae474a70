// The D8 loader: header check, the pass structure under any division of
// the bytes, every failure road, and the type-16 decode.
#include "d8/decomp8.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "arj/arjhdr.h"
#include "arj/arjstatus.h"
#include "arj/sink.h"
#include "arj/window.h"
#include "d8/d8row.h"
#include "io/farread.h"
#include "platform/heap.h"
#include "tests/support/d8fixture.h"
#include "tests/support/faultstream.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes small_palette(void) {
    bytes p(64);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 3);
    return p;
}

// A valid type-16 file of 5 x 3 pixels with a code stream of 3 bytes.
d8enc_fields type16_fields(void) {
    d8enc_fields f;
    f.type = 16;
    f.width = 5;
    f.height = 3;
    f.palette = small_palette();
    f.code = {0xC1, 0xC2, 0xC3};
    for (int i = 0; i < 15; i++) f.pixels.push_back(static_cast<uint8_t>(i + 1));
    return f;
}

struct load_result {
    int status;   // the load's
    int verdict;  // the decode's, after a load that succeeded
    d8_header hdr;
    bytes palette, code, pixels;  // code: the code stream the decode began with
    bool holds_nothing;
};

// A sink that records what the load gives it: the code stream the decode
// begins with, and the rows, put in place when the road asks for room.
struct recorder {
    bytes code, rows;
    bool began;
    size_t placing;  // where the last place put its room in rows
};
int rec_begin(void *user, const d8_image *img) {
    recorder *r = static_cast<recorder *>(user);
    r->began = true;
    if (img->code_stream != nullptr) r->code.assign(img->code_stream, img->code_stream + img->hdr.code_size);
    return 0;
}
uint8_t *rec_place(void *user, uint32_t count) {
    recorder *r = static_cast<recorder *>(user);
    r->placing = r->rows.size();
    r->rows.resize(r->rows.size() + count);
    return r->rows.data() + r->placing;
}
int rec_placed(void *user, uint32_t count) {
    recorder *r = static_cast<recorder *>(user);
    r->rows.resize(r->placing + count);
    return 0;
}
int rec_rows(void *user, const uint8_t *data, uint32_t count) {
    recorder *r = static_cast<recorder *>(user);
    r->rows.insert(r->rows.end(), data, data + count);
    return 0;
}
const d8_row_hooks RECORDER = {rec_begin, rec_place, rec_placed, rec_rows};

// Pushes bytes in chunks of the given sizes (cycled), as a road does; with
// direct, a chunk that d8_push_target takes is written there and settled
// with d8_pushed_in_place, as the plain road reads into the streams.  With
// limited, the load is told that the whole file will come (as the plain
// road tells it a file's size).  The rows go to a recording sink, whose
// code and rows the result holds; with whole, the load has no hooks and
// decodes the picture into the record (pixels then its image).  held,
// when given, gets the most heap bytes the load held at once.
load_result push_load(const bytes &file, const std::vector<size_t> &chunks, bool direct = false,
                      bool limited = false, long long *held = nullptr, bool whole = false) {
    d8_image img;
    std::memset(&img, 0, sizeof img);
    recorder rec{};
    size_t live_before = heap_live_bytes();
    d8_load_start(&img, whole ? nullptr : &RECORDER, whole ? nullptr : &rec);
    if (limited) {
        d8_load_limit(file.size());  // as a road tells it a file's size
        d8_load_backed(file.size());
    }
    if (held != nullptr) *held = 0;
    size_t pos = 0;
    for (size_t i = 0; pos < file.size(); i++) {
        size_t n = std::min(chunks[i % chunks.size()], file.size() - pos);
        uint8_t *to = direct ? d8_push_target(static_cast<uint16_t>(n)) : nullptr;
        if (to != nullptr) {
            std::memcpy(to, file.data() + pos, n);
            d8_pushed_in_place(static_cast<uint16_t>(n));
        } else {
            d8_push(file.data() + pos, static_cast<uint16_t>(n));
        }
        pos += n;
        long long now = static_cast<long long>(heap_live_bytes() - live_before);
        if (held != nullptr && now > *held) *held = now;
    }
    load_result r;
    r.status = d8_load_finish();
    r.verdict = d8_load_verdict();
    r.hdr = img.hdr;
    r.palette.assign(img.palette, img.palette + img.hdr.palette_size % 1025);
    r.code = rec.code;
    r.pixels = rec.rows;
    if (whole && r.status == D8_OK) {
        EXPECT_EQ(d8_decompress(&img), r.verdict);
        r.pixels = d8fix_pixels(&img);
    }
    r.holds_nothing = img.code_stream == nullptr && img.image == nullptr;
    d8_free(&img);
    return r;
}

TEST(decomp8_test, any_division_gives_the_same_record) {
    d8enc_fields trailing = type16_fields();
    trailing.trailing = {0};
    d8enc_fields empty_tail = type16_fields();
    empty_tail.code.clear();
    empty_tail.pixels.clear();
    empty_tail.width = 0;
    d8enc_fields bad_magic = type16_fields();
    bad_magic.magic[3] = 'g';
    d8enc_fields big = type16_fields();
    big.width = 320;
    big.height = 240;
    big.pixels.assign(320 * 240, 7);
    // Type 32: the pixel stream goes to the band decoder as it arrives.
    bytes block = d8enc_type32(d8enc_test_picture(320, 240, 1));
    bytes block_trailing = block;
    block_trailing.push_back(0);
    const bytes files[] = {d8enc_build(type16_fields()), d8enc_build(trailing), d8enc_build(empty_tail),
                           d8enc_build(bad_magic), d8enc_build(big), block, block_trailing};
    std::mt19937 rng(42);
    for (const bytes &file : files) {
        load_result whole = push_load(file, {8192});
        std::vector<std::vector<size_t>> divisions = {{1}, {2, 3}, {23, 1, 1}, {65535}};
        for (int k = 0; k < 5; k++) {
            std::vector<size_t> d;
            for (int j = 0; j < 20; j++) d.push_back(1 + rng() % 40);
            divisions.push_back(d);
        }
        for (const auto &d : divisions) {
            for (bool direct : {false, true}) {
                load_result r = push_load(file, d, direct);
                EXPECT_EQ(r.status, whole.status);
                EXPECT_EQ(r.verdict, whole.verdict);
                EXPECT_EQ(0, std::memcmp(&r.hdr, &whole.hdr, sizeof r.hdr));
                EXPECT_EQ(r.palette, whole.palette);
                EXPECT_EQ(r.code, whole.code);
                EXPECT_EQ(r.pixels, whole.pixels);
                EXPECT_EQ(r.holds_nothing, whole.holds_nothing);
            }
        }
    }
    load_result ok = push_load(files[0], {1});
    EXPECT_EQ(ok.status, D8_OK);
    EXPECT_EQ(ok.verdict, D8_OK);
    EXPECT_EQ(ok.code, (bytes{0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(ok.pixels.size(), 15u);
    EXPECT_EQ(push_load(files[2], {1}).status, D8_OK);  // empty trailing pieces: complete
    EXPECT_EQ(push_load(files[4], {8192}).pixels.size(), 320u * 240u);
    EXPECT_EQ(push_load(files[4], {8192}, false, false, nullptr, true).pixels, push_load(files[4], {8192}).pixels);
}

TEST(decomp8_test, the_pixel_stream_is_never_held) {
    // The pixel stream goes to the decode as it arrives: a load whose rows
    // leave through a sink holds the code stream and the band decoder,
    // never the pixel stream, however large, and gives the same record,
    // rows and status under any division, told the file's size or not, as
    // the whole picture decoded into the record.
    bytes t16 = d8enc_type16(d8enc_test_picture(4096, 2048, 1));  // 8 MiB of pixel bytes
    bytes t32 = d8enc_type32(d8enc_test_picture(640, 400, 2));
    bytes t32_big = d8enc_type32(d8enc_test_picture(4096, 2048, 3));
    bytes t32_odd = d8enc_type32(d8enc_test_picture(641, 400, 2));  // odd width
    bytes t16_short(t16.begin(), t16.end() - 1);
    bytes t32_trailing = t32;
    t32_trailing.push_back(0);
    for (const bytes *file : {&t16, &t32, &t32_big, &t32_odd, &t16_short, &t32_trailing}) {
        d8_set_blend_positions(0, 0);
        load_result whole = push_load(*file, {8192}, true, true, nullptr, true);
        const size_t code_size = whole.hdr.code_size;
        for (const auto &chunks : std::vector<std::vector<size_t>>{{2048}, {1, 65535}, {65535}, {700, 13}}) {
            for (bool direct : {false, true}) {
                d8_set_blend_positions(0, 0);
                long long held = 0;
                load_result r = push_load(*file, chunks, direct, false, &held);
                EXPECT_EQ(r.status, whole.status);
                EXPECT_EQ(r.verdict, whole.verdict);
                EXPECT_EQ(0, std::memcmp(&r.hdr, &whole.hdr, sizeof r.hdr));
                if (whole.status == D8_OK && whole.verdict == D8_OK) {
                    EXPECT_TRUE(r.pixels == whole.pixels);
                }
                // The code stream, the band decoder's rows and staged
                // bytes: a few rows of the width, never the stream.
                EXPECT_LE(static_cast<size_t>(held), code_size + 64 * size_t{whole.hdr.width} + 64 * 1024);
                d8_set_blend_positions(0, 0);
                load_result unlimited = push_load(*file, chunks, direct, false, nullptr, true);
                EXPECT_EQ(unlimited.status, whole.status);
                EXPECT_EQ(unlimited.verdict, whole.verdict);
                EXPECT_TRUE(unlimited.pixels == whole.pixels);
            }
        }
    }
    // The whole picture of 8 MiB: told the file's size, the load takes it
    // at once; not told, it grows with the rows (64 KiB, 4 MiB, then all
    // of it), so that a claim the input does not back costs nothing.  A
    // type-16 code stream of no bytes has no buffer.
    unsigned long counts[2];
    for (bool limited : {true, false}) {
        unsigned long requests = heap_requests();
        EXPECT_EQ(push_load(t16, {2048}, false, limited, nullptr, true).pixels.size(), 4096u * 2048u);
        counts[limited] = heap_requests() - requests;
    }
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[0], 3u);
}

TEST(decomp8_test, header_and_structure_checks) {
    // The file is built from type16_fields() (header 24, palette 64, code 3,
    // pixels 15 bytes), changed, and cut by `cut` bytes at its end.
    struct {
        const char *what;
        void (*change)(d8enc_fields &);
        size_t cut;
        int status;
    } cases[] = {
        {"valid", [](d8enc_fields &) {}, 0, D8_OK},
        {"type 32", [](d8enc_fields &f) { f.type = 32; }, 0, D8_OK},
        {"wrong magic", [](d8enc_fields &f) { f.magic[0] = 'g'; }, 0, D8_ERR_FORMAT},
        {"type 17", [](d8enc_fields &f) { f.type = 17; }, 0, D8_ERR_FORMAT},
        {"type 16 with upper bits", [](d8enc_fields &f) { f.type = 0x10010; }, 0, D8_ERR_FORMAT},
        {"palette 1024", [](d8enc_fields &f) { f.palette.assign(1024, 1); }, 0, D8_OK},
        {"palette 1025", [](d8enc_fields &f) { f.palette.assign(1025, 1); }, 0, D8_ERR_FORMAT},
        {"one byte after the pixels", [](d8enc_fields &f) { f.trailing = {0}; }, 0, D8_ERR_FORMAT},
        {"header alone, all sizes 0", [](d8enc_fields &f) {
             f.palette.clear(); f.code.clear(); f.pixels.clear(); }, 0, D8_OK},
        {"header alone, bad magic", [](d8enc_fields &f) {
             f.magic[1] = 0; f.palette.clear(); f.code.clear(); f.pixels.clear(); }, 0, D8_ERR_FORMAT},
        {"ends in the header", [](d8enc_fields &) {}, 106 - 23, D8_ERR_FORMAT},
        {"ends after the header", [](d8enc_fields &) {}, 106 - 24, D8_ERR_FORMAT},
        {"ends in the palette", [](d8enc_fields &) {}, 106 - 60, D8_ERR_FORMAT},
        {"ends in the code stream", [](d8enc_fields &) {}, 106 - 90, D8_ERR_FORMAT},
        {"ends before the pixels", [](d8enc_fields &) {}, 15, D8_ERR_FORMAT},
        {"ends in the pixels", [](d8enc_fields &) {}, 1, D8_ERR_FORMAT},
    };
    for (const auto &c : cases) {
        d8enc_fields f = type16_fields();
        c.change(f);
        bytes file = d8enc_build(f);
        file.resize(file.size() - c.cut);
        long before = heap_live_blocks();
        d8_image img;
        int status = d8fix_read(&img, file);
        EXPECT_EQ(status, c.status) << c.what;
        if (status != D8_OK) {
            EXPECT_EQ(img.code_stream, nullptr) << c.what;
            EXPECT_EQ(img.image, nullptr) << c.what;
            EXPECT_EQ(heap_live_blocks(), before) << c.what;
        }
        d8_free(&img);
    }
    d8_image img;
    for (const bytes &tiny : {bytes{}, bytes{'G'}, bytes{0x60}}) EXPECT_EQ(d8fix_read(&img, tiny), D8_ERR_FORMAT);
}

TEST(decomp8_test, type16_decode) {
    d8_image img;
    ASSERT_EQ(d8fix_read(&img, d8enc_build(type16_fields())), D8_OK);
    uint8_t *pixels = img.image;  // decoded as the file loaded
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(d8_decompress(&img), D8_OK);
    EXPECT_EQ(img.image, pixels);  // the verdict kept, the picture neither copied nor released
    EXPECT_EQ(img.code_stream, nullptr);  // loaded, never read, released with the load
    EXPECT_EQ(img.image[14], 15);
    d8_free(&img);
    EXPECT_EQ(img.code_stream, nullptr);
    EXPECT_EQ(img.image, nullptr);
    d8_free(&img);  // a second release does nothing

    struct {
        const char *what;
        void (*change)(d8enc_fields &);
    } bad[] = {
        {"pixel_size not width x height", [](d8enc_fields &f) { f.pixels.push_back(0); }},
        {"width 32768", [](d8enc_fields &f) { f.width = 32768; f.height = 0; f.pixels.clear(); }},
        {"height 65535", [](d8enc_fields &f) { f.width = 0; f.height = 65535; f.pixels.clear(); }},
    };
    for (const auto &c : bad) {
        d8enc_fields f = type16_fields();
        c.change(f);
        long before = heap_live_blocks();
        ASSERT_EQ(d8fix_read(&img, d8enc_build(f)), D8_OK) << c.what;
        EXPECT_EQ(d8_decompress(&img), D8_ERR_FORMAT) << c.what;
        EXPECT_EQ(img.code_stream, nullptr);
        EXPECT_EQ(img.image, nullptr);
        EXPECT_EQ(heap_live_blocks(), before) << c.what;
    }
}

TEST(decomp8_test, allocation_failures) {
    // Load and decode of a type-16 file (read buffer, code stream, pixel
    // stream) and of a type-32 file (also the image and the column table).
    d8enc_picture pic;
    pic.width = 8;
    pic.height = 8;
    pic.palette = small_palette();
    for (int i = 0; i < 64; i++) pic.pixels.push_back(static_cast<uint8_t>(i % 3 == 0 ? 200 : i % 2));
    for (const bytes &file : {d8enc_build(type16_fields()), d8enc_type32(pic)}) {
        for (long n = 1;; n++) {
            long before = heap_live_blocks();
            unsigned long requests = heap_requests();
            heap_fail_nth(n);
            d8_image img;
            int status = d8fix_read(&img, file);
            if (status == D8_OK) status = d8_decompress(&img);
            bool reached = heap_requests() - requests >= static_cast<unsigned long>(n);
            heap_fail_nth(0);
            if (!reached) {
                EXPECT_EQ(status, D8_OK);
                d8_free(&img);
                break;
            }
            EXPECT_EQ(status, D8_ERR_MEMORY) << "allocation " << n;
            EXPECT_EQ(img.code_stream, nullptr);
            EXPECT_EQ(img.image, nullptr);
            EXPECT_EQ(heap_live_blocks(), before) << "allocation " << n;
            ASSERT_LT(n, 10);
        }
    }
}

TEST(decomp8_test, a_failed_allocation_names_what_it_was_for) {
    // Allocation n of a conversion fails, on either road: the detail names
    // what it was for and the bytes it asked for.
    d8enc_picture pic = d8enc_test_picture(16, 8, 1);
    const bytes raw = d8enc_build(type16_fields());
    const bytes block = d8enc_type32(pic);
    const bytes m1 = arjw_archive(raw, 1);
    const bytes stored = arjw_archive(raw, 0);
    const uint64_t block_codes = static_cast<uint64_t>(block[18] | block[19] << 8);
    const uint64_t block_pixels = static_cast<uint64_t>(block[20] | block[21] << 8);  // below 64 KiB
    constexpr uint64_t ANY = UINT64_MAX;  // some bytes: at least the image
    const struct {
        const char *what;
        const bytes *file;
        bool stream;  // d8_read_stream, else d8_read and d8_decompress
        long nth;
        int memory_for;
        uint64_t asked;  // the bytes it asked for
        int why;
    } rows[] = {
        {"a code stream", &raw, false, 1, D8_MEMORY_CODE_STREAM, 3, D8_WHY_NO_MEMORY},
        {"a type-16 picture", &raw, false, 2, D8_MEMORY_IMAGE, 15, D8_WHY_NO_MEMORY},
        {"the whole road's band decoder", &block, false, 2, D8_MEMORY_BLOCK_DECODER, ANY, D8_WHY_NO_MEMORY},
        {"a type-32 picture", &block, false, 3, D8_MEMORY_IMAGE, uint64_t{pic.width} * pic.height,
         D8_WHY_NO_MEMORY},
        {"the stream road's code stream", &block, true, 1, D8_MEMORY_CODE_STREAM, block_codes, D8_WHY_NO_MEMORY},
        {"the stream road's band decoder", &block, true, 2, D8_MEMORY_BLOCK_DECODER, ANY, D8_WHY_NO_MEMORY},
        {"the archive stream's buffer", &m1, false, 1, D8_MEMORY_READ_BUFFER, 256 * 1024, D8_WHY_NO_MEMORY},
        {"the extractor's header buffer", &m1, false, 2, D8_MEMORY_ARCHIVE, ARJ_HDR_MAX, D8_WHY_ARCHIVE},
        {"the extractor's name buffer", &m1, true, 3, D8_MEMORY_ARCHIVE, ARJ_NAME_MAX, D8_WHY_ARCHIVE},
        {"the extractor's CRC-32 table", &m1, false, 4, D8_MEMORY_ARCHIVE, 8 * 256 * 4, D8_WHY_ARCHIVE},
        {"the decoder's window", &m1, true, 5, D8_MEMORY_WINDOW, WINDOW_LINE_SIZE, D8_WHY_ARCHIVE},
        {"a stored member's copy buffer", &stored, false, 5, D8_MEMORY_ARCHIVE, ARJ_COPY_CHUNK, D8_WHY_ARCHIVE},
    };
    static const d8_row_hooks NO_ROWS = {
        [](void *, const d8_image *) { return 0; }, [](void *, uint32_t) -> uint8_t * { return nullptr; },
        [](void *, uint32_t) { return 0; }, [](void *, const uint8_t *, uint32_t) { return 0; }};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        long before = heap_live_blocks();
        FILE *f = d8fix_stream(*row.file);
        ASSERT_NE(f, nullptr);
        d8_image img;
        std::memset(&img, 0, sizeof img);
        heap_fail_nth(row.nth);
        int status = D8_OK;
        if (row.stream) {
            int handle = dup(fileno(f));
            std::fclose(f);
            int decoded = D8_OK;
            status = d8_read_stream(&img, handle, row.file->size(), &NO_ROWS, nullptr, &decoded);
            close(handle);
            if (status == D8_OK) status = decoded;
        } else {
            status = d8_read(&img, f, nullptr);
            if (status == D8_OK) status = d8_decompress(&img);
        }
        heap_fail_nth(0);
        d8_detail d;
        d8_last_detail(&d);
        EXPECT_EQ(status, D8_ERR_MEMORY);
        EXPECT_EQ(d.why, row.why);
        EXPECT_EQ(d.memory_for, row.memory_for);
        if (row.asked == ANY) {
            EXPECT_GE(d.memory_bytes, row.stream ? block_pixels : uint64_t{pic.width} * pic.height);
        } else {
            EXPECT_EQ(d.memory_bytes, row.asked);
        }
        EXPECT_NE(d8_memory_words(d.memory_for), nullptr);
        EXPECT_EQ(heap_live_blocks(), before);
    }
}

TEST(decomp8_test, damaged_sizes_cost_no_memory) {
    // A pixel_size of nearly 4 GiB in a file of 130 bytes.  Type 32: refused
    // before the decode begins, the code stream the only request (the
    // plain road reads into a buffer of its own frame).  Type 16: a picture
    // of 5 x 3 pixels cannot have such a stream, so its header decides
    // before the palette, nothing is requested, and the decode says why.
    for (uint32_t type : {D8_TYPE_BLOCK, D8_TYPE_RAW}) {
        SCOPED_TRACE(type);
        const bool doomed = type == D8_TYPE_RAW;
        d8enc_fields f = type16_fields();
        f.type = type;
        f.auto_sizes = false;
        f.palette_size = 64;
        f.code_size = 3;
        f.pixel_size = 0xFFFFFFF0u;
        unsigned long requests = heap_requests();
        d8_image img;
        EXPECT_EQ(d8fix_read(&img, d8enc_build(f)), doomed ? D8_OK : D8_ERR_FORMAT);
        EXPECT_EQ(heap_requests() - requests, doomed ? 0u : 1u);
        if (doomed) {
            EXPECT_EQ(img.code_stream, nullptr);
            EXPECT_EQ(img.image, nullptr);
            EXPECT_EQ(d8_decompress(&img), D8_ERR_FORMAT);
            d8_detail d;
            d8_last_detail(&d);
            EXPECT_EQ(d.why, D8_WHY_RAW_SIZE);
        }
        // The same on the ARJ road's limit: a load told it gets 130 bytes.
        f.code_size = 0xFFFF;
        bytes file = d8enc_build(f);
        requests = heap_requests();
        std::memset(&img, 0, sizeof img);
        d8_load_start(&img);
        d8_load_limit(file.size());
        d8_push(file.data(), static_cast<uint16_t>(file.size()));
        EXPECT_EQ(d8_load_finish(), doomed ? D8_OK : D8_ERR_FORMAT);
        EXPECT_EQ(d8_load_state(), doomed ? D8_STATE_DOOMED : D8_STATE_FAILED);
        EXPECT_EQ(heap_requests(), requests);
    }
    d8_image img;
    unsigned long requests = 0;
    // A type-32 image of 32767 x 32767 with streams far too short for it:
    // refused before a gigabyte is asked for.
    d8fix_block_image(&img, 32767, 32767, small_palette(), {0x85, 0x93}, {0xF0});
    const bytes huge = d8fix_file_of(&img);
    d8_free(&img);
    requests = heap_requests();
    int decoded = D8_OK;
    EXPECT_EQ(d8_read_memory(&img, huge.data(), huge.size(), nullptr, nullptr, &decoded), D8_OK);
    EXPECT_EQ(decoded, D8_ERR_FORMAT);
    EXPECT_EQ(heap_requests() - requests, 2u) << "the code stream and the band decoder, no picture";
    EXPECT_EQ(img.code_stream, nullptr);
    EXPECT_EQ(img.image, nullptr);
}

int progress_calls = 0;
void count_progress(void *) { progress_calls++; }

TEST(decomp8_test, plain_road_reads_and_errors) {
    // A plain file never calls the progress callback.
    d8_image img;
    std::memset(&img, 0, sizeof img);
    progress_calls = 0;
    ASSERT_EQ(d8_read(&img, d8fix_stream(d8enc_build(type16_fields())), count_progress), D8_OK);
    EXPECT_EQ(progress_calls, 0);
    d8_free(&img);
    // A read that fails (a directory opened as a file) is D8_ERR_READ.
    FILE *dir = std::fopen(".", "rb");
    ASSERT_NE(dir, nullptr);
    long before = heap_live_blocks();
    EXPECT_EQ(d8_read(&img, dir, nullptr), D8_ERR_READ);
    EXPECT_EQ(heap_live_blocks(), before);
}

TEST(decomp8_test, reading_stops_once_the_outcome_is_known) {
    // Sparse files of gigabytes behind a few real bytes: the verdict is
    // known after those bytes (or, for a complete image, one byte past it),
    // so neither road reads further.  A header that dooms the picture
    // decides as soon as it is complete, whatever the file holds after it.
    // How far a road read shows in the offset of a duplicate of its handle.
    constexpr uint64_t GIB = uint64_t{1} << 30;
    bytes bad_header = d8enc_build(type16_fields());
    bad_header.resize(28);
    bad_header[0] = 'X';
    d8enc_fields too_long = type16_fields();
    too_long.auto_sizes = false;
    too_long.palette_size = 64;
    too_long.code_size = 3;
    too_long.pixel_size = 0xFFFFFFF0u;  // more than the file holds
    d8enc_fields too_long_blocks = too_long;
    too_long_blocks.type = D8ENC_TYPE_BLOCK;
    bytes bad_member = d8enc_build(type16_fields());
    bad_member[0] = 'X';
    // A 100 x 100 picture whose header claims a pixel stream of nearly
    // 4 GiB, which the sparse file holds in full.
    d8enc_fields claim = type16_fields();
    claim.width = 100;
    claim.height = 100;
    claim.auto_sizes = false;
    claim.palette_size = 0;
    claim.code_size = 0;
    claim.pixel_size = 0xFFFFFF00u;
    claim.palette.clear();
    claim.code.clear();
    claim.pixels.clear();
    // The same as a stored member of 2 GiB (the end header past the end).
    d8enc_fields member_claim = claim;
    member_claim.pixel_size = 0x7FFFFF00u - D8ENC_HEADER_SIZE;
    arjw_member stored;
    stored.name = "PICTURE.D8";
    stored.data = d8enc_build(member_claim);
    stored.auto_sizes = false;
    stored.compsize = 0x7FFFFF00u;
    stored.origsize = 0x7FFFFF00u;
    bytes stored_head = arjw_archive(arjw_main_header(), {stored});
    stored_head.resize(stored_head.size() - arjw_end_header().size());
    const uint64_t stored_size = stored_head.size() - D8ENC_HEADER_SIZE + uint64_t{0x7FFFFF00u};
    struct {
        const char *what;
        bytes head;       // the file's first bytes; zeros follow up to size
        uint64_t size;
        int status;       // the load's, or when it succeeds the decode's
        int why;
        uint64_t read_max;  // bytes a road may have read
    } cases[] = {
        {"a 28-byte bad header, then 4 GiB of zeros", bad_header, 4 * GIB + 28, D8_ERR_FORMAT, D8_WHY_MAGIC, 8192},
        {"2 GiB of zeros", {}, 2 * GIB, D8_ERR_FORMAT, D8_WHY_MAGIC, 8192},
        {"a complete image, then 2 GiB of zeros", d8enc_build(type16_fields()), 2 * GIB, D8_ERR_FORMAT,
         D8_WHY_TRAILING, 8192},
        // Type 16: 5 x 3 pixels cannot have such a stream, and the header says so.
        {"a pixel stream longer than the file", d8enc_build(too_long), 2 * GIB, D8_ERR_FORMAT, D8_WHY_RAW_SIZE, 8192},
        {"a block-coded pixel stream longer than the file", d8enc_build(too_long_blocks), 2 * GIB, D8_ERR_FORMAT,
         D8_WHY_SHORT_PIXELS, 8192},
        {"an archive whose stored member has a bad header, then 2 GiB of zeros", arjw_archive(bad_member, 0), 2 * GIB,
         D8_ERR_FORMAT, D8_WHY_MAGIC, 512 * 1024},
        {"a 100 x 100 picture with a pixel stream of 4 GiB", d8enc_build(claim), D8ENC_HEADER_SIZE + uint64_t{0xFFFFFF00u},
         D8_ERR_FORMAT, D8_WHY_RAW_SIZE, 8192},
        {"that picture as a stored member of 2 GiB", stored_head, stored_size, D8_ERR_FORMAT, D8_WHY_RAW_SIZE,
         512 * 1024},
    };
    static const d8_row_hooks NO_ROWS = {
        [](void *, const d8_image *) { return 0; }, [](void *, uint32_t) -> uint8_t * { return nullptr; },
        [](void *, uint32_t) { return 0; }, [](void *, const uint8_t *, uint32_t) { return 0; }};
    std::string dir = testfs_mkdtemp();
    for (const auto &c : cases) {
        std::string path = dir + "/sparse";
        testfs_write(path, c.head);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0) << c.what;
        for (bool stream : {false, true}) {
            SCOPED_TRACE(stream ? "stream road" : "whole road");
            FILE *f = std::fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            int keep = dup(fileno(f));
            d8_image img;
            std::memset(&img, 0, sizeof img);
            long before = heap_live_blocks();
            int status = D8_OK;
            if (stream) {
                int handle = dup(fileno(f));
                std::fclose(f);
                int decoded = D8_OK;
                status = d8_read_stream(&img, handle, c.size, &NO_ROWS, nullptr, &decoded);
                close(handle);
                if (status == D8_OK) status = decoded;
            } else {
                status = d8_read(&img, f, nullptr);
                if (status == D8_OK) status = d8_decompress(&img);
                if (status == D8_OK) d8_free(&img);
            }
            EXPECT_EQ(status, c.status) << c.what;
            d8_detail d;
            d8_last_detail(&d);
            EXPECT_EQ(d.why, c.why) << c.what;
            EXPECT_LE(static_cast<uint64_t>(lseek(keep, 0, SEEK_CUR)), c.read_max) << c.what;
            EXPECT_EQ(heap_live_blocks(), before) << c.what;
            close(keep);
        }
        unlink(path.c_str());
    }
    testfs_rmtree(dir);
    // A file of 256 GiB that no disk holds: the kernel's page map of this
    // process, whose first entries (unmapped pages) are zero, so no D8
    // header (or, where the kernel refuses its reads, a read error).
    FILE *f = std::fopen("/proc/self/pagemap", "rb");
    if (f != nullptr) {
        int keep = dup(fileno(f));
        d8_image img;
        std::memset(&img, 0, sizeof img);
        int status = d8_read(&img, f, nullptr);
        EXPECT_TRUE(status == D8_ERR_FORMAT || status == D8_ERR_READ) << status;
        EXPECT_LE(lseek(keep, 0, SEEK_CUR), 8192);
        close(keep);
    }
}

// A load and decode as the driver runs them, flattened: the status, the
// detail, and header, palette and pixels of a decoded image.
struct outcome {
    int status;
    d8_detail detail;
    bytes record;
};

outcome decode_loaded(d8_image *img, int status) {
    outcome o;
    if (status == D8_OK) status = d8_decompress(img);
    o.status = status;
    d8_last_detail(&o.detail);
    if (status == D8_OK) {
        const uint8_t *h = reinterpret_cast<const uint8_t *>(&img->hdr);
        o.record.assign(h, h + sizeof img->hdr);
        o.record.insert(o.record.end(), img->palette, img->palette + img->hdr.palette_size);
        bytes px = d8fix_pixels(img);
        o.record.insert(o.record.end(), px.begin(), px.end());
        d8_free(img);
    }
    return o;
}

// The file through d8_read, the nth read call failing with err (0: none).
outcome read_with_fault(const bytes &file, long nth, int err) {
    d8_image img;
    std::memset(&img, 0, sizeof img);
    FILE *f = d8fix_stream(file);
    far_read_fail_nth(nth, err);
    int status = d8_read(&img, f, nullptr);
    far_read_fail_nth(0, 0);
    return decode_loaded(&img, status);
}

// The archive through the ARJ road from a stream whose reads fail as plan says.
outcome read_arj_with_fault(const bytes &archive, const faultstream_plan &plan) {
    d8_image img;
    std::memset(&img, 0, sizeof img);
    return decode_loaded(&img, d8_read_arj(&img, faultstream_open(archive, plan)));
}

// Where the pieces of the test files lie.
struct fault_files {
    bytes plain;            // a type-16 file of 76,800 pixel bytes: three reads
    bytes stored, m1, m4;   // it as an archive's member
    size_t main_header;     // bytes of the main header
    size_t stored_data, m1_data, m4_data;  // offset of each member's data
    size_t m1_size, m4_size;               // bytes of the packed data
};

fault_files make_fault_files(void) {
    fault_files f;
    // 77,848 bytes: the plain road reads them in three calls (8 KiB, then 56 KiB at most).
    f.plain = d8enc_type16(d8enc_test_picture(320, 240, 0));
    f.stored = arjw_archive(f.plain, 0);
    f.m1 = arjw_archive(f.plain, 1);
    f.m4 = arjw_archive(f.plain, 4);
    f.main_header = arjw_header(arjw_main_header()).size();
    f.m1_size = arjw_pack(f.plain, 1).size();
    f.m4_size = arjw_pack(f.plain, 4).size();
    const size_t end_header = arjw_end_header().size();
    f.stored_data = f.stored.size() - end_header - f.plain.size();
    f.m1_data = f.m1.size() - end_header - f.m1_size;
    f.m4_data = f.m4.size() - end_header - f.m4_size;
    return f;
}

TEST(decomp8_test, a_failed_read_is_a_read_error_on_both_roads) {
    // Every read of either road that fails gives D8_ERR_READ with the
    // system's reason, never a verdict on the bytes that did not come.
    const fault_files f = make_fault_files();
    struct {
        const char *what;
        const bytes *file;
        long nth;          // d8_read: the read call that fails (the first reads 8 KiB, the header with it)
        uint64_t fail_at;  // ARJ road: the offset whose read fails
    } cases[] = {
        {"the first read of a plain file", &f.plain, 1, 0},
        {"the first read of an archive", &f.stored, 1, 0},
        {"the plain road's second read", &f.plain, 2, 0},
        {"the plain road's third read", &f.plain, 3, 0},
        {"the main header", &f.stored, 0, 6},
        {"the member header", &f.stored, 0, f.main_header + 6},
        {"a stored member's data", &f.stored, 0, f.stored_data + 5000},
        {"a method-1 member's data", &f.m1, 0, f.m1_data + f.m1_size / 2},
        {"a method-4 member's data", &f.m4, 0, f.m4_data + f.m4_size / 2},
    };
    // On the ARJ road a failure every time, and a single one that the
    // stream's next read would take up again.
    for (int err : {EIO, ENXIO})
    for (int times : {-1, 1}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(times);
            long before = heap_live_blocks();
            faultstream_plan plan;
            plan.fail_at = c.fail_at;
            plan.err = err;
            plan.times = times;
            outcome o = c.nth != 0 ? read_with_fault(*c.file, c.nth, err) : read_arj_with_fault(*c.file, plan);
            EXPECT_EQ(o.status, D8_ERR_READ);
            EXPECT_EQ(o.detail.why, D8_WHY_READ);
            EXPECT_EQ(o.detail.read_errno, err);
            EXPECT_EQ(heap_live_blocks(), before);
        }
    }
    // A directory opened as a file: its reads fail for real (EISDIR).
    FILE *dir = std::fopen(".", "rb");
    ASSERT_NE(dir, nullptr);
    d8_image img;
    outcome o = decode_loaded(&img, d8_read(&img, dir, nullptr));
    EXPECT_EQ(o.status, D8_ERR_READ);
    EXPECT_EQ(o.detail.why, D8_WHY_READ);
    EXPECT_EQ(o.detail.read_errno, EISDIR);
    // The end of the file inside a stored member stays the archive's
    // verdict: it ends early.
    bytes cut(f.stored.begin(), f.stored.begin() + static_cast<ptrdiff_t>(f.stored_data + 5000));
    o = read_arj_with_fault(cut, faultstream_plan{});
    EXPECT_EQ(o.status, D8_ERR_READ);
    EXPECT_EQ(o.detail.why, D8_WHY_ARCHIVE);
    EXPECT_EQ(o.detail.arj_status, ARJ_ERR_READ);
}

TEST(decomp8_test, an_interrupted_read_is_taken_up_again) {
    // A read that a signal interrupts (EINTR) says nothing about the file:
    // every road reads on and converts the file as if nothing had happened.
    const fault_files f = make_fault_files();
    const outcome clean = read_with_fault(f.plain, 0, 0);
    ASSERT_EQ(clean.status, D8_OK);
    struct {
        const char *what;
        const bytes *file;
        long nth;
        uint64_t fail_at;
    } cases[] = {
        {"the first read of a plain file", &f.plain, 1, 0},
        {"the first read of an archive", &f.m4, 1, 0},
        {"the plain road's second read", &f.plain, 2, 0},
        {"the plain road's third read", &f.plain, 3, 0},
        {"the archive's first byte", &f.stored, 0, 0},
        {"the main header", &f.stored, 0, 6},
        {"the member header", &f.stored, 0, f.main_header + 6},
        {"a stored member's data", &f.stored, 0, f.stored_data + 5000},
        {"a method-1 member's data", &f.m1, 0, f.m1_data + f.m1_size / 2},
        {"a method-4 member's data", &f.m4, 0, f.m4_data + f.m4_size / 2},
    };
    // One interruption, and two in a row.
    for (int times : {1, 2})
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(times);
        faultstream_plan plan;
        plan.fail_at = c.fail_at;
        plan.err = EINTR;
        plan.times = times;
        faultstream_log log;
        outcome o;
        if (c.nth != 0) {
            o = read_with_fault(*c.file, c.nth, EINTR);
        } else {
            d8_image img;
            std::memset(&img, 0, sizeof img);
            o = decode_loaded(&img, d8_read_arj(&img, faultstream_open(*c.file, plan, &log)));
            EXPECT_EQ(log.failures, static_cast<unsigned long>(times));  // every interruption reached the road
        }
        EXPECT_EQ(o.status, D8_OK);
        EXPECT_EQ(o.record, clean.record);
    }
}

}  // namespace

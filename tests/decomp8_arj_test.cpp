// The loader's ARJ road: archived D8 files load exactly as plain ones, the
// extractor's statuses become D8 statuses, the loader's own failures inside
// a good member, allocation failures, and the progress calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "arj/arjstatus.h"
#include "arj/bitin.h"
#include "d8/d8row.h"
#include "d8/decomp8.h"
#include "platform/heap.h"
#include "tests/support/d8fixture.h"
#include "tests/support/faultstream.h"
#include "tests/support/memlimit.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/bitwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

void append(bytes &out, const void *p, size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    if (n > 0) std::memcpy(out.data() + at, p, n);
}

// The record d8_read and d8_decompress make of a file, flattened.
bytes loaded(const bytes &file, int *status, int *load_status = nullptr) {
    d8_image img;
    int s = d8fix_read(&img, file);
    if (load_status != nullptr) *load_status = s;
    bytes out;
    if (s == D8_OK) {
        append(out, &img.hdr, sizeof img.hdr);
        append(out, img.palette, img.hdr.palette_size);
        if (img.code_stream != nullptr) append(out, img.code_stream, img.hdr.code_size);
        s = d8_decompress(&img);
        if (s == D8_OK) {
            bytes px = d8fix_pixels(&img);
            append(out, px.data(), px.size());
        }
    }
    *status = s;
    d8_free(&img);
    return out;
}

TEST(decomp8_arj_test, archived_files_load_as_plain_ones) {
    // The type-32 file of 640 x 400 has a pixel stream of 256,000 bytes:
    // from a packed member it arrives a window at a time, cut anywhere in
    // a band, and the bands decoded as their bytes come must make the
    // picture the plain road's reads of 8 KiB make.
    const bytes files[] = {d8enc_type16(d8enc_test_picture(320, 240, 0)), d8enc_type32(d8enc_test_picture(160, 100, 0)),
                           d8enc_type16(d8enc_test_picture(3, 1, 0)), d8enc_type32(d8enc_test_picture(640, 400, 0))};
    for (const bytes &file : files) {
        d8_set_blend_positions(0, 0);
        int plain_status;
        bytes plain = loaded(file, &plain_status);
        ASSERT_EQ(plain_status, D8_OK);
        for (int method = 0; method <= 4; method++) {
            d8_set_blend_positions(0, 0);
            int status;
            bytes archived = loaded(arjw_archive(file, method), &status);
            EXPECT_EQ(status, D8_OK) << "method " << method;
            EXPECT_EQ(archived, plain) << "method " << method;
        }
    }
}

// An archive holding `data` with the member header changed by `change`.
bytes archive_with(const bytes &data, void (*change)(arjw_member &)) {
    arjw_member m;
    m.name = "PICTURE.D8";
    m.data = data;
    change(m);
    return arjw_archive(arjw_main_header(), {m});
}

TEST(decomp8_arj_test, statuses) {
    bytes good = d8enc_type16(d8enc_test_picture(8, 8, 0));
    bytes bad_header = good;
    bad_header[0] = 'X';
    bytes extra = good;
    extra.push_back(0);
    bytes short_d8(good.begin(), good.end() - 1);
    bytes main_only = arjw_header(arjw_main_header());
    struct {
        const char *what;
        bytes file;
        int status;
    } cases[] = {
        {"stored member", arjw_archive(good, 0), D8_OK},
        {"ARJ mark and nothing valid", {0x60, 0xEA, 1, 2, 3}, D8_ERR_READ},                         // 7
        {"archive ends after the main header", main_only, D8_ERR_FORMAT},                        // 4
        {"no member", [&] { bytes a = main_only; bytes e = arjw_end_header(); a.insert(a.end(), e.begin(), e.end()); return a; }(),
         D8_ERR_FORMAT},                                                                           // 30
        {"stored data cut short", [&] { bytes a = arjw_archive(good, 0); a.resize(a.size() - 20); return a; }(),
         D8_ERR_READ},                                                                             // 7
        {"wrong member CRC", archive_with(good, [](arjw_member &m) { m.auto_crc = false; m.crc = 1; }), D8_ERR_FORMAT},
        {"foreign binary", archive_with(good, [](arjw_member &m) { m.host_system = 2; }), D8_ERR_FORMAT},  // 11
        {"foreign text", archive_with(good, [](arjw_member &m) { m.host_system = 2; m.file_type = 1; }), D8_OK},
        {"encrypted", archive_with(good, [](arjw_member &m) { m.flags = 1; }), D8_ERR_FORMAT},
        {"method 5", archive_with(good, [](arjw_member &m) { m.method = 5; m.raw_packed = true; m.packed = {1}; }),
         D8_ERR_FORMAT},
        {"bad D8 header in a good member", arjw_archive(bad_header, 1), D8_ERR_FORMAT},
        {"byte after the pixels", arjw_archive(extra, 4), D8_ERR_FORMAT},
        {"byte after the pixels and a wrong CRC",
         archive_with(extra, [](arjw_member &m) { m.auto_crc = false; m.crc = 0; }), D8_ERR_FORMAT},
        {"member D8 ends early", arjw_archive(short_d8, 0), D8_ERR_FORMAT},
    };
    for (const auto &c : cases) {
        long before = heap_live_blocks();
        d8_image img;
        EXPECT_EQ(d8fix_read(&img, c.file), c.status) << c.what;
        if (c.status != D8_OK) {
            EXPECT_EQ(img.code_stream, nullptr) << c.what;
            EXPECT_EQ(img.image, nullptr) << c.what;
            EXPECT_EQ(heap_live_blocks(), before) << c.what;
        }
        d8_free(&img);
    }
}

TEST(decomp8_arj_test, allocation_failures) {
    bytes good = d8enc_type32(d8enc_test_picture(64, 64, 0));
    for (int method : {0, 1, 4}) {
        bytes archive = arjw_archive(good, method);
        for (long n = 1;; n++) {
            long before = heap_live_blocks();
            unsigned long requests = heap_requests();
            heap_fail_nth(n);
            int status;
            loaded(archive, &status);
            bool reached = heap_requests() - requests >= static_cast<unsigned long>(n);
            heap_fail_nth(0);
            EXPECT_EQ(heap_live_blocks(), before) << "method " << method << " allocation " << n;
            if (!reached) {
                EXPECT_EQ(status, D8_OK);
                break;
            }
            EXPECT_EQ(status, D8_ERR_MEMORY) << "method " << method << " allocation " << n;
            ASSERT_LT(n, 20);
        }
    }
}

int progress_calls = 0;
void count_progress(void *user) {
    EXPECT_EQ(user, &progress_calls);  // the caller's pointer comes back
    progress_calls++;
}

TEST(decomp8_arj_test, progress_calls) {
    // Stored: one call per chunk.  The member's data starts after the main
    // header and the member header; chunks end at multiples of 2048.
    bytes d8 = d8enc_type16(d8enc_test_picture(100, 50, 0));  // 24 + 1024 + 5000 bytes
    bytes archive = arjw_archive(d8, 0);
    size_t data_pos = archive.size() - d8.size() - 4;  // the end header follows the data
    size_t chunks = 0;
    for (size_t pos = data_pos; pos < data_pos + d8.size(); pos = (pos / 2048 + 1) * 2048) chunks++;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    progress_calls = 0;
    ASSERT_EQ(d8_read(&img, d8fix_stream(archive), count_progress, &progress_calls), D8_OK);
    EXPECT_EQ(static_cast<size_t>(progress_calls), chunks);
    d8_free(&img);

    // Compressed: one call each time another 2048 bytes of packed data have
    // been taken, counted on from the previous member.
    bytes noisy = d8;
    for (size_t i = 1048; i < noisy.size(); i++) noisy[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (int method : {1, 4}) {
        bytes packed = arjw_pack(noisy, method);
        input_countdown = 0;  // as at program start
        progress_calls = 0;
        ASSERT_EQ(d8_read(&img, d8fix_stream(arjw_archive(noisy, method)), count_progress, &progress_calls), D8_OK);
        EXPECT_EQ(static_cast<size_t>(progress_calls), packed.size() >= 2 ? (packed.size() - 2) / 2048 : 0)
            << "method " << method;
        d8_free(&img);
    }
}

TEST(decomp8_arj_test, a_failed_loader_stops_the_extractor) {
    // The loader refuses the file at the first bytes it gets (no "GdbG"):
    // the extractor stops at that write, although the member claims
    // 2^31 - 1 bytes (a packed one) or holds many chunks (a stored one), and
    // the loader's status is the outcome.  Most of the member's data is
    // never read.
    bytes bad = d8enc_type16(d8enc_test_picture(200, 150, 0));
    bad[0] = 'X';
    for (int method : {0, 1, 4}) {
        SCOPED_TRACE(method);
        arjw_member m;
        m.name = "PICTURE.D8";
        m.method = static_cast<uint8_t>(method);
        m.data = bad;
        bytes packed = arjw_pack(bad, method);
        if (method != 0) {
            m.auto_sizes = false;
            m.compsize = static_cast<uint32_t>(packed.size());
            m.origsize = INT32_MAX;
        }
        progress_calls = 0;
        d8_image img;
        std::memset(&img, 0, sizeof img);
        EXPECT_EQ(d8_read(&img, d8fix_stream(arjw_archive(arjw_main_header(), {m})), count_progress, &progress_calls), D8_ERR_FORMAT);
        EXPECT_GT(compsize, 0);  // the member's data was not read to its end
        EXPECT_LE(static_cast<size_t>(progress_calls), packed.size() / 2048);
        EXPECT_EQ(img.code_stream, nullptr);
        EXPECT_EQ(img.image, nullptr);
    }
}

TEST(decomp8_arj_test, a_read_error_is_reported_as_one) {
    // On the ARJ road a failed read is the loader's read error, with the
    // system's reason: the words say "read error", not that the archive
    // ends early, which stays the words for a real end of the file.  The
    // words are d8_strerror's of the error record the library makes of
    // the load's detail.
    bytes archive = arjw_archive(d8enc_type16(d8enc_test_picture(100, 50, 0)), 0);
    faultstream_plan plan;
    plan.fail_at = archive.size() - 40;
    plan.err = EIO;
    struct {
        const char *what;
        bytes file;
        faultstream_plan plan;
        int why;
        std::string words;
    } cases[] = {
        {"a read fails", archive, plan, D8_WHY_READ, std::string("read error (") + std::strerror(EIO) + ")"},
        {"the file ends", bytes(archive.begin(), archive.end() - 40), faultstream_plan{}, D8_WHY_ARCHIVE,
         "archive damaged (it ends early)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d8_image img;
        std::memset(&img, 0, sizeof img);
        int result = d8_read_arj(&img, faultstream_open(c.file, c.plan));
        d8_detail d;
        d8_last_detail(&d);
        EXPECT_EQ(result, D8_ERR_READ);
        EXPECT_EQ(d.why, c.why);
        d8_error err;
        std::memset(&err, 0, sizeof err);
        err.status = result;
        err.why = d.why;
        err.sys_errno = d.read_errno;
        err.archive = 1;
        err.archive_status = d.arj_status;
        err.archive_method = d.arj_method;
        std::memcpy(err.member, d.arj_member, sizeof err.member);
        EXPECT_EQ(std::string(d8_strerror(&err)), c.words);
    }
}

// An archive of under 200 bytes: a method-1 member whose header claims an
// origsize of 2^31 - 1 and whose D8 header claims a pixel stream of 2 GiB.
// The data holds 40,000 pixel bytes, more than the decoder's window, so
// that they reach the loader before the packed stream runs out.  Of type
// 16, the D8 header alone dooms the picture (32767 x 32767 pixels are not
// 2 GiB); of type 32, only the blocks can tell.
bytes claim_without_data_m1(uint32_t type = D8ENC_TYPE_RAW) {
    d8enc_fields f;
    f.type = type;
    f.width = 32767;
    f.height = 32767;
    f.palette.assign(16, 7);
    f.pixels.assign(40000, 3);
    f.auto_sizes = false;
    f.palette_size = 16;
    f.code_size = 0;
    f.pixel_size = 0x7FF00000u;
    arjw_member m;
    m.name = "PICTURE.D8";
    m.method = 1;
    m.data = d8enc_build(f);
    m.auto_sizes = false;
    m.compsize = static_cast<uint32_t>(arjw_pack(m.data, 1).size());
    m.origsize = INT32_MAX;
    return arjw_archive(arjw_main_header(), {m});
}

// A stored member in a file of 2048 bytes whose compsize claims 2 GiB, so
// that it runs past the end of the file, and whose D8 header claims a
// pixel stream of 2 GiB too (which dooms a type-16 picture, as above).
bytes compsize_past_the_end_stored(uint32_t type = D8ENC_TYPE_RAW) {
    d8enc_fields f;
    f.type = type;
    f.width = 32767;
    f.height = 32767;
    f.auto_sizes = false;
    f.pixel_size = 0x7FF00000u;
    arjw_member m;
    m.name = "PICTURE.D8";
    m.method = 0;
    m.auto_sizes = false;
    m.compsize = 0x7FFFFFF0u;
    m.origsize = 0x7FFFFFF0u;
    m.data = d8enc_build(f);
    size_t before_data = arjw_archive(arjw_main_header(), {m}).size() - arjw_end_header().size() - m.data.size();
    f.pixels.assign(2048 - before_data - D8ENC_HEADER_SIZE, 5);
    m.data = d8enc_build(f);
    bytes a = arjw_archive(arjw_main_header(), {m});
    a.resize(2048);  // the end header and everything after the data's first bytes: past the end
    return a;
}

TEST(decomp8_arj_test, memory_follows_what_the_input_holds) {
    // Small archives whose headers claim gigabytes: the loader's buffers
    // grow with the bytes that arrive, so under a budget of 64 MiB (and
    // the image, for one that converts) each ends with the status and
    // reason it has without a limit, not D8_ERR_MEMORY.  A flat 8192 x 8192
    // image packed into 100 KiB converts within 64 MiB and its image.  The
    // type-16 pictures' own headers doom them: their verdict comes from the
    // header, the extractor stopped by the loader (a refused write).
    d8enc_picture flat;
    flat.width = 8192;
    flat.height = 8192;
    flat.palette = d8fix_grey_palette();
    flat.pixels.assign(size_t{8192} * 8192, 9);
    const size_t MIB = size_t{1} << 20;
    struct {
        const char *what;
        bytes file;
        size_t image;  // bytes of the image it converts to
        int status;
        int why;
        int arj_status;
    } cases[] = {
        {"a method-1 member claiming 2 GiB", claim_without_data_m1(), 0, D8_ERR_FORMAT, D8_WHY_RAW_SIZE,
         ARJ_ERR_WRITE},
        {"a stored member whose compsize runs past the end of the file", compsize_past_the_end_stored(), 0,
         D8_ERR_FORMAT, D8_WHY_RAW_SIZE, ARJ_ERR_WRITE},
        {"a method-1 member claiming 2 GiB, block-coded", claim_without_data_m1(D8ENC_TYPE_BLOCK), 0, D8_ERR_FORMAT,
         D8_WHY_ARCHIVE, ARJ_ERR_DATA_END},
        {"a stored member whose compsize runs past the end of the file, block-coded",
         compsize_past_the_end_stored(D8ENC_TYPE_BLOCK), 0, D8_ERR_READ, D8_WHY_ARCHIVE, ARJ_ERR_READ},
        {"a flat image of 64 MiB, method 1", arjw_archive(d8enc_type16(flat), 1), size_t{8192} * 8192, D8_OK,
         D8_WHY_NONE, ARJ_OK},
    };
    std::string dir = testfs_mkdtemp();
    std::string path = dir + "/IN.ARJ";
    // Loads and decodes path: status, reason and extractor status.
    auto convert = [&](int v[4]) {
        d8_image img;
        std::memset(&img, 0, sizeof img);
        int status = d8_read(&img, std::fopen(path.c_str(), "rb"), nullptr);
        if (status == D8_OK) status = d8_decompress(&img);
        d8_detail d;
        d8_last_detail(&d);
        if (status == D8_OK) d8_free(&img);
        v[0] = status;
        v[1] = d.why;
        v[2] = d.arj_status;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(c.file.size(), MIB);
        testfs_write(path, c.file);
        size_t budget = 64 * MIB + c.image;
        memlimit_outcome o = memlimit_run(budget, convert);
        ASSERT_TRUE(o.ran);
        EXPECT_EQ(o.values[0], c.status);
        EXPECT_EQ(o.values[1], c.why);
        EXPECT_EQ(o.values[2], c.arj_status);
        if (!o.in_child) {
            EXPECT_LE(o.peak, budget);
        }
        std::printf("%s: %zu bytes, peak %zu\n", c.what, c.file.size(), o.peak);
    }
    // The archives once found to claim gigabytes (tests/crashers/): within
    // 64 MiB, the verdict each has without a limit.
    for (const char *name : {"arj/huge-pixel-size-stored.arj", "arj/huge-block-image-m4.arj",
                             "arj_struct/compsize-past-the-end-of-the-file-m4.arj",
                             "arj_struct/short-member-header-sizes-from-main.arj",
                             "arj_struct/origsize-and-pixel-size-claims-of-2-gib-m1.arj",
                             "arj_struct/stored-compsize-past-the-end-of-the-file.arj"}) {
        SCOPED_TRACE(name);
        bytes file = testfs_read(std::string(D8_SOURCE_DIR) + "/tests/crashers/" + name);
        ASSERT_FALSE(file.empty());
        testfs_write(path, file);
        int unlimited[4] = {0, 0, 0, 0};
        convert(unlimited);
        memlimit_outcome o = memlimit_run(64 * MIB, convert);
        ASSERT_TRUE(o.ran);
        EXPECT_NE(o.values[0], D8_ERR_MEMORY);
        EXPECT_EQ(o.values[0], unlimited[0]);
        EXPECT_EQ(o.values[1], unlimited[1]);
        EXPECT_EQ(o.values[2], unlimited[2]);
        if (!o.in_child) {
            EXPECT_LE(o.peak, 64 * MIB);
        }
    }
    // The two saved archives of this kind are the ones built above.
    EXPECT_EQ(testfs_read(std::string(D8_SOURCE_DIR) + "/tests/crashers/arj_struct/origsize-and-pixel-size-claims-of-2-gib-m1.arj"),
              claim_without_data_m1());
    EXPECT_EQ(testfs_read(std::string(D8_SOURCE_DIR) + "/tests/crashers/arj_struct/stored-compsize-past-the-end-of-the-file.arj"),
              compsize_past_the_end_stored());
    testfs_rmtree(dir);
}

// The CRC-32 of some bytes followed by n zero bytes, from the CRC of the
// bytes alone: the register's step over a zero bit is linear, so that over
// n zero bytes is a power of it, taken by squaring its 32 x 32 matrix (each
// column the image of one register bit).
uint32_t crc_with_zeros(uint32_t crc_of_bytes, uint64_t n) {
    auto apply = [](const uint32_t *m, uint32_t v) {
        uint32_t r = 0;
        for (int i = 0; v != 0; i++, v >>= 1)
            if (v & 1u) r ^= m[i];
        return r;
    };
    auto square = [&apply](uint32_t *m) {
        uint32_t t[32];
        for (int i = 0; i < 32; i++) t[i] = apply(m, m[i]);
        std::memcpy(m, t, sizeof t);
    };
    uint32_t step[32];
    step[0] = 0xEDB88320u;  // bit 0 shifts out and brings the polynomial in
    for (int i = 1; i < 32; i++) step[i] = 1u << (i - 1);
    for (int k = 0; k < 3; k++) square(step);  // 8 bits: one zero byte
    uint32_t reg = ~crc_of_bytes;
    for (; n != 0; n >>= 1) {
        if (n & 1u) reg = apply(step, reg);
        square(step);
    }
    return ~reg;
}

// An archive of about 600 bytes whose method-1 member unpacks to a D8 file
// of 100 x 100 type-16 pixels with a pixel stream of 1 GiB, which the
// header claims and the data holds: zeros, from matches of 256 bytes one
// byte back whose codes take no bits.  Its first block has the header and
// the first zero as literals (a literal/length code of all 256 bytes at 8
// bits, its lengths written with a code-length code of one value, which
// takes no bits either); every later block is its 16-bit count and three
// codes of one value each: 65,535 matches in 54 bits.
bytes gigabyte_of_zeros_m1(void) {
    constexpr uint32_t PIXELS = uint32_t{1} << 30;
    d8enc_fields f;
    f.type = D8ENC_TYPE_RAW;
    f.width = 100;
    f.height = 100;
    f.auto_sizes = false;
    f.pixel_size = PIXELS;
    bytes head = d8enc_build(f);  // the 24 bytes of the header
    head.push_back(0);            // the first pixel
    bytes packed;
    bitw_state b;
    bitw_init(b, &packed);
    auto single = [&b](unsigned count_bits, uint32_t value) {
        bitw_put(b, 0, count_bits);  // a count of 0: one value, no bits per symbol
        bitw_put(b, value, count_bits);
    };
    bitw_put(b, static_cast<uint32_t>(head.size()), 16);
    single(5, 10);         // code-length code: every length is 8 (symbol 10)
    bitw_put(b, 256, 9);   // 256 literal/length lengths, from that code
    single(5, 0);          // distance code
    for (uint8_t byte : head) bitw_put(b, byte, 8);  // the canonical code of 8-bit lengths is the byte itself
    // The other pixels: matches of 256, then one of 255, all one byte back.
    uint32_t matches = (PIXELS - 1 - 255) / 256;
    auto block = [&](uint32_t count, uint32_t symbol) {
        bitw_put(b, count, 16);
        single(5, 0);
        single(9, symbol);
        single(5, 0);
    };
    for (; matches > 0xFFFFu; matches -= 0xFFFFu) block(0xFFFFu, 509);
    block(matches, 509);  // length 256 is symbol 509
    block(1, 508);
    bitw_flush(b);
    arjw_member m;
    m.name = "PICTURE.D8";
    m.method = 1;
    m.raw_packed = true;
    m.packed = packed;
    m.auto_sizes = false;
    m.compsize = static_cast<uint32_t>(packed.size());
    m.origsize = static_cast<uint32_t>(D8ENC_HEADER_SIZE) + PIXELS;
    m.auto_crc = false;
    m.crc = crc_with_zeros(arjw_crc32(head.data(), head.size()), PIXELS - 1);
    return arjw_archive(arjw_main_header(), {m});
}

TEST(decomp8_arj_test, a_header_that_dooms_the_picture_decides_before_its_stream) {
    // The two roads hold the picture's header against its claims as soon as
    // the header is there, before anything is allocated for the streams
    // after it or more of the member is unpacked: a gigabyte of pixels that
    // 100 x 100 pixels cannot have costs neither memory nor time on either
    // road, and both give the header's verdict, the extractor stopped by
    // the loader after the first window.  Under a budget of 32 MiB.
    const bytes zeros = gigabyte_of_zeros_m1();
    ASSERT_LT(zeros.size(), 1000u);
    bytes tail(1000, 0);
    bytes some = {'D', '8'};
    bytes some_then_zeros = some;
    some_then_zeros.insert(some_then_zeros.end(), tail.begin(), tail.end());
    EXPECT_EQ(crc_with_zeros(arjw_crc32(some.data(), some.size()), tail.size()),
              arjw_crc32(some_then_zeros.data(), some_then_zeros.size()));
    const std::string dir = testfs_mkdtemp();
    const std::string path = dir + "/ZEROS.ARJ";
    testfs_write(path, zeros);
    static const d8_row_hooks NO_ROWS = {
        [](void *, const d8_image *) { return 0; }, [](void *, uint32_t) -> uint8_t * { return nullptr; },
        [](void *, uint32_t) { return 0; }, [](void *, const uint8_t *, uint32_t) { return 0; }};
    const size_t BUDGET = size_t{32} << 20;
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream road" : "whole road");
        auto convert = [&](int v[4]) {
            d8_image img;
            std::memset(&img, 0, sizeof img);
            int status = D8_OK;
            if (stream) {
                int decoded = D8_OK;
                int handle = open(path.c_str(), O_RDONLY);
                status = d8_read_stream(&img, handle, zeros.size(), &NO_ROWS, nullptr, &decoded);
                if (handle >= 0) close(handle);
                if (status == D8_OK) status = decoded;
            } else {
                status = d8_read(&img, std::fopen(path.c_str(), "rb"), nullptr);
                if (status == D8_OK) status = d8_decompress(&img);
                if (status == D8_OK) d8_free(&img);
            }
            d8_detail d;
            d8_last_detail(&d);
            v[0] = status;
            v[1] = d.why;
            v[2] = d.arj_status;
        };
        memlimit_outcome o = memlimit_run(BUDGET, convert);
        ASSERT_TRUE(o.ran);
        EXPECT_EQ(o.values[0], D8_ERR_FORMAT);
        EXPECT_EQ(o.values[1], D8_WHY_RAW_SIZE);
        EXPECT_EQ(o.values[2], ARJ_ERR_WRITE);
        if (!o.in_child) {
            EXPECT_LE(o.peak, BUDGET);
        }
    }
    testfs_rmtree(dir);
}

}  // namespace

// The loader's road with its rows streamed (d8_read_stream) against the
// same road into the picture sink (d8_read, d8_decompress, bmp_write) on
// the same files: the same BMP
// bytes, statuses, detail, mask positions afterwards and no block left,
// over pictures of both types, widths with and without padding, plain and
// in archives of every method, sound and damaged at every piece.
#include <gtest/gtest.h>

#include <string>

#include <cerrno>

#include "d8/d8row.h"
#include "io/farread.h"
#include "tests/support/d8fixture.h"
#include "tests/support/roadrun.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// A type-32 picture of flat similar areas: its pixels depend on the mask
// positions, and it moves them.
d8enc_picture flat_areas(uint16_t w, uint16_t h) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p.pixels.push_back(static_cast<uint8_t>(1 + (x / 2 + y / 8) % 12));
    return p;
}

// 24 flat blocks of one colour in 16 x 12 with fewer pattern bytes than
// blocks: the blocks need more of the pixel stream than there is.
bytes short_blocks(void) {
    d8enc_fields f;
    f.type = D8ENC_TYPE_BLOCK;
    f.width = 16;
    f.height = 12;
    f.palette = d8fix_grey_palette();
    for (int i = 0; i < 24; i++) {
        f.code.push_back(0x85);
        f.code.push_back(0x85);
    }
    f.pixels.assign(16, 0);
    return d8enc_build(f);
}

// The code stream of a type-32 file cut short by keep bytes from its end,
// the header's size fields telling the truth.
bytes short_codes(const bytes &file, size_t cut) {
    size_t palette = file[16] | file[17] << 8;
    size_t code = file[18] | file[19] << 8;
    if (code < cut) return file;
    bytes out(file.begin(), file.begin() + static_cast<ptrdiff_t>(24 + palette + code - cut));
    out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(24 + palette + code), file.end());
    uint16_t now = static_cast<uint16_t>(code - cut);
    out[18] = static_cast<uint8_t>(now & 0xFF);
    out[19] = static_cast<uint8_t>(now >> 8);
    return out;
}

// The damages a file can have, from the offsets of its pieces.
std::vector<std::pair<std::string, bytes>> damaged(const bytes &file) {
    size_t palette = file[16] | file[17] << 8;
    size_t code = file[18] | file[19] << 8;
    size_t pixels_at = 24 + palette + code;
    auto cut = [&file](size_t n) { return bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)); };
    std::vector<std::pair<std::string, bytes>> out = {
        {"sound", file},
        {"cut in the header", cut(13)},
        {"cut in the palette", cut(24 + palette / 2)},
        {"cut before the pixel stream", cut(pixels_at)},
        {"cut early in the pixel stream", cut(pixels_at + (file.size() - pixels_at) / 3)},
        {"cut one byte short", cut(file.size() - 1)},
    };
    if (code > 0) out.push_back({"cut in the code stream", cut(24 + palette + code / 2)});
    if (code > 4) out.push_back({"code stream short of the blocks", short_codes(file, code / 3)});
    bytes trailing = file;
    trailing.push_back(0);
    out.push_back({"a byte after the pixel stream", trailing});
    return out;
}

TEST(decomp8_stream_test, both_roads_agree_on_a_table_of_files) {
    // Widths: a multiple of 4; even with padding; odd (its last column
    // is not coded in type 32); wide enough for several chunks of output
    // and stagings of the band decoder.
    const std::pair<std::string, bytes> pictures[] = {
        {"type 16, 8 x 6", d8enc_type16(d8enc_test_picture(8, 6, 0))},
        {"type 16, 30 x 10", d8enc_type16(d8enc_test_picture(30, 10, 1))},
        {"type 16, 33 x 7", d8enc_type16(d8enc_test_picture(33, 7, 2))},
        {"type 16, 301 x 250", d8enc_type16(d8enc_test_picture(301, 250, 3))},
        {"type 32, 32 x 16", d8enc_type32(d8enc_test_picture(32, 16, 4))},
        {"type 32, 30 x 13", d8enc_type32(d8enc_test_picture(30, 13, 5))},
        {"type 32, 33 x 9", d8enc_type32(d8enc_test_picture(33, 9, 6))},
        {"type 32, 1 x 5", d8enc_type32(d8enc_test_picture(1, 5, 7))},
        {"type 32, 640 x 130", d8enc_type32(d8enc_test_picture(640, 130, 8))},
        {"type 32, flat areas 64 x 24", d8enc_type32(flat_areas(64, 24))},
        {"type 32, flat areas 1000 x 41", d8enc_type32(flat_areas(1000, 41))},
        {"type 32, blocks short of pixels", short_blocks()},
    };
    const std::pair<int, int> starts[] = {{0, 0}, {7, 3}};
    int cases = 0;
    for (const auto &pic : pictures) {
        ASSERT_FALSE(pic.second.empty()) << pic.first;
        for (const auto &dmg : damaged(pic.second)) {
            for (int method = -1; method <= 4; method++) {
                bytes file = method < 0 ? dmg.second : arjw_archive(dmg.second, method);
                for (const auto &s : starts) {
                    std::string what = pic.first + ", " + dmg.first + ", " +
                                       (method < 0 ? std::string("plain") : "method " + std::to_string(method)) +
                                       ", masks at " + std::to_string(s.first) + "," + std::to_string(s.second);
                    road_result whole = road_whole(file, s.first, s.second);
                    road_result stream = road_stream(file, s.first, s.second);
                    const char *diff = road_difference(whole, stream);
                    EXPECT_EQ(diff, nullptr) << what << ": " << diff << " (load " << whole.load << "/"
                                             << stream.load << ", decode " << whole.decode << "/"
                                             << stream.decode << ")";
                    if (dmg.first == "sound" && pic.first.find("short") == std::string::npos) {
                        EXPECT_FALSE(stream.bmp.empty()) << what;
                    }
                    cases++;
                }
            }
        }
    }
    std::printf("%d files through both roads\n", cases);
}

TEST(decomp8_stream_test, archives_damaged_around_their_member) {
    // The archive itself cut or wrong: its verdict wins on both roads, and
    // the bands the stream road decoded before it take back their blends.
    bytes d8 = d8enc_type32(flat_areas(64, 24));
    for (int method = 0; method <= 4; method++) {
        bytes a = arjw_archive(d8, method);
        bytes cut(a.begin(), a.end() - 20);
        bytes crc = a;
        crc[crc.size() - 20] ^= 0x01;  // inside the data or its end: a CRC mismatch or damage
        for (const bytes &file : {cut, crc}) {
            road_result whole = road_whole(file, 2, 1);
            road_result stream = road_stream(file, 2, 1);
            const char *diff = road_difference(whole, stream);
            EXPECT_EQ(diff, nullptr) << "method " << method << ": " << diff;
            EXPECT_NE(whole.load, D8_OK) << "method " << method;
        }
    }
}

TEST(decomp8_stream_test, rows_begin_only_for_a_picture_that_can_decode) {
    // The output is begun once header, palette and code stream are sound
    // and the header lets the picture decode; not for a file that fails
    // before its pixel stream, nor for one the header dooms.
    d8enc_fields wrong_size;
    wrong_size.type = D8ENC_TYPE_RAW;
    wrong_size.width = 4;
    wrong_size.height = 2;
    wrong_size.pixels.assign(5, 1);
    d8enc_fields no_pixels = wrong_size;
    no_pixels.height = 0;
    no_pixels.pixels.clear();
    bytes good = d8enc_type16(d8enc_test_picture(30, 10, 1));
    const struct {
        const char *what;
        bytes file;
        int began;
        uint64_t rows_bytes;
    } rows[] = {
        {"sound", good, 1, 300},
        {"cut in the palette", bytes(good.begin(), good.begin() + 300), 0, 0},
        {"pixel stream of the wrong size", d8enc_build(wrong_size), 0, 0},
        {"no pixels", d8enc_build(no_pixels), 0, 0},
        {"type 32 of width 1", d8enc_type32(d8enc_test_picture(1, 5, 7)), 1, 5},
    };
    for (const auto &row : rows) {
        road_result r = road_stream(row.file, 0, 0);
        EXPECT_EQ(r.began, row.began) << row.what;
        EXPECT_EQ(r.rows_bytes, row.rows_bytes) << row.what;
    }
}

TEST(decomp8_stream_test, a_read_refused_for_its_mode_is_made_again_in_blocking_mode) {
    // The driver opens its inputs without blocking; a regular file's reads
    // ignore that, but should one answer EAGAIN the mode is cleared and
    // the read made again, on either road.  A file read in blocking mode
    // that answers EAGAIN has failed.
    const bytes plain = d8enc_type16(d8enc_test_picture(200, 100, 0));  // three 8 KiB reads and the end
    const bytes archive = arjw_archive(d8enc_type32(flat_areas(64, 24)), 1);
    for (const bytes *file : {&plain, &archive}) {
        const road_result clean = road_whole(*file, 0, 0);
        ASSERT_EQ(clean.decode, D8_OK);
        for (long nth : {1, 3}) {
            far_read_fail_nth(nth, EAGAIN);
            road_result r = road_stream(*file, 0, 0, 1);
            far_read_fail_nth(0, 0);
            EXPECT_EQ(road_difference(clean, r), nullptr) << nth;
        }
        far_read_fail_nth(1, EAGAIN);
        road_result r = road_stream(*file, 0, 0, 0);
        far_read_fail_nth(0, 0);
        EXPECT_EQ(r.load, D8_ERR_READ);
        EXPECT_EQ(r.detail.why, D8_WHY_READ);
        EXPECT_EQ(r.detail.read_errno, EAGAIN);
    }
}

}  // namespace

// CRC-32: the tables and every kernel this processor runs, alone and
// inside crc32_update, against the bit-at-a-time definition of the register
// and the tools' byte-by-byte one.
#include "arj/crc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "tools/arjwrite.h"

namespace {

using bytes = std::vector<uint8_t>;

// The definition: per byte, add it to the low bits of the register, then
// eight shifts right, each adding the polynomial when a 1 drops out.
uint32_t crc_bitwise(uint32_t r, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int k = 0; k < 8; k++) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r;
}

bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(gen() & 0xFFu);
    return b;
}

// The tables, and the path selection as it was before.
struct crc_setup {
    int path_before;
    crc_setup() : path_before(crcfold_selected()) {
        EXPECT_EQ(crc32_alloc_table(), 1);
        arj_make_crctable();
    }
    ~crc_setup() {
        crc32_free_table();
        EXPECT_EQ(crcfold_select(path_before), 0);
    }
};

// The paths this processor runs; the table path is always among them.
std::vector<int> available_paths(void) {
    std::vector<int> paths;
    for (int path = 0; path < CRCFOLD_PATHS; path++) {
        if (crcfold_available(path)) paths.push_back(path);
    }
    return paths;
}

}  // namespace

TEST(crc32_test, definition_of_the_reference) {
    const char *text = "123456789";
    EXPECT_EQ(crc_bitwise(CRC_PRESET, reinterpret_cast<const uint8_t *>(text), 9) ^ CRC_PRESET, 0xCBF43926u);
}

TEST(crc32_test, blocks_against_the_tools_register) {
    crc_setup setup;
    const char *text = "123456789";
    crc = CRC_PRESET;
    crc32_update(reinterpret_cast<const uint8_t *>(text), 9);
    EXPECT_EQ(crc ^ CRC_PRESET, 0xCBF43926u);

    // Blocks are fed eight bytes at a time and the rest byte by byte: every
    // length around those thresholds, at odd addresses too, fed whole and in
    // two calls, against the byte-by-byte register of the tools.
    bytes data(26624 + 16);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    for (size_t start : {0, 3}) {
        const uint8_t *p = data.data() + start;
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 66, 67, 255, 4099, 26624, 26631}) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", length " << n);
            crc = CRC_PRESET;
            crc32_update(p, static_cast<uint16_t>(n));
            EXPECT_EQ(crc ^ CRC_PRESET, arjw_crc32(p, n));
            crc = CRC_PRESET;
            crc32_update(p, static_cast<uint16_t>(n / 3));
            crc32_update(p + n / 3, static_cast<uint16_t>(n - n / 3));
            EXPECT_EQ(crc ^ CRC_PRESET, arjw_crc32(p, n));
        }
    }
}

TEST(crc32_test, path_selection) {
    crc_setup setup;
    EXPECT_EQ(crcfold_available(CRCFOLD_TABLE), 1);
    EXPECT_EQ(crcfold_available(-1), 0);
    EXPECT_EQ(crcfold_available(CRCFOLD_PATHS), 0);
    EXPECT_EQ(crcfold_available(crcfold_best()), 1);
#if defined(__x86_64__)
    EXPECT_EQ(crcfold_available(CRCFOLD_ARMV8), 0);
#elif defined(__aarch64__)
    EXPECT_EQ(crcfold_available(CRCFOLD_PCLMUL), 0);
#endif

    ASSERT_EQ(crcfold_select(CRCFOLD_TABLE), 0);
    EXPECT_EQ(crcfold_selected(), CRCFOLD_TABLE);
    EXPECT_EQ(crcfold_span(CRCFOLD_MIN + 100), 0u);  // the tables take everything
    EXPECT_EQ(crcfold_select(CRCFOLD_PATHS), -1);    // refused, the selection stays
    EXPECT_EQ(crcfold_selected(), CRCFOLD_TABLE);
    for (int path = 0; path < CRCFOLD_PATHS; path++) {
        if (crcfold_available(path)) continue;
        std::printf("CRC-32 path %d: not on this processor, not tested\n", path);
        EXPECT_EQ(crcfold_select(path), -1);
        EXPECT_EQ(crcfold_selected(), CRCFOLD_TABLE);
    }

    for (int path : available_paths()) {
        if (path == CRCFOLD_TABLE) continue;
        ASSERT_EQ(crcfold_select(path), 0);
        SCOPED_TRACE(testing::Message() << "path " << path);
        struct {
            size_t n, span;
        } spans[] = {{0, 0}, {CRCFOLD_MIN - 1, 0}, {CRCFOLD_MIN, CRCFOLD_MIN}, {CRCFOLD_MIN + 15, CRCFOLD_MIN},
                     {CRCFOLD_MIN + 16, CRCFOLD_MIN + 16}, {65535, 65520}};
        for (const auto &s : spans) EXPECT_EQ(crcfold_span(s.n), s.span) << "n " << s.n;
    }
}

// Every length from 0 to 1100 at every start 0 to 15, through crc32_update
// from the preset and continued after a first part (so from any register),
// for every path: past the four-lane kernel's 64-byte steps and the wide
// kernel's two steps of 256 bytes, with every tail after them.
TEST(crc32_test, every_path_matches_the_definition) {
    crc_setup setup;
    const size_t max_len = 1100;
    const size_t max_start = 15;
    bytes data = random_bytes(max_len + max_start, 1);
    for (int path : available_paths()) {
        ASSERT_EQ(crcfold_select(path), 0);
        for (size_t start = 0; start <= max_start; start++) {
            const uint8_t *p = data.data() + start;
            for (size_t n = 0; n <= max_len; n++) {
                SCOPED_TRACE(testing::Message() << "path " << path << ", start " << start << ", length " << n);
                crc = CRC_PRESET;
                crc32_update(p, static_cast<uint16_t>(n));
                ASSERT_EQ(crc, crc_bitwise(CRC_PRESET, p, n));
                size_t first = n / 3;
                crc = CRC_PRESET;
                crc32_update(p, static_cast<uint16_t>(first));
                crc32_update(p + first, static_cast<uint16_t>(n - first));
                ASSERT_EQ(crc, crc_bitwise(CRC_PRESET, p, n));
            }
        }
    }
}

// Long blocks: the largest crc32_update takes, the decoders' window, a
// 4 MiB image fed in blocks, and the kernel alone on a block of a size_t
// length; each from a register that is not the preset, zeros and random
// bytes alike.
TEST(crc32_test, long_blocks) {
    crc_setup setup;
    const size_t big = size_t{4} << 20;
    bytes random = random_bytes(big + 16, 2);
    bytes zeros(big + 16, 0);
    for (const bytes *data : {&random, &zeros}) {
        for (size_t start : {0, 5}) {
            const uint8_t *p = data->data() + start;
            uint32_t want_window = crc_bitwise(0x1234ABCDu, p, 26624);
            uint32_t want_max = crc_bitwise(0x1234ABCDu, p, 65535);
            uint32_t want_big = crc_bitwise(CRC_PRESET, p, big);
            for (int path : available_paths()) {
                ASSERT_EQ(crcfold_select(path), 0);
                SCOPED_TRACE(testing::Message() << "path " << path << ", start " << start
                                                << (data == &zeros ? ", zeros" : ", random"));
                crc = 0x1234ABCDu;
                crc32_update(p, 26624);
                EXPECT_EQ(crc, want_window) << "the window";
                crc = 0x1234ABCDu;
                crc32_update(p, 65535);
                EXPECT_EQ(crc, want_max) << "65535 bytes";
                crc = CRC_PRESET;
                for (size_t done = 0; done < big;) {
                    size_t n = big - done < 65535 ? big - done : 65535;
                    crc32_update(p + done, static_cast<uint16_t>(n));
                    done += n;
                }
                EXPECT_EQ(crc, want_big) << "4 MiB in blocks";
                if (path != CRCFOLD_TABLE) {
                    size_t n = crcfold_span(big);
                    ASSERT_EQ(n, big);
                    EXPECT_EQ(crcfold_update(CRC_PRESET, p, n), want_big) << "4 MiB in one call";
                }
            }
        }
    }
}

// The guarded heap: zero-byte requests, the zero-filled variant, the
// failure switch, and damage found by heap_check.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(heap_test, requests_and_release) {
    long before = heap_live_blocks();
    EXPECT_EQ(heap_alloc(0), nullptr);
    EXPECT_EQ(heap_alloc_zero(0), nullptr);
    uint8_t *a = static_cast<uint8_t *>(heap_alloc_zero(100000));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100000; i++) ASSERT_EQ(a[i], 0);
    std::memset(a, 0xFF, 100000);  // every byte of the block is the caller's
    EXPECT_EQ(heap_live_blocks(), before + 1);
    EXPECT_EQ(heap_is_sound(), 1);
    heap_free(a);
    heap_free(nullptr);
    EXPECT_EQ(heap_live_blocks(), before);
}

TEST(heap_test, nth_allocation_fails_once) {
    heap_fail_nth(3);
    void *a = heap_alloc(8);
    void *b = heap_alloc(8);
    void *c = heap_alloc(8);
    void *d = heap_alloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    heap_free(a);
    heap_free(b);
    heap_free(d);
}

TEST(heap_test, damage_ends_the_process_with_status_1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overrun = [] {
        uint8_t *p = static_cast<uint8_t *>(heap_alloc(16));
        p[16] = 0;  // one byte past the end, into the guard
        heap_check();
    };
    auto underrun = [] {
        uint8_t *p = static_cast<uint8_t *>(heap_alloc(16));
        p[-1] = 0;
        heap_check();
    };
    EXPECT_EXIT(overrun(), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(underrun(), testing::ExitedWithCode(1), "");
    heap_check();  // the parent's heap is sound: returns
}

// Writes n bytes of value past the end of a block of size bytes.  Without
// AddressSanitizer's checks, since the bytes past the back guard are not
// the block's: this is the stray write that the heap has to survive.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
void overrun_by(uint8_t *p, size_t size, size_t n, uint8_t value) {
    volatile uint8_t *v = p;
    for (size_t i = 0; i < n; i++) v[size + i] = value;
}

TEST(heap_test, every_kind_of_damage_ends_the_process_with_status_1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case damages the heap, then releases or checks: the child must
    // end through exit(1) whichever of the two finds it, never by a signal.
    // A 1000-byte block has room behind it for a 48-byte stray write that
    // stays clear of the allocator's own records in every build.
    constexpr size_t BLOCK = 1000;
    struct {
        const char *what;
        void (*damage)(void);
    } cases[] = {
        {"overrun, then freed", [] {
             uint8_t *p = static_cast<uint8_t *>(heap_alloc(BLOCK));
             p[BLOCK + 15] ^= 1;  // the last byte of the back guard
             heap_free(p);
         }},
        {"underrun, then freed", [] {
             uint8_t *p = static_cast<uint8_t *>(heap_alloc(BLOCK));
             p[-16] ^= 0x80;  // the first byte of the front guard
             heap_free(p);
         }},
        {"both guards zeroed just before the release of a window", [] {
             uint8_t *w = static_cast<uint8_t *>(heap_alloc(26624));
             uint8_t *other = static_cast<uint8_t *>(heap_alloc(64));
             std::memset(w - 16, 0, 16);
             std::memset(w + 26624, 0, 16);
             heap_free(w);
             heap_free(other);
         }},
        {"double free", [] {
             void *p = heap_alloc(BLOCK);
             void *keep = heap_alloc(BLOCK);  // the heap is not empty
             heap_free(p);
             heap_free(p);
             heap_free(keep);
         }},
        {"double free of the only block", [] {
             void *p = heap_alloc(BLOCK);
             heap_free(p);
             heap_free(p);
         }},
        {"pointer into the middle of a block", [] {
             uint8_t *p = static_cast<uint8_t *>(heap_alloc(BLOCK));
             heap_free(p + 16);
         }},
        {"pointer the heap never gave out", [] {
             static uint8_t not_ours[64];
             void *keep = heap_alloc(BLOCK);
             heap_free(not_ours + 32);
             heap_free(keep);
         }},
        {"block of plain malloc", [] {
             void *p = std::malloc(64);
             heap_free(p);
         }},
        {"48 bytes past a live block, then checked", [] {
             uint8_t *a = static_cast<uint8_t *>(heap_alloc(BLOCK));
             void *b = heap_alloc(BLOCK);
             overrun_by(a, BLOCK, 48, 0);
             heap_check();
             heap_free(b);
         }},
        {"48 bytes past a live block, then freed", [] {
             uint8_t *a = static_cast<uint8_t *>(heap_alloc(BLOCK));
             overrun_by(a, BLOCK, 48, 0x5A);
             heap_free(a);
         }},
        {"the old guard values written by the data", [] {
             uint8_t *p = static_cast<uint8_t *>(heap_alloc(BLOCK));
             std::memset(p - 16, 0xFB, 16);
             std::memset(p + BLOCK, 0xFD, 16);
             heap_check();
         }},
        {"a palette index of 0xFD written one past the end", [] {
             uint8_t *p = static_cast<uint8_t *>(heap_alloc(BLOCK));
             // The guard's first byte is random: one run in 256 it is 0xFD
             // already, and the index written is then another one.
             uint8_t index = p[BLOCK] == 0xFD ? 0xFC : 0xFD;
             std::memset(p, index, BLOCK + 1);
             heap_free(p);
         }},
        {"the front guard copied behind the block", [] {
             uint8_t *p = static_cast<uint8_t *>(heap_alloc(BLOCK));
             std::memcpy(p + BLOCK, p - 16, 16);
             heap_check();
         }},
        {"the guards of another block copied over", [] {
             uint8_t *a = static_cast<uint8_t *>(heap_alloc(BLOCK));
             uint8_t *b = static_cast<uint8_t *>(heap_alloc(BLOCK));
             std::memcpy(b - 16, a - 16, 16);
             std::memcpy(b + BLOCK, a + BLOCK, 16);
             heap_free(b);
             heap_free(a);
         }},
        {"zero-filled large block overrun", [] {
             size_t big = size_t{5} << 20;  // a mapping of its own
             uint8_t *p = static_cast<uint8_t *>(heap_alloc_zero(big));
             p[big] ^= 0xFF;
             heap_free(p);
         }},
    };
    // A release that meets damage marks the heap unsound; the program's
    // next check ends it.
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                c.damage();
                heap_check();
            },
            testing::ExitedWithCode(1), "")
            << c.what;
    }
    heap_check();  // the parent's heap is sound: returns
}

TEST(heap_test, data_of_any_value_is_not_damage) {
    // The caller's bytes may hold any value, the old guard bytes
    // included: only bytes outside the block count as damage.
    uint8_t *a = static_cast<uint8_t *>(heap_alloc(40));
    std::memset(a, 0xFD, 40);  // every byte value belongs to the caller
    std::memset(a, 0xFB, 40);
    EXPECT_EQ(heap_is_sound(), 1);
    heap_free(a);
    EXPECT_EQ(heap_is_sound(), 1);
}

TEST(heap_test, many_live_blocks) {
    // Tens of thousands of live blocks, released in an order unlike the
    // order of allocation: the table grows and shrinks, every block is
    // found, and the counts stay exact.
    long before = heap_live_blocks();
    size_t bytes_before = heap_live_bytes();
    constexpr int N = 50000;
    std::vector<uint8_t *> blocks(N);
    size_t total = 0;
    for (int i = 0; i < N; i++) {
        size_t size = 1 + static_cast<size_t>(i % 97);
        blocks[static_cast<size_t>(i)] = static_cast<uint8_t *>(heap_alloc(size));
        ASSERT_NE(blocks[static_cast<size_t>(i)], nullptr);
        std::memset(blocks[static_cast<size_t>(i)], i & 0xFF, size);
        total += size;
    }
    EXPECT_EQ(heap_live_blocks(), before + N);
    EXPECT_EQ(heap_live_bytes(), bytes_before + total);
    EXPECT_EQ(heap_is_sound(), 1);
    for (int step = 0; step < 7; step++) {  // every 7th from a different start
        for (int i = step; i < N; i += 7) {
            heap_free(blocks[static_cast<size_t>(i)]);
            blocks[static_cast<size_t>(i)] = nullptr;
        }
        EXPECT_EQ(heap_is_sound(), 1) << step;
    }
    EXPECT_EQ(heap_live_blocks(), before);
    EXPECT_EQ(heap_live_bytes(), bytes_before);
    heap_check();
}

}  // namespace

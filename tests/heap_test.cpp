// The guarded heap: zero-byte requests, the zero-filled variant, the
// failure switch, and damage found by heap_check.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace

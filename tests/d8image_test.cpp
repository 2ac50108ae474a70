// The D8 record's release functions: each buffer released once, the
// pointers null afterwards, a second release doing nothing.
#include "d8/d8image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/heap.h"

namespace {

struct holding {
    const char *what;
    bool code, pixels, image;
};

const holding CASES[] = {
    {"nothing", false, false, false},
    {"the code stream", true, false, false},
    {"both streams", true, true, false},
    {"both streams and the image", true, true, true},
    {"the image alone (a decoded file)", false, false, true},
};

// A record holding the buffers of h, on the guarded heap.
d8_image record(const holding &h) {
    d8_image img;
    std::memset(&img, 0, sizeof img);
    if (h.code) img.code_stream = static_cast<uint8_t *>(heap_alloc(16));
    if (h.pixels) img.pixel_stream = static_cast<uint8_t *>(heap_alloc(32));
    if (h.image) img.image = static_cast<uint8_t *>(heap_alloc(48));
    return img;
}

TEST(d8image_test, releases_leave_no_buffer_and_no_pointer) {
    for (const holding &h : CASES) {
        SCOPED_TRACE(h.what);
        long before = heap_live_blocks();
        d8_image img = record(h);
        d8_free_streams(&img);
        EXPECT_EQ(img.code_stream, nullptr);
        EXPECT_EQ(img.pixel_stream, nullptr);
        EXPECT_EQ(img.image != nullptr, h.image);  // the image stays
        EXPECT_EQ(heap_live_blocks(), before + (h.image ? 1 : 0));
        d8_free(&img);
        EXPECT_EQ(img.image, nullptr);
        EXPECT_EQ(heap_live_blocks(), before);
        d8_free(&img);  // a second release does nothing
        d8_free_streams(&img);
        EXPECT_EQ(heap_live_blocks(), before);
        EXPECT_TRUE(heap_is_sound());
    }
}

}  // namespace

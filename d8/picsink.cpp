// A sink that fills one buffer with the whole picture (d8/picsink.h).
#include "d8/picsink.h"

#include <cstring>

#include "platform/heap.h"

namespace {

int pic_begin(void *user, const d8_image *img) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    s->width = static_cast<uint32_t>(static_cast<int16_t>(img->hdr.width));
    s->height = static_cast<uint32_t>(static_cast<int16_t>(img->hdr.height));
    s->filled = 0;
    uint64_t total = static_cast<uint64_t>(s->width) * s->height;  // both below 32768: no overflow
    s->image = static_cast<uint8_t *>(heap_alloc_zero(static_cast<size_t>(total)));
    if (s->image == nullptr) {
        s->no_room = total;
        return 1;  // no room for the picture: the decode stops
    }
    return 0;
}

// Where the byte at offset at of the rows as they come lies in the buffer.
uint8_t *spot(const d8_picsink *s, uint64_t at) {
    if (!s->top_first) return s->image + at;
    uint64_t row = at / s->width;
    return s->image + (s->height - 1 - row) * s->width + at % s->width;
}

uint8_t *pic_place(void *user, uint32_t count) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    uint64_t total = static_cast<uint64_t>(s->width) * s->height;
    if (s->top_first || count > total - s->filled) return nullptr;  // only in stored order, inside the picture
    return s->image + s->filled;
}

int pic_placed(void *user, uint32_t count) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    s->filled += count;
    return 0;
}

int pic_rows(void *user, const uint8_t *data, uint32_t count) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    uint64_t total = static_cast<uint64_t>(s->width) * s->height;
    if (count > total - s->filled) count = static_cast<uint32_t>(total - s->filled);  // never past the picture
    while (count > 0) {
        // Up to the end of the current row: a row is contiguous in either order.
        uint32_t in_row = static_cast<uint32_t>(s->width - s->filled % s->width);
        uint32_t n = count < in_row ? count : in_row;
        std::memcpy(spot(s, s->filled), data, n);
        s->filled += n;
        data += n;
        count -= n;
    }
    return 0;
}

}  // namespace

const d8_row_hooks D8_PICSINK_HOOKS = {pic_begin, pic_place, pic_placed, pic_rows};

// A sink that fills one buffer with the whole picture (d8/picsink.h).
#include "d8/picsink.h"

#include <cstring>

#include "platform/heap.h"

namespace {

constexpr int HOLD_WHOLE = 0;  // the whole buffer from the start, rows put in their places
constexpr int HOLD_GROW = 1;   // a buffer that grows with the rows, in the order they come
constexpr int HOLD_DROP = 2;   // the decode is bound to fail: nothing is held

// A buffer that grows starts with room for GROW_FIRST bytes (or the bytes
// at hand, when more) and jumps to GROW_SECOND at its first growth: from
// that size the heap maps a block of its own, whose pages cost nothing
// until touched, where each step below it would fault in and copy small
// pages.  Then it doubles, up to the picture's size.
constexpr uint64_t GROW_FIRST = 64 * 1024;
constexpr uint64_t GROW_SECOND = 4 * 1024 * 1024;

uint64_t total_of(const d8_picsink *s) { return static_cast<uint64_t>(s->width) * s->height; }

int pic_begin(void *user, const d8_image *img) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    s->width = static_cast<uint32_t>(static_cast<int16_t>(img->hdr.width));
    s->height = static_cast<uint32_t>(static_cast<int16_t>(img->hdr.height));
    s->filled = 0;
    s->held = 0;
    s->mode = d8_stream_assured() ? HOLD_WHOLE : d8_stream_can_fill() ? HOLD_GROW : HOLD_DROP;
    if (s->mode != HOLD_WHOLE) return 0;
    uint64_t total = total_of(s);  // both below 32768: no overflow
    s->image = static_cast<uint8_t *>(heap_alloc(static_cast<size_t>(total)));
    if (s->image == nullptr) {
        s->no_room = total;
        return 1;  // no room for the picture: the decode stops
    }
    s->held = total;
    return 0;
}

// Room for count more bytes in a growing buffer: 0, or 1 when there is
// none (no_room set).
int make_room(d8_picsink *s, uint64_t count) {
    if (count <= s->held - s->filled) return 0;
    uint64_t total = total_of(s);
    uint64_t room = s->held == 0 ? (count > GROW_FIRST ? count : GROW_FIRST)
                                 : (2 * s->held > GROW_SECOND ? 2 * s->held : GROW_SECOND);
    if (room < s->filled + count) room = s->filled + count;
    if (room > total) room = total;
    uint8_t *bigger = static_cast<uint8_t *>(heap_alloc(static_cast<size_t>(room)));
    if (bigger == nullptr) {
        s->no_room = room;
        return 1;  // no room for more of the picture
    }
    if (s->filled > 0) std::memcpy(bigger, s->image, static_cast<size_t>(s->filled));
    heap_free(s->image);
    s->image = bigger;
    s->held = room;
    return 0;
}

// Where the byte at offset at of the rows as they come lies in the buffer.
uint8_t *spot(const d8_picsink *s, uint64_t at) {
    if (!s->top_first || s->mode != HOLD_WHOLE) return s->image + at;
    uint64_t row = at / s->width;
    return s->image + (s->height - 1 - row) * s->width + at % s->width;
}

uint8_t *pic_place(void *user, uint32_t count) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    if (s->mode == HOLD_DROP || count > total_of(s) - s->filled) return nullptr;  // inside the picture only
    if (s->top_first && s->mode == HOLD_WHOLE) return nullptr;  // the rows' order turns: no straight read
    if (s->mode == HOLD_GROW && make_room(s, count) != 0) return nullptr;
    return s->image + s->filled;
}

int pic_placed(void *user, uint32_t count) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    s->filled += count;
    return 0;
}

int pic_rows(void *user, const uint8_t *data, uint32_t count) {
    d8_picsink *s = static_cast<d8_picsink *>(user);
    if (s->mode == HOLD_DROP) return 0;
    uint64_t total = total_of(s);
    if (count > total - s->filled) count = static_cast<uint32_t>(total - s->filled);  // never past the picture
    if (s->mode == HOLD_GROW && make_room(s, count) != 0) return 1;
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

void d8_picsink_finish(d8_picsink *s) {
    if (!s->top_first || s->mode != HOLD_GROW || s->image == nullptr) return;
    // Rows i and height - 1 - i change places, through a piece of the stack
    // at a time.
    uint8_t piece[4096];
    for (uint32_t i = 0; i < s->height / 2; i++) {
        uint8_t *a = s->image + static_cast<size_t>(i) * s->width;
        uint8_t *b = s->image + static_cast<size_t>(s->height - 1 - i) * s->width;
        for (uint32_t at = 0; at < s->width; at += sizeof piece) {
            size_t n = s->width - at < sizeof piece ? s->width - at : sizeof piece;
            std::memcpy(piece, a + at, n);
            std::memcpy(a + at, b + at, n);
            std::memcpy(b + at, piece, n);
        }
    }
}

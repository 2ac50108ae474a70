// The whole picture in memory: a sink for the streamed decode
// (d8/bandrun.h) that fills one buffer of width * height palette indices,
// rows bottom row first as the file stores them, or top row first.
//
// Memory follows what the file really holds.  A picture whose decode is
// sure to succeed (its codes fill it and the road surely delivers its
// pixel stream: d8_stream_assured) gets its whole buffer when the decode
// begins, and a plain picture's rows are read straight into it.  One
// whose decode is bound to fail gets none: its rows are dropped (the
// decode still runs, since the mask positions depend on its blends).  Any
// other grows as its rows arrive, doubling, so that a header that claims
// a gigabyte for a few bytes of input costs what the rows take; its rows
// are turned top row first, where asked, when the decode is over.
#pragma once

#include <cstdint>

#include "d8/bandrun.h"

struct d8_picsink {
    int top_first;      // 1: rows top row first, else as stored
    uint8_t *image;     // the picture's indices (room for held bytes); owned by the caller once finished
    uint32_t width;     // bytes of a row
    uint32_t height;    // rows
    uint64_t filled;    // bytes of rows so far, in the order they came
    uint64_t held;      // bytes image has room for
    int mode;           // how the rows are held (picsink.cpp)
    uint64_t no_room;   // the bytes an allocation that failed asked for, else 0
};

// The hooks; their user pointer is a d8_picsink, zero-filled but for
// top_first before the decode.  An allocation that fails stops the decode
// (no_room set).
extern const d8_row_hooks D8_PICSINK_HOOKS;

// After a decode that succeeded: the rows in the order asked for.
void d8_picsink_finish(d8_picsink *s);

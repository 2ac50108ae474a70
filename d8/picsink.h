// The whole picture in memory: a sink for the streamed decode
// (d8/bandrun.h) that fills one buffer of width * height palette indices,
// rows bottom row first as the file stores them, or top row first.
//
// The buffer is allocated when the decode begins (zero-filled: the pages of
// a large one come zeroed from the system and cost nothing until a row is
// put there, so memory follows what the file really decodes to), and a
// plain picture's rows are read straight into it where the order allows.
#pragma once

#include <cstdint>

#include "d8/bandrun.h"

struct d8_picsink {
    int top_first;      // 1: rows top row first, else as stored
    uint8_t *image;     // the picture's indices, once begun; owned by the caller then
    uint32_t width;     // bytes of a row
    uint32_t height;    // rows
    uint64_t filled;    // bytes of rows so far, in the order they came
    uint64_t no_room;   // the bytes an allocation that failed asked for, else 0
};

// The hooks; their user pointer is a d8_picsink, zero-filled but for
// top_first before the decode.  A begin that gets no buffer stops the
// decode (no_room set).
extern const d8_row_hooks D8_PICSINK_HOOKS;

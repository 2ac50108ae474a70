// The block decoder's band loop and its reference run over a whole image:
// d8_unblock_band (with the image's similarity table) or d8_unblock_row2,
// band after band on the loaded streams, with everything either leaves
// behind.  Shared by the block decoder's tests and the differential fuzz
// target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d8/d8band.h"

struct band_run {
    std::vector<uint8_t> out;  // width * height pixels, 0 where no band wrote
    std::vector<int> statuses;  // one per band; every band is decoded, also after a failure
    size_t codes_used;          // code-stream bytes the bands took
    size_t pixels_used;         // pixel-stream bytes the bands took
    int left, up;               // mask positions afterwards
    std::vector<int> columns;   // per column: its colour while flat, else -1
};

// Runs the bands of img (a type-32 record, streams of hdr.code_size and
// hdr.pixel_size bytes) with the mask positions set to left and up first;
// fast selects d8_unblock_band with similar, else d8_unblock_row2.
band_run run_bands(const d8_image *img, const d8_similar_bits *similar, bool fast, int left, int up);

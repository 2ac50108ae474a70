// The two roads of a conversion run on the same file, for the tests and
// the differential fuzz target that hold them against each other: the
// whole image (d8_read, d8_decompress, bmp_write) and the stream
// (d8_read_stream, its rows written by bmp_stream as they come).
#pragma once

#include <cstdint>
#include <vector>

#include "d8/decomp8.h"

// What one road made of a file.
struct road_result {
    int load;                   // the load's status
    int decode;                 // the decode's, D8_OK when the load failed
    d8_detail detail;           // d8_last_detail afterwards
    std::vector<uint8_t> bmp;   // the BMP file, empty unless both succeeded
    int left, up;               // the dither-mask positions afterwards
    int began;                  // stream road: 1 when the rows' output began
    uint64_t rows_bytes;        // stream road: pixel bytes handed to the output
    long live_blocks;           // heap blocks alive afterwards, less those before
};

// Each road on file, the mask positions set to left and up first; the
// stream road's file opened in non-blocking mode when nonblocking is 1,
// as the driver opens its inputs.
road_result road_whole(const std::vector<uint8_t> &file, int left, int up);
road_result road_stream(const std::vector<uint8_t> &file, int left, int up, int nonblocking = 0);

// The first difference between two results, or null when they agree (the
// stream road's own fields aside).
const char *road_difference(const road_result &whole, const road_result &stream);

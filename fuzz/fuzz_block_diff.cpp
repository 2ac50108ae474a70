// Differential fuzz target: the block decoder's band loop (d8_unblock_band
// with the image's similarity table, every build the processor can run)
// against the reference band decoder (d8_unblock_row2) on the same
// type-32 streams (tests/support/bandrun.h):
// the same pixels, band statuses, stream bytes taken, mask positions and
// column states, and a similarity table that agrees with d8_similar.
// Input: width (2 bytes, 1 to 2048), height (1 to 64), the two mask
// positions, a palette seed, a count k and k palette entries of 4 bytes,
// the code stream's size (2 bytes), the code stream, the pixel stream.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "d8/d8band.h"
#include "tests/support/bandrun.h"
#include "tests/support/d8fixture.h"

namespace {

void differ(const char *what) {
    std::fprintf(stderr, "band loop and reference differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    int w = 1 + ((data[0] | data[1] << 8) & 0x7FF);
    int h = 1 + (data[2] & 0x3F);
    int left = data[3] % D8_BLEND_LEFT_COUNT;
    int up = data[4] % D8_BLEND_UP_COUNT;
    // Colours 100 to 147 give many similar pairs and some that are not.
    std::vector<uint8_t> pal(1024);
    uint32_t s = data[5] * 2654435761u + 1;
    for (uint8_t &b : pal) {
        s = s * 1103515245u + 12345u;
        b = static_cast<uint8_t>(100 + (s >> 16) % 48);
    }
    size_t at = 6;
    size_t k = data[at++] & 0x7F;
    for (size_t i = 0; i < 4 * k && at < size; i++) pal[i] = data[at++];
    if (at + 2 > size) return 0;
    size_t code_size = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (code_size > size - at) code_size = size - at;
    std::vector<uint8_t> code(data + at, data + at + code_size);
    std::vector<uint8_t> pixels(data + at + code_size, data + size);

    d8_image img;
    d8fix_block_image(&img, w, h, pal, code, pixels);
    d8_similar_bits similar;
    d8_similar_table(&img, &similar);
    for (int a = 0; a < D8_BLOCK_COLOURS; a++) {
        for (int b = 0; b < D8_BLOCK_COLOURS; b++) {
            if (((similar.bits[a * 16 + b / 8] >> (b % 8)) & 1) != d8_similar(&img, a, b)) differ("similarity table");
        }
    }
    band_run want = run_bands(&img, &similar, false, left, up);
    // Every build of the band loop that the processor can run.
    for (int build : {D8_BAND_CODE_PLAIN, D8_BAND_CODE_AVX2, D8_BAND_CODE_AVX512}) {
        if (!d8_band_code_available(build)) continue;
        d8_band_code = build;
        band_run got = run_bands(&img, &similar, true, left, up);
        d8_band_code = D8_BAND_CODE_AUTO;
        if (got.out != want.out) differ("pixels");
        if (got.statuses != want.statuses) differ("band statuses");
        if (got.codes_used != want.codes_used || got.pixels_used != want.pixels_used) differ("stream bytes taken");
        if (got.left != want.left || got.up != want.up) differ("mask positions");
        if (got.columns != want.columns) differ("column states");
    }
    d8_free(&img);
    return 0;
}

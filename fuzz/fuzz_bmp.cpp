// Fuzz target: bytes as a BMP file -> d8pack's reader; a picture it takes
// is packed in d8pack's default form and decoded again, which must give
// back every pixel.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "d8/decomp8.h"
#include "fuzz/fuzz_input.h"
#include "tools/bmpread.h"
#include "tools/d8enc.h"

namespace {

// RLE describes large pictures in few bytes; this keeps runs fast.
constexpr uint64_t PIXELS_MAX = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    d8enc_picture p;
    std::string why;
    if (bmpread_parse(file, &p, &why, PIXELS_MAX) != BMPREAD_OK) return 0;
    if (p.width > 32767 || p.height > 32767) return 0;  // d8pack refuses these
    uint32_t type = 0;
    std::vector<uint8_t> d8 = d8enc_exact(p, &type);
    if (d8.empty()) std::abort();  // every picture read has a D8 form
    FILE *f = fuzz_stream(d8.data(), d8.size());
    if (f == nullptr) return 0;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    if (d8_read(&img, f) != D8_OK || d8_decompress(&img) != D8_OK) std::abort();  // a file of ours refused
    const bool same = std::memcmp(img.image, p.pixels.data(), p.pixels.size()) == 0;
    d8_free(&img);
    if (!same) std::abort();  // the default form changed a pixel
    return 0;
}

// Fuzz target: bytes as an ARJ archive -> the extractor and the loader,
// then the decoder.
#include <cstring>

#include "d8/decomp8.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fuzz_stream(data, size);
    if (f == nullptr) return 0;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    if (d8_read_arj(&img, f) == D8_OK && d8_decompress(&img) == D8_OK) d8_free(&img);
    return 0;
}

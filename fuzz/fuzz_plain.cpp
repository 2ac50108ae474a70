// Fuzz target: bytes as a plain D8 file -> the loader, the decoder and the
// BMP bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "app/bmpout.h"
#include "d8/decomp8.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fuzz_stream(data, size);
    if (f == nullptr) return 0;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    if (d8_read_plain(&img, f) == D8_OK && d8_decompress(&img) == D8_OK) {
        int out = memfd_create("fuzz-bmp", 0);
        if (out >= 0) {
            bmp_write(out, &img);
            close(out);
        }
        d8_free(&img);
    }
    return 0;
}

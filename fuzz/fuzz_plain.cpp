// Fuzz target: bytes as a plain D8 file -> the loader and the decode it
// runs as the bytes arrive (d8_read), and the BMP bytes of the picture.
// Bytes that open with the ARJ mark are an archive's, the archive targets'
// inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/bmpout.h"
#include "d8/decomp8.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/d8fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= 2 && data[0] == 0x60 && data[1] == 0xEA) return 0;
    FILE *f = fuzz_stream(data, size);
    if (f == nullptr) return 0;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    if (d8_read(&img, f) == D8_OK && d8_decompress(&img) == D8_OK) {
        int out = memfd_create("fuzz-bmp", 0);
        if (out >= 0) {
            std::vector<uint8_t> rows;
            d8_picture pic = d8fix_picture_top_first(&img, &rows);
            bmp_write(out, &pic);
            close(out);
        }
        d8_free(&img);
    }
    return 0;
}

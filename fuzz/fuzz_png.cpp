// Fuzz target: bytes -> a picture (width and height 1 to 300, palette_bits
// 0 to 9, a palette of some entries and zeros past them, indices from the
// bytes, some beyond the palette) -> png_write into a memory file -> libpng
// reads it back.  Any libpng error or warning, any other chunk than IHDR,
// PLTE, one IDAT and IEND, a bit depth other than the smallest of 1, 2, 4
// and 8 that holds both the palette's entries and the largest index, a
// palette entry or an index that differs, or a second write that gives
// other bytes, aborts.
//
// The input: width (2 bytes), height (2), palette_bits (1), level (1), the
// largest index allowed (1), the entries given in the palette (1), then
// the indices, each byte taken modulo one more than the largest allowed,
// the bytes used again from the start where they run out.
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/pngout.h"
#include "tests/support/pngread.h"

namespace {

constexpr unsigned SIDE_MAX = 300;  // keeps a run fast; large pictures are the tests' part
constexpr size_t HEAD = 8;          // the input's bytes before the indices

// The bytes png_write gives pic at level.
std::vector<uint8_t> written(const d8_picture *pic, int level) {
    int fd = memfd_create("fuzz-png", 0);
    if (fd < 0) std::abort();
    if (png_write(fd, pic, level, "") != 0) std::abort();  // a memory file takes every byte
    off_t size = lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> file(static_cast<size_t>(size));
    if (size <= 0 || pread(fd, file.data(), file.size(), 0) != size) std::abort();
    close(fd);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEAD) return 0;
    static d8_picture pic;  // the palette record is 1 KiB
    std::memset(&pic, 0, sizeof pic);
    pic.width = 1 + (data[0] | unsigned{data[1]} << 8) % SIDE_MAX;
    pic.height = 1 + (data[2] | unsigned{data[3]} << 8) % SIDE_MAX;
    pic.type = 16;
    pic.archive_method = -1;
    const unsigned bits = data[4] % 10;
    pic.colours = 1u << (bits > 8 ? 8 : bits);
    const int level = data[5] % (PNG_LEVEL_MAX + 1);
    const unsigned allowed = data[6];  // the largest index the bytes may give
    const unsigned given = data[7];    // palette entries in the file; zeros past them
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size; i++) seed = (seed ^ data[i]) * 16777619u;
    for (unsigned i = 0; i < given; i++) {
        for (unsigned k = 0; k < 3; k++) {
            seed = seed * 1664525u + 1013904223u;
            pic.palette[4 * i + k] = static_cast<uint8_t>(seed >> 24);
        }
    }
    std::vector<uint8_t> indices(size_t{pic.width} * pic.height);
    unsigned highest = 0;
    for (size_t i = 0; i < indices.size(); i++) {
        unsigned v = size > HEAD ? data[HEAD + i % (size - HEAD)] % (allowed + 1) : 0;
        indices[i] = static_cast<uint8_t>(v);
        highest = v > highest ? v : highest;
    }
    pic.indices = indices.data();

    std::vector<uint8_t> file = written(&pic, level);
    if (written(&pic, level) != file) std::abort();  // the same picture, other bytes

    // The chunks: IHDR, PLTE, one IDAT, IEND, nothing after; no libpng
    // error or warning.
    pngread_file got = pngread_bytes(file);
    if (!got.whole_chunks || got.chunks != std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}) std::abort();
    if (!got.error.empty()) {
        std::fprintf(stderr, "libpng: %s\n", got.error.c_str());
        std::abort();
    }

    const unsigned entries = pic.colours > highest + 1 ? pic.colours : highest + 1;
    const int depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
    if (got.width != pic.width || got.height != pic.height || got.colour_type != PNG_COLOR_TYPE_PALETTE ||
        got.interlace != PNG_INTERLACE_NONE || got.depth != depth)
        std::abort();
    if (got.plte.size() != 3 * size_t{entries}) std::abort();
    for (unsigned i = 0; i < entries; i++) {
        const uint8_t *bgr = &pic.palette[4 * i];
        if (got.plte[3 * i] != bgr[2] || got.plte[3 * i + 1] != bgr[1] || got.plte[3 * i + 2] != bgr[0]) std::abort();
    }
    if (got.indices != indices) std::abort();
    return 0;
}

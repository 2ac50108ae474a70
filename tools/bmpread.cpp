// Reader of 8-bit palettised BMP files.
//
// File header (14 bytes): "BM", u32 bfSize, two u16 reserved, u32
// bfOffBits.  Info header: u32 biSize, i32 biWidth, i32 biHeight, u16
// biPlanes, u16 biBitCount, u32 biCompression, u32 biSizeImage, two i32
// resolutions, u32 biClrUsed, u32 biClrImportant; all little-endian.  The
// colour table follows the info header; the rows start at bfOffBits, each
// of biWidth bytes raised to a multiple of 4.  bfSize and biSizeImage are
// not relied on (writers leave them 0 or wrong); the bytes present are.
// Every offset is checked against the bytes at hand before it is read.
#include "tools/bmpread.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace {

constexpr uint32_t INFO_V4 = 108;       // BITMAPV4HEADER
constexpr uint32_t INFO_V5 = 124;       // BITMAPV5HEADER
constexpr uint32_t BI_RGB = 0;          // uncompressed
constexpr uint32_t ROW_ALIGN = 4;       // rows are padded to this many bytes
constexpr unsigned PALETTE_BITS_MAX = 8;

uint32_t get_u16(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8);
}

uint32_t get_u32(const std::vector<uint8_t> &b, size_t at) {
    return get_u16(b, at) | (get_u16(b, at + 2) << 16);
}

// The smallest n with 2^n >= colours, for colours 1..256.
uint8_t bits_for(uint32_t colours) {
    unsigned n = 0;
    while (n < PALETTE_BITS_MAX && (1u << n) < colours) n++;
    return static_cast<uint8_t>(n);
}

}  // namespace

int bmpread_parse(const std::vector<uint8_t> &file, d8enc_picture *out) {
    const uint64_t size = file.size();
    if (size < BMPREAD_FILE_HEADER + BMPREAD_INFO_HEADER) return BMPREAD_ERR_TRUNCATED;  // headers cut off
    if (file[0] != 'B' || file[1] != 'M') return BMPREAD_ERR_FORMAT;  // no BMP signature
    const uint32_t off_bits = get_u32(file, 10);
    const uint32_t info_size = get_u32(file, 14);
    if (info_size != BMPREAD_INFO_HEADER && info_size != INFO_V4 && info_size != INFO_V5) {
        return BMPREAD_ERR_FORMAT;  // an info header of another kind
    }
    const uint64_t table_at = BMPREAD_FILE_HEADER + static_cast<uint64_t>(info_size);
    if (table_at > size) return BMPREAD_ERR_TRUNCATED;  // info header cut off

    const int32_t width = static_cast<int32_t>(get_u32(file, 18));
    const int32_t height = static_cast<int32_t>(get_u32(file, 22));
    const uint32_t planes = get_u16(file, 26);
    const uint32_t bit_count = get_u16(file, 28);
    const uint32_t compression = get_u32(file, 30);
    uint32_t colours = get_u32(file, 46);
    if (planes != 1 || bit_count != 8) return BMPREAD_ERR_FORMAT;  // not 8 bits per pixel
    if (compression != BI_RGB) return BMPREAD_ERR_FORMAT;         // compressed or bit fields
    if (width < 0) return BMPREAD_ERR_FORMAT;                     // no negative widths
    // |height| without negating INT32_MIN.
    const uint32_t rows = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
    const uint32_t cols = static_cast<uint32_t>(width);
    if (cols > BMPREAD_SIDE_MAX || rows > BMPREAD_SIDE_MAX) return BMPREAD_ERR_FORMAT;  // too large for a D8
    if (colours == 0) colours = BMPREAD_COLOURS_MAX;
    if (colours > BMPREAD_COLOURS_MAX) return BMPREAD_ERR_FORMAT;  // more colours than 8 bits name

    const uint64_t table_bytes = 4ull * colours;
    if (table_bytes > size - table_at) return BMPREAD_ERR_TRUNCATED;  // colour table cut off
    if (off_bits < table_at + table_bytes) return BMPREAD_ERR_FORMAT;  // rows overlap the table
    if (off_bits > size) return BMPREAD_ERR_TRUNCATED;                 // rows start past the end

    const uint64_t stride = (static_cast<uint64_t>(cols) + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
    const uint64_t row_bytes = stride * rows;  // at most 65536 * 65535: no overflow
    if (row_bytes > size - off_bits) return BMPREAD_ERR_TRUNCATED;  // pixel rows cut off

    d8enc_picture p;
    p.width = static_cast<uint16_t>(cols);
    p.height = static_cast<uint16_t>(rows);
    p.palette_bits = bits_for(colours);
    p.palette.assign(file.begin() + static_cast<ptrdiff_t>(table_at),
                     file.begin() + static_cast<ptrdiff_t>(table_at + table_bytes));
    p.pixels.resize(static_cast<size_t>(cols) * rows);
    for (uint32_t r = 0; r < rows; r++) {
        // Row 0 of the picture is the bottom row: the file's first row when
        // the height is positive, its last when it is negative.
        const uint32_t file_row = height < 0 ? rows - 1 - r : r;
        const uint64_t src = off_bits + stride * file_row;
        std::copy(file.begin() + static_cast<ptrdiff_t>(src),
                  file.begin() + static_cast<ptrdiff_t>(src + cols),
                  p.pixels.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(r) * cols));
    }
    *out = std::move(p);
    return BMPREAD_OK;
}

int bmpread_file(const std::string &path, d8enc_picture *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return BMPREAD_ERR_OPEN;  // cannot open
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    const int failed = std::ferror(f);
    std::fclose(f);
    f = nullptr;
    if (failed) return BMPREAD_ERR_OPEN;  // read error
    return bmpread_parse(bytes, out);
}

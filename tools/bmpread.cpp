// Reader of palettised BMP files.
//
// File header (14 bytes): "BM", u32 bfSize, two u16 reserved, u32
// bfOffBits.  Info header: u32 size; for the 12-byte OS/2 core header u16
// width, u16 height, u16 planes, u16 bits, and a colour table of 3-byte
// entries (blue, green, red); for the 40-byte header and its longer
// versions i32 biWidth, i32 biHeight, u16 biPlanes, u16 biBitCount, u32
// biCompression, u32 biSizeImage, two i32 resolutions, u32 biClrUsed, u32
// biClrImportant, and 4-byte entries (blue, green, red, 0); all
// little-endian.  Uncompressed rows hold width * bits bits, the leftmost
// pixel in the highest bits of the first byte, raised to a multiple of 4
// bytes.  RLE8 and RLE4 data is a list of byte pairs: a count n > 0 and a
// value repeat n pixels (RLE4: the value's high and low nibbles in turn);
// a count 0 is an escape: 0 ends the row, 1 ends the picture, 2 moves the
// position right and down by the next two bytes, and 3-255 are that many
// literal pixels (RLE4: two to a byte) padded to an even number of bytes.
// Pixels an RLE file skips stay 0; pixels past the width but inside the
// row's padded length (as if uncompressed) are dropped.  bfSize and
// biSizeImage are not relied on (writers leave them 0 or wrong); the bytes
// present are.  Every offset is checked against the bytes at hand before
// it is read.
#include "tools/bmpread.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace {

constexpr uint32_t INFO_V2 = 52;        // BITMAPV2INFOHEADER (40 bytes and three masks)
constexpr uint32_t INFO_V3 = 56;        // BITMAPV3INFOHEADER (and an alpha mask)
constexpr uint32_t INFO_V4 = 108;       // BITMAPV4HEADER
constexpr uint32_t INFO_V5 = 124;       // BITMAPV5HEADER
constexpr uint32_t BI_RGB = 0;          // uncompressed
constexpr uint32_t BI_RLE8 = 1;         // run-length coded, 8 bits per pixel
constexpr uint32_t BI_RLE4 = 2;         // run-length coded, 4 bits per pixel
constexpr uint32_t BI_BITFIELDS = 3;    // direct colours with channel masks
constexpr uint32_t BI_JPEG = 4;         // an embedded JPEG image
constexpr uint32_t BI_PNG = 5;          // an embedded PNG image
constexpr uint32_t ROW_ALIGN = 4;       // uncompressed rows are padded to this many bytes
constexpr unsigned PALETTE_BITS_MAX = 8;
constexpr uint8_t RLE_ESCAPE = 0;       // a count of 0 starts an escape
constexpr uint8_t RLE_END_OF_ROW = 0;
constexpr uint8_t RLE_END_OF_PICTURE = 1;
constexpr uint8_t RLE_DELTA = 2;

// Pointing the user to a palettised, uncompressed BMP that d8pack reads.
constexpr char HINT[] = "for example with ImageMagick: convert IN -colors 256 -type palette -compress none BMP3:OUT";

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

// Sets *why (when given) and returns status.
__attribute__((format(printf, 3, 4))) int fail(std::string *why, int status, const char *fmt, ...) {
    if (why != nullptr) {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        *why = line;
    }
    return status;
}

// What the reader knows of the pixel data.
struct layout {
    uint32_t cols = 0;         // width in pixels
    uint32_t rows = 0;         // height in pixels
    uint32_t bits = 0;         // 1, 4 or 8
    uint32_t compression = 0;  // BI_RGB, BI_RLE8 or BI_RLE4
    uint64_t data = 0;         // offset of the pixel data
};

// Bytes of an uncompressed row: width * bits bits raised to whole 4-byte units.
uint64_t row_stride(const layout &l) {
    return (static_cast<uint64_t>(l.cols) * l.bits + 8 * ROW_ALIGN - 1) / (8 * ROW_ALIGN) * ROW_ALIGN;
}

// Uncompressed rows into grid (rows x cols, in file order).
int read_rows(const std::vector<uint8_t> &file, const layout &l, std::vector<uint8_t> &grid, std::string *why) {
    const uint64_t stride = row_stride(l);
    const uint64_t row_bytes = stride * l.rows;  // at most 65536 * 65535: no overflow
    if (row_bytes > file.size() - l.data) {
        return fail(why, BMPREAD_ERR_TRUNCATED, "the pixel rows are cut off (%llu of %llu bytes)",
                    static_cast<unsigned long long>(file.size() - l.data), static_cast<unsigned long long>(row_bytes));
    }
    const unsigned per_byte = 8 / l.bits;
    const unsigned mask = (1u << l.bits) - 1;
    for (uint32_t y = 0; y < l.rows; y++) {
        const uint8_t *src = file.data() + l.data + stride * y;
        uint8_t *dst = grid.data() + static_cast<size_t>(y) * l.cols;
        for (uint32_t x = 0; x < l.cols; x++) {
            // Pixel x sits in byte x / per_byte, the leftmost in the highest bits.
            const unsigned shift = (per_byte - 1 - x % per_byte) * l.bits;
            dst[x] = static_cast<uint8_t>((src[x / per_byte] >> shift) & mask);
        }
    }
    return BMPREAD_OK;
}

// RLE8 or RLE4 data into grid (rows x cols, in file order, zero-filled).
int read_rle(const std::vector<uint8_t> &file, const layout &l, std::vector<uint8_t> &grid, std::string *why) {
    const bool four = l.compression == BI_RLE4;
    const char *name = four ? "RLE4" : "RLE8";
    const size_t end = file.size();
    size_t pos = static_cast<size_t>(l.data);
    // Some writers code each row up to its padded length, as if it were
    // stored uncompressed; pixels past the width up to there are dropped.
    const uint32_t padded = static_cast<uint32_t>(row_stride(l) * 8 / l.bits);
    uint32_t x = 0;
    uint32_t y = 0;
    for (;;) {
        if (end - pos < 2) {
            return fail(why, BMPREAD_ERR_TRUNCATED, "the %s data ends before its end-of-picture mark", name);
        }
        const uint8_t count = file[pos];
        const uint8_t value = file[pos + 1];
        pos += 2;
        if (count != RLE_ESCAPE || value > RLE_DELTA) {
            // A run (count > 0) or literal pixels (escape 3-255).
            const bool literal = count == RLE_ESCAPE;
            const uint32_t n = literal ? value : count;
            if (y >= l.rows) return fail(why, BMPREAD_ERR_FORMAT, "%s pixels below the last row", name);
            if (n > padded - x) {
                return fail(why, BMPREAD_ERR_FORMAT, "an %s run of %u pixels past the end of row %u (at column %u of %u)",
                            name, n, y, x, l.cols);
            }
            uint8_t *dst = grid.data() + static_cast<size_t>(y) * l.cols;
            if (literal) {
                const size_t bytes = four ? (n + 1) / 2 : n;
                if (bytes > end - pos) return fail(why, BMPREAD_ERR_TRUNCATED, "the %s data is cut off", name);
                for (uint32_t i = 0; i < n && x + i < l.cols; i++) {
                    dst[x + i] = four ? static_cast<uint8_t>((file[pos + i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0Fu)
                                      : file[pos + i];
                }
                // Literal bytes are padded to an even number; a pad byte
                // missing at the very end is not needed.
                pos += std::min<size_t>(bytes + bytes % 2, end - pos);
            } else {
                for (uint32_t i = 0; i < n && x + i < l.cols; i++) {
                    dst[x + i] = four ? static_cast<uint8_t>((value >> (i % 2 == 0 ? 4 : 0)) & 0x0Fu) : value;
                }
            }
            x += n;
        } else if (value == RLE_END_OF_ROW) {
            if (y >= l.rows) return fail(why, BMPREAD_ERR_FORMAT, "%s data has more rows than the picture's %u", name, l.rows);
            x = 0;
            y++;
        } else if (value == RLE_END_OF_PICTURE) {
            return BMPREAD_OK;  // the pixels not reached stay 0
        } else {
            if (end - pos < 2) return fail(why, BMPREAD_ERR_TRUNCATED, "the %s data is cut off", name);
            const uint32_t dx = file[pos];
            const uint32_t dy = file[pos + 1];
            pos += 2;
            if (uint64_t{x} + dx > l.cols || uint64_t{y} + dy > l.rows) {
                return fail(why, BMPREAD_ERR_FORMAT, "an %s move by (%u, %u) from (%u, %u) leaves the %ux%u picture", name,
                            dx, dy, x, y, l.cols, l.rows);
            }
            x += dx;
            y += dy;
        }
    }
}

}  // namespace

int bmpread_parse(const std::vector<uint8_t> &file, d8enc_picture *out, std::string *why, uint64_t max_pixels) {
    const uint64_t size = file.size();
    if (size >= 4 && file[0] == 0x89 && file[1] == 'P' && file[2] == 'N' && file[3] == 'G') {
        return fail(why, BMPREAD_ERR_FORMAT, "a PNG file, not a BMP: make it a palettised BMP first, %s", HINT);
    }
    if (size >= 2 && (file[0] != 'B' || file[1] != 'M')) {
        return fail(why, BMPREAD_ERR_FORMAT, "not a BMP file (no \"BM\" at its start): make it one first, %s", HINT);
    }
    if (size < BMPREAD_FILE_HEADER + 4) return fail(why, BMPREAD_ERR_TRUNCATED, "the file header is cut off");
    const uint64_t off_bits = get_u32(file, 10);
    const uint32_t info_size = get_u32(file, 14);
    const bool core = info_size == BMPREAD_CORE_HEADER;
    if (!core && info_size != BMPREAD_INFO_HEADER && info_size != INFO_V2 && info_size != INFO_V3 &&
        info_size != INFO_V4 && info_size != INFO_V5) {
        return fail(why, BMPREAD_ERR_FORMAT, "an info header of %u bytes, of no kind read here (12, 40, 52, 56, 108, 124)",
                    info_size);
    }
    const uint64_t table_at = BMPREAD_FILE_HEADER + static_cast<uint64_t>(info_size);
    if (table_at > size) return fail(why, BMPREAD_ERR_TRUNCATED, "the info header is cut off");

    // Width and height as read, with a negative height for top-down rows.
    int64_t width;
    int64_t height;
    uint32_t planes;
    uint32_t bits;
    uint32_t compression = BI_RGB;
    uint32_t clr_used = 0;
    if (core) {
        width = get_u16(file, 18);
        height = get_u16(file, 20);
        planes = get_u16(file, 22);
        bits = get_u16(file, 24);
    } else {
        width = static_cast<int32_t>(get_u32(file, 18));
        height = static_cast<int32_t>(get_u32(file, 22));
        planes = get_u16(file, 26);
        bits = get_u16(file, 28);
        compression = get_u32(file, 30);
        clr_used = get_u32(file, 46);
    }
    if (planes != 1) return fail(why, BMPREAD_ERR_FORMAT, "%u colour planes; a BMP has 1", planes);
    if (bits == 16 || bits == 24 || bits == 32) {
        return fail(why, BMPREAD_ERR_FORMAT, "%u-bit BMP: reduce it to 256 colours first, %s", bits, HINT);
    }
    if (bits != 1 && bits != 4 && bits != 8) {
        return fail(why, BMPREAD_ERR_FORMAT, "a BMP of %u bits per pixel (1, 4 and 8 are read): convert it first, %s",
                    bits, HINT);
    }
    if (compression == BI_BITFIELDS || compression == BI_JPEG || compression == BI_PNG) {
        const char *kind = compression == BI_BITFIELDS ? "bit fields" : compression == BI_JPEG ? "an embedded JPEG" : "an embedded PNG";
        return fail(why, BMPREAD_ERR_FORMAT, "a BMP with %s: make it a palettised BMP first, %s", kind, HINT);
    }
    if (compression != BI_RGB && compression != BI_RLE8 && compression != BI_RLE4) {
        return fail(why, BMPREAD_ERR_FORMAT, "unknown BMP compression %u", compression);
    }
    if ((compression == BI_RLE8 && bits != 8) || (compression == BI_RLE4 && bits != 4)) {
        return fail(why, BMPREAD_ERR_FORMAT, "%s compression on %u bits per pixel", compression == BI_RLE8 ? "RLE8" : "RLE4",
                    bits);
    }
    if (width <= 0 || height == 0) {
        return fail(why, BMPREAD_ERR_FORMAT, "a picture of %lldx%lld pixels", static_cast<long long>(width),
                    static_cast<long long>(height));
    }
    const uint64_t cols = static_cast<uint64_t>(width);
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);  // int64: INT32_MIN negates safely
    if (cols > BMPREAD_SIDE_MAX || rows > BMPREAD_SIDE_MAX) {
        return fail(why, BMPREAD_ERR_FORMAT, "%llux%llu pixels: a D8 picture is at most %u pixels a side",
                    static_cast<unsigned long long>(cols), static_cast<unsigned long long>(rows), BMPREAD_SIDE_MAX);
    }
    if (cols * rows > max_pixels) {
        return fail(why, BMPREAD_ERR_FORMAT, "%llux%llu pixels: more than the %llu taken",
                    static_cast<unsigned long long>(cols), static_cast<unsigned long long>(rows),
                    static_cast<unsigned long long>(max_pixels));
    }

    // The colour table: biClrUsed entries (0: all 2^bits); the core header
    // has no count, so its table runs up to the pixels, 2^bits at most.
    const uint32_t full = 1u << bits;
    const uint64_t entry = core ? 3 : 4;
    uint64_t colours = clr_used == 0 ? full : clr_used;
    if (colours > full) {
        return fail(why, BMPREAD_ERR_FORMAT, "%llu colours in the table of a %u-bit BMP (at most %u)",
                    static_cast<unsigned long long>(colours), bits, full);
    }
    if (core && off_bits >= table_at && (off_bits - table_at) / entry < colours) colours = (off_bits - table_at) / entry;
    const uint64_t table_bytes = entry * colours;
    if (table_bytes > size - table_at) return fail(why, BMPREAD_ERR_TRUNCATED, "the colour table is cut off");
    if (off_bits < table_at + table_bytes) {
        return fail(why, BMPREAD_ERR_FORMAT, "the pixels (at byte %llu) start inside the colour table",
                    static_cast<unsigned long long>(off_bits));
    }
    if (off_bits > size) return fail(why, BMPREAD_ERR_TRUNCATED, "the pixels start past the end of the file");

    layout l;
    l.cols = static_cast<uint32_t>(cols);
    l.rows = static_cast<uint32_t>(rows);
    l.bits = bits;
    l.compression = compression;
    l.data = off_bits;
    std::vector<uint8_t> grid(static_cast<size_t>(cols * rows), 0);
    const int st = compression == BI_RGB ? read_rows(file, l, grid, why) : read_rle(file, l, grid, why);
    if (st != BMPREAD_OK) return st;  // why is set

    d8enc_picture p;
    p.width = static_cast<uint16_t>(cols);
    p.height = static_cast<uint16_t>(rows);
    p.palette_bits = bits_for(static_cast<uint32_t>(colours == 0 ? 1 : colours));
    p.palette.resize(static_cast<size_t>(4 * colours), 0);
    for (uint64_t i = 0; i < colours; i++) {
        // The fourth byte of a 4-byte entry is kept as it is; 3-byte entries get 0.
        for (uint64_t k = 0; k < entry; k++) p.palette[4 * i + k] = file[table_at + entry * i + k];
    }
    if (height < 0) {
        // Top-down: row 0 of the picture (the bottom row) is the file's last.
        p.pixels.resize(grid.size());
        for (uint32_t r = 0; r < l.rows; r++) {
            const auto src = grid.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(l.rows - 1 - r) * l.cols);
            std::copy(src, src + l.cols, p.pixels.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(r) * l.cols));
        }
    } else {
        p.pixels = std::move(grid);
    }
    *out = std::move(p);
    return BMPREAD_OK;
}

int bmpread_file(const std::string &path, d8enc_picture *out, std::string *why) {
    const bool std_in = path == "-";
    FILE *f = std_in ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail(why, BMPREAD_ERR_OPEN, "cannot open the file");
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    const int failed = std::ferror(f);
    if (!std_in) std::fclose(f);
    f = nullptr;
    if (failed) return fail(why, BMPREAD_ERR_OPEN, "cannot read the file");
    return bmpread_parse(bytes, out, why);
}

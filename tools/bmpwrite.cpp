// Writer of palettised BMP files; the format is described in bmpread.cpp.
//
// RLE data is made greedily row by row: a run of two or more equal pixels
// becomes a count and a value, three or more pixels that start no run
// become a literal escape, one or two such pixels runs of one; each row
// ends with the end-of-row escape and the picture with the end mark.
#include "tools/bmpwrite.h"

#include <cstddef>

namespace {

constexpr uint32_t FILE_HEADER = 14;
constexpr unsigned RLE_COUNT_MAX = 255;
constexpr unsigned LITERAL_MIN = 3;  // escapes 0-2 mean end of row, end of picture, move

void put16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFFu));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFFu));
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    put16(b, v & 0xFFFFu);
    put16(b, (v >> 16) & 0xFFFFu);
}

void set32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFFu);
}

// Equal pixels from row[i] on, at most RLE_COUNT_MAX.
size_t run_at(const uint8_t *row, size_t n, size_t i) {
    size_t r = 1;
    while (i + r < n && r < RLE_COUNT_MAX && row[i + r] == row[i]) r++;
    return r;
}

// One row of RLE8 (four = false) or RLE4 data.
void rle_row(std::vector<uint8_t> &out, const uint8_t *row, size_t n, bool four) {
    size_t i = 0;
    while (i < n) {
        const size_t r = run_at(row, n, i);
        if (r >= 2) {
            out.push_back(static_cast<uint8_t>(r));
            out.push_back(four ? static_cast<uint8_t>((row[i] << 4) | row[i]) : row[i]);
            i += r;
            continue;
        }
        size_t len = 1;
        while (i + len < n && len < RLE_COUNT_MAX && run_at(row, n, i + len) < 2) len++;
        if (len < LITERAL_MIN) {
            for (size_t k = 0; k < len; k++) {
                out.push_back(1);
                out.push_back(four ? static_cast<uint8_t>(row[i + k] << 4) : row[i + k]);
            }
        } else {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(len));
            size_t bytes = four ? (len + 1) / 2 : len;
            for (size_t k = 0; k < bytes; k++) {
                if (!four) {
                    out.push_back(row[i + k]);
                } else {
                    const uint8_t lo = 2 * k + 1 < len ? row[i + 2 * k + 1] : 0;
                    out.push_back(static_cast<uint8_t>((row[i + 2 * k] << 4) | lo));
                }
            }
            if (bytes % 2 != 0) out.push_back(0);  // literals are padded to an even count
        }
        i += len;
    }
    out.push_back(0);
    out.push_back(0);  // end of row
}

}  // namespace

std::vector<uint8_t> bmpw_write(const d8enc_picture &p, const bmpw_options &o) {
    const bool core = o.header == BMPW_CORE;
    if (!core && o.header != BMPW_INFO && o.header != BMPW_V4 && o.header != BMPW_V5) return {};  // unknown header
    if (o.bits != 1 && o.bits != 4 && o.bits != 8) return {};                                  // no palettised depth
    if ((o.compression == BMPW_RLE8 && o.bits != 8) || (o.compression == BMPW_RLE4 && o.bits != 4)) return {};
    if (o.compression > BMPW_RLE4 || (core && (o.compression != BMPW_RGB || o.top_down))) return {};
    const size_t w = p.width;
    const size_t h = p.height;
    if (p.pixels.size() != w * h) return {};  // pixel count does not match
    const uint32_t full = 1u << o.bits;
    const uint32_t colours = o.colours == 0 ? full : o.colours;
    if (colours > full) return {};  // more entries than the depth names

    std::vector<uint8_t> b = {'B', 'M'};
    put32(b, 0);  // bfSize, set below
    put32(b, 0);  // reserved
    put32(b, 0);  // bfOffBits, set below
    put32(b, o.header);
    if (core) {
        put16(b, static_cast<uint32_t>(w));
        put16(b, static_cast<uint32_t>(h));
        put16(b, 1);
        put16(b, o.bits);
    } else {
        put32(b, static_cast<uint32_t>(w));
        put32(b, o.top_down ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h));
        put16(b, 1);
        put16(b, o.bits);
        put32(b, o.compression);
        put32(b, 0);     // biSizeImage, set below
        put32(b, 2835);  // 72 dpi, in pixels per metre
        put32(b, 2835);
        put32(b, o.colours);
        put32(b, 0);     // biClrImportant: all
        b.resize(FILE_HEADER + o.header, 0);  // V4/V5: masks, colour space, intent, profile all 0
    }
    for (uint32_t i = 0; i < colours; i++) {
        // Entries as they are (the fourth byte too); the core header's have three bytes.
        for (uint32_t k = 0; k < (core ? 3u : 4u); k++) b.push_back(4 * i + k < p.palette.size() ? p.palette[4 * i + k] : 0);
    }
    const size_t data_at = b.size();
    set32(b, 10, static_cast<uint32_t>(data_at));
    for (size_t n = 0; n < h; n++) {
        const size_t r = o.top_down ? h - 1 - n : n;  // picture row 0 is the bottom row
        const uint8_t *row = p.pixels.data() + r * w;
        if (o.compression != BMPW_RGB) {
            rle_row(b, row, w, o.compression == BMPW_RLE4);
            continue;
        }
        const size_t stride = (w * o.bits + 31) / 32 * 4;
        std::vector<uint8_t> bytes(stride, 0);
        const unsigned per_byte = 8 / o.bits;
        for (size_t x = 0; x < w; x++) {
            const unsigned shift = (per_byte - 1 - static_cast<unsigned>(x % per_byte)) * o.bits;
            bytes[x / per_byte] = static_cast<uint8_t>(bytes[x / per_byte] | ((row[x] & (full - 1)) << shift));
        }
        b.insert(b.end(), bytes.begin(), bytes.end());
    }
    if (o.compression != BMPW_RGB) {
        b.push_back(0);
        b.push_back(1);  // end of picture
    }
    if (!core) set32(b, 34, static_cast<uint32_t>(b.size() - data_at));
    set32(b, 2, static_cast<uint32_t>(b.size()));
    return b;
}

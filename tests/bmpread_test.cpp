// The BMP reader on files of every header kind, depth and compression
// written by tools/bmpwrite, on hand-made RLE data (escapes, damage) and
// on the kinds it refuses, each with its reason.
#include "tools/bmpread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bmpwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// A w x h picture of indices below `colours`: runs in the even rows, no
// two equal neighbours in the odd ones (literals for the RLE writer).
d8enc_picture picture(uint16_t w, uint16_t h, unsigned colours) {
    // The palette comes from a gradient of 256 entries' worth of bytes whatever `colours` is, so
    // callers can compare any leading part of it with a shorter table read back.
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.palette = d8enc_palette_gradient(16, 16);
    // The fourth byte of the entries gets a value that is mostly not 0 (entry 6 gets 6, entry 7
    // gets 0), so a reader that drops or clears it fails the palette comparison.
    for (size_t i = 0; i < p.palette.size(); i += 4) p.palette[i + 3] = static_cast<uint8_t>(i / 4 % 7);
    for (unsigned y = 0; y < h; y++) {
        for (unsigned x = 0; x < w; x++) {
            // With 16 colours and 13 columns, row 0 is five 0s, five 1s and three 2s, while row 1
            // counts up 3, 4, 5 and on to 15. The step of one in the odd rows keeps neighbours
            // different even after the modulo, down to 2 colours.
            unsigned v = y % 2 == 0 ? x / 5 + y : x + y * 3;
            p.pixels.push_back(static_cast<uint8_t>(v % colours));
        }
    }
    return p;
}

// Little-endian, as BMP header fields are. The top byte is widened to unsigned before its shift,
// since a byte of 0x80 or more would otherwise reach the sign bit of an int. The four bytes must
// lie inside b.
uint32_t u32_at(const bytes &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The counterpart of u32_at: it overwrites four bytes in place, lowest first, and never makes b
// longer.
void put32(bytes &b, size_t at, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

// A 4 x 2 BMP (40-byte header, 16 entries) with the given pixel data.
bytes with_data(unsigned bits, uint32_t compression, const bytes &data) {
    bmpw_options o;
    o.bits = bits;
    o.compression = compression;
    o.colours = 16;
    bytes b = bmpw_write(picture(4, 2, 16), o);
    // Offset 10 of a BMP holds where the pixel data starts. Cutting there keeps the headers and
    // the colour table and drops the rows the writer coded, so the given data stands alone behind
    // the table.
    b.resize(u32_at(b, 10));
    b.insert(b.end(), data.begin(), data.end());
    // Offset 2 holds the size of the whole file, which changed with the data. Keeping it true
    // means that a truncation reported by the reader comes from the data itself.
    put32(b, 2, static_cast<uint32_t>(b.size()));
    return b;
}

}  // namespace

// Every header kind, depth and compression, bottom-up and top-down, with a
// full and a short colour table: read back to the same pixels, palette
// and palette size.
TEST(bmpread_test, every_kind_reads_back_the_pixels) {
    struct kind {
        const char *what;
        uint32_t header;
        unsigned bits;
        uint32_t compression;
        bool top_down;
        uint32_t colours;  // 0: 2^bits
        uint16_t width;
    };
    // A width of 13 leaves padding in uncompressed rows at each depth: 13 bytes become 16 at 8
    // bits, 7 become 8 at 4 bits, and 2 become 4 at 1 bit. A width of 600 is beyond the 255 pixels
    // that the count byte of an RLE run or literal can hold, so the long literals of the odd rows
    // must be split.
    const kind kinds[] = {
        {"info, 8 bits", BMPW_INFO, 8, BMPW_RGB, false, 0, 13},
        {"info, 8 bits, top-down", BMPW_INFO, 8, BMPW_RGB, true, 0, 13},
        {"info, 8 bits, 200 colours", BMPW_INFO, 8, BMPW_RGB, false, 200, 13},
        {"info, RLE8", BMPW_INFO, 8, BMPW_RLE8, false, 0, 13},
        {"info, RLE8, rows wider than a run", BMPW_INFO, 8, BMPW_RLE8, false, 0, 600},
        {"info, RLE8, top-down", BMPW_INFO, 8, BMPW_RLE8, true, 0, 13},
        {"info, 4 bits", BMPW_INFO, 4, BMPW_RGB, false, 0, 13},
        {"info, 4 bits, 5 colours", BMPW_INFO, 4, BMPW_RGB, false, 5, 13},
        {"info, RLE4", BMPW_INFO, 4, BMPW_RLE4, false, 0, 13},
        {"info, RLE4, rows wider than a run", BMPW_INFO, 4, BMPW_RLE4, false, 0, 600},
        {"info, 1 bit", BMPW_INFO, 1, BMPW_RGB, false, 0, 13},
        {"info, 1 bit, top-down, 1 colour", BMPW_INFO, 1, BMPW_RGB, true, 1, 33},
        {"V4, RLE8", BMPW_V4, 8, BMPW_RLE8, false, 0, 13},
        {"V4, 4 bits, top-down", BMPW_V4, 4, BMPW_RGB, true, 0, 13},
        {"V5, 8 bits, top-down", BMPW_V5, 8, BMPW_RGB, true, 0, 13},
        {"V5, RLE8", BMPW_V5, 8, BMPW_RLE8, false, 0, 13},
        {"V5, RLE4", BMPW_V5, 4, BMPW_RLE4, false, 16, 13},
        {"V5, 1 bit", BMPW_V5, 1, BMPW_RGB, false, 0, 13},
        {"OS/2 core, 8 bits", BMPW_CORE, 8, BMPW_RGB, false, 0, 13},
        {"OS/2 core, 4 bits", BMPW_CORE, 4, BMPW_RGB, false, 0, 13},
        {"OS/2 core, 1 bit", BMPW_CORE, 1, BMPW_RGB, false, 0, 13},
    };
    for (const kind &k : kinds) {
        const unsigned full = 1u << k.bits;
        // Indices may pass a short table: they are kept as they are.
        const d8enc_picture pic = picture(k.width, 7, full);
        // The options repeat the row of the table field by field; a colour count of 0 is passed on
        // as 0, and the full count is worked out again below for the comparison.
        bmpw_options o;
        o.header = k.header;
        o.bits = k.bits;
        o.compression = k.compression;
        o.top_down = k.top_down;
        o.colours = k.colours;
        const bytes file = bmpw_write(pic, o);
        ASSERT_FALSE(file.empty()) << k.what;
        d8enc_picture got;
        std::string why;
        // Fatal, because the comparisons that follow mean nothing without a parsed picture; the
        // reason is printed to show what the reader objected to.
        ASSERT_EQ(bmpread_parse(file, &got, &why), BMPREAD_OK) << k.what << ": " << why;
        EXPECT_EQ(got.width, pic.width) << k.what;
        EXPECT_EQ(got.height, pic.height) << k.what;
        EXPECT_EQ(got.pixels, pic.pixels) << k.what;
        const unsigned colours = k.colours == 0 ? full : k.colours;
        // Only the entries the file's table holds are expected back: 5 colours give 20 bytes, not
        // the 64 of a full 4-bit table.
        bytes palette(pic.palette.begin(), pic.palette.begin() + 4 * colours);
        if (k.header == BMPW_CORE) {
            for (unsigned i = 0; i < colours; i++) palette[4 * i + 3] = 0;  // 3-byte entries
        }
        EXPECT_EQ(got.palette, palette) << k.what;
        // The expected palette size is the smallest power of two that holds the table, not the
        // depth of the file: 5 colours in a 4-bit BMP give 3, 200 give 8, and a single colour
        // gives 0.
        unsigned bits = 0;
        while ((1u << bits) < colours) bits++;
        EXPECT_EQ(got.palette_bits, bits) << k.what;
    }
}

// Hand-made RLE data on a 4 x 2 picture (row 0 first, which is the bottom
// row): the escapes, and every kind of damage with its status and reason.
TEST(bmpread_test, rle_escapes_and_damage) {
    struct rle_case {
        const char *what;
        unsigned bits;
        uint32_t compression;
        bytes data;
        int status;
        bytes pixels;        // when status is BMPREAD_OK
        const char *reason;  // part of the reason otherwise
    };
    // Pixels that the data skips are expected as 0. The move 00 02 01 01 goes from column 0 of row
    // 0 to column 1 of row 1, so the two 5s after it land at indices 5 and 6. RLE4 rows may run
    // into their padding: 4 pixels take 2 bytes, padded to 4, which is room for 8. A run of 8 is
    // therefore taken and its last four pixels dropped, a run of 9 is refused, and so is 6
    // followed by 3. At 8 bits the 4-pixel row has no padding, so 5 is already too many.
    const rle_case cases[] = {
        {"runs and end of picture", 8, BMPW_RLE8, {0x04, 0x07, 0x00, 0x00, 0x02, 0x09, 0x00, 0x01}, BMPREAD_OK,
         {7, 7, 7, 7, 9, 9, 0, 0}, ""},
        {"a move right and down", 8, BMPW_RLE8, {0x00, 0x02, 0x01, 0x01, 0x02, 0x05, 0x00, 0x01}, BMPREAD_OK,
         {0, 0, 0, 0, 0, 5, 5, 0}, ""},
        {"literal pixels, padded", 8, BMPW_RLE8, {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01}, BMPREAD_OK,
         {1, 2, 3, 0, 0, 0, 0, 0}, ""},
        {"end of picture right away", 8, BMPW_RLE8, {0x00, 0x01}, BMPREAD_OK, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"RLE4 run of alternating nibbles", 4, BMPW_RLE4, {0x03, 0x12, 0x00, 0x00, 0x04, 0x33, 0x00, 0x01},
         BMPREAD_OK, {1, 2, 1, 0, 3, 3, 3, 3}, ""},
        {"RLE4 literal of three", 4, BMPW_RLE4, {0x00, 0x03, 0x45, 0x60, 0x00, 0x01}, BMPREAD_OK,
         {4, 5, 6, 0, 0, 0, 0, 0}, ""},
        {"run past the row", 8, BMPW_RLE8, {0x05, 0x01, 0x00, 0x01}, BMPREAD_ERR_FORMAT, {}, "past the end of row 0"},
        {"run past the row after a move", 8, BMPW_RLE8, {0x00, 0x02, 0x03, 0x00, 0x02, 0x01, 0x00, 0x01},
         BMPREAD_ERR_FORMAT, {}, "past the end of row 0"},
        {"literal past the row", 8, BMPW_RLE8, {0x00, 0x05, 1, 2, 3, 4, 5, 0, 0x00, 0x01}, BMPREAD_ERR_FORMAT, {},
         "past the end of row 0"},
        {"RLE4 run past the row", 4, BMPW_RLE4, {0x09, 0x11, 0x00, 0x01}, BMPREAD_ERR_FORMAT, {}, "RLE4 run of 9"},
        {"a move from the row's padding", 4, BMPW_RLE4, {0x06, 0x11, 0x00, 0x02, 0x01, 0x00, 0x00, 0x01},
         BMPREAD_ERR_FORMAT, {}, "leaves the 4x2 picture"},
        {"a run past the row's padding", 4, BMPW_RLE4, {0x06, 0x11, 0x03, 0x11, 0x00, 0x01}, BMPREAD_ERR_FORMAT, {},
         "RLE4 run of 3 pixels past the end of row 0 (at column 6 of 4)"},
        // Writers that code rows up to their padded length (ImageMagick on odd widths).
        {"RLE4 rows coded up to their padding", 4, BMPW_RLE4, {0x08, 0x12, 0x00, 0x00, 0x00, 0x08, 0x34, 0x56, 0x78, 0x9A, 0x00, 0x01},
         BMPREAD_OK, {1, 2, 1, 2, 3, 4, 5, 6}, ""},
        {"pixels below the last row", 8, BMPW_RLE8, {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01},
         BMPREAD_ERR_FORMAT, {}, "below the last row"},
        {"more rows than the picture", 8, BMPW_RLE8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         BMPREAD_ERR_FORMAT, {}, "more rows"},
        {"a move past the right edge", 8, BMPW_RLE8, {0x00, 0x02, 0x05, 0x00, 0x00, 0x01}, BMPREAD_ERR_FORMAT, {},
         "leaves the 4x2 picture"},
        {"a move below the picture", 8, BMPW_RLE8, {0x00, 0x02, 0x00, 0x03, 0x00, 0x01}, BMPREAD_ERR_FORMAT, {},
         "leaves the 4x2 picture"},
        {"no end mark", 8, BMPW_RLE8, {0x04, 0x01}, BMPREAD_ERR_TRUNCATED, {}, "before its end-of-picture mark"},
        {"half a pair", 8, BMPW_RLE8, {0x04, 0x01, 0x00}, BMPREAD_ERR_TRUNCATED, {}, "end-of-picture mark"},
        {"literal cut off", 8, BMPW_RLE8, {0x00, 0x04, 0x01, 0x02}, BMPREAD_ERR_TRUNCATED, {}, "cut off"},
        {"RLE4 literal cut off", 4, BMPW_RLE4, {0x00, 0x04, 0x12}, BMPREAD_ERR_TRUNCATED, {}, "cut off"},
        {"move cut off", 8, BMPW_RLE8, {0x00, 0x02, 0x01}, BMPREAD_ERR_TRUNCATED, {}, "cut off"},
        {"no data at all", 8, BMPW_RLE8, {}, BMPREAD_ERR_TRUNCATED, {}, "end-of-picture mark"},
        {"uncompressed rows cut off", 8, BMPW_RGB, {1, 2, 3, 4, 5}, BMPREAD_ERR_TRUNCATED, {}, "rows are cut off"},
        {"RLE8 on 4 bits", 4, BMPW_RLE8, {0x00, 0x01}, BMPREAD_ERR_FORMAT, {}, "RLE8 compression on 4 bits"},
        {"RLE4 on 8 bits", 8, BMPW_RLE4, {0x00, 0x01}, BMPREAD_ERR_FORMAT, {}, "RLE4 compression on 8 bits"},
    };
    for (const rle_case &c : cases) {
        // The file is first built with a compression that fits its depth, and the one under test
        // is put in afterwards at offset 30, the compression field. This changes the file only in
        // the two mismatched cases: RLE8 on 4 bits starts out as RLE4, and RLE4 on 8 bits as RLE8.
        bytes file = with_data(c.bits, c.compression == BMPW_RGB ? BMPW_RGB : (c.bits == 8 ? BMPW_RLE8 : BMPW_RLE4),
                               c.data);
        put32(file, 30, c.compression);
        d8enc_picture p;
        // A mark that no case could produce, the pictures being 4 wide. It must survive a failed
        // parse, which shows that the reader does not set the width before it knows the data is
        // good.
        p.width = 99;
        std::string why;
        EXPECT_EQ(bmpread_parse(file, &p, &why), c.status) << c.what << ": " << why;
        if (c.status == BMPREAD_OK) {
            EXPECT_EQ(p.pixels, c.pixels) << c.what;
        } else {
            // The reason is searched for anywhere in the message, so the text around it may change
            // without breaking the case.
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
            EXPECT_EQ(p.width, 99) << c.what << ": the picture is left as it was";
        }
    }
}

// What is refused, with the reason a user sees (and the hint towards a
// readable file where another tool can make one).
TEST(bmpread_test, refusals_say_why) {
    // The cases below join this text directly to their own, so the reader must give the advice
    // word for word and right after the complaint.
    const std::string hint = "for example with ImageMagick: convert IN -colors 256 -type palette -compress none BMP3:OUT";
    // An uncompressed 8-bit file that serves as the base: each refusal below changes a single
    // field of a copy, so that field alone can be the cause.
    const bytes good = bmpw_write(picture(4, 2, 16), bmpw_options{});
    struct refusal {
        const char *what;
        // Counted from the start of the file, so the 14 bytes of the file header are included: the
        // info header starts at 14, width is at 18, height at 22, planes at 26, depth at 28,
        // compression at 30 and the colour count at 46.
        size_t at;
        uint32_t value;
        int width;  // bytes written at `at`: 2 or 4
        int status;
        std::string reason;
    };
    // The extremes guard the arithmetic: a height of -2^31 has no positive counterpart in 32 bits,
    // and 2^32 - 1 colours times 4 bytes wraps around. The side limit is held from both sides:
    // 32768 is refused as too wide, while 32767 passes that check and fails only because the file
    // has too few bytes for such rows.
    const refusal cases[] = {
        {"24 bits", 28, 24, 2, BMPREAD_ERR_FORMAT, "24-bit BMP: reduce it to 256 colours first, " + hint},
        {"16 bits", 28, 16, 2, BMPREAD_ERR_FORMAT, "16-bit BMP: reduce it to 256 colours first, " + hint},
        {"32 bits", 28, 32, 2, BMPREAD_ERR_FORMAT, "32-bit BMP: reduce it to 256 colours first, " + hint},
        {"2 bits", 28, 2, 2, BMPREAD_ERR_FORMAT, "a BMP of 2 bits per pixel (1, 4 and 8 are read): convert it first, " + hint},
        {"bit fields", 30, 3, 4, BMPREAD_ERR_FORMAT, "a BMP with bit fields: make it a palettised BMP first, " + hint},
        {"embedded PNG", 30, 5, 4, BMPREAD_ERR_FORMAT, "a BMP with an embedded PNG: make it a palettised BMP first, " + hint},
        {"compression 9", 30, 9, 4, BMPREAD_ERR_FORMAT, "unknown BMP compression 9"},
        {"info header of 64 bytes", 14, 64, 4, BMPREAD_ERR_FORMAT, "an info header of 64 bytes"},
        {"width 0", 18, 0, 4, BMPREAD_ERR_FORMAT, "a picture of 0x2 pixels"},
        {"height 0", 22, 0, 4, BMPREAD_ERR_FORMAT, "a picture of 4x0 pixels"},
        {"width 2^31 - 1", 18, 0x7FFFFFFF, 4, BMPREAD_ERR_FORMAT, "2147483647x2 pixels: a D8 picture is at most 32767 pixels a side"},
        {"height -2^31", 22, 0x80000000, 4, BMPREAD_ERR_FORMAT, "4x2147483648 pixels"},
        {"width 32768", 18, 0x8000, 4, BMPREAD_ERR_FORMAT, "32768x2 pixels: a D8 picture is at most 32767 pixels a side"},
        {"32767 x 2 of 8-bit rows", 18, 0x7FFF, 4, BMPREAD_ERR_TRUNCATED, "the pixel rows are cut off"},
        {"2^32 - 1 colours", 46, 0xFFFFFFFF, 4, BMPREAD_ERR_FORMAT, "4294967295 colours in the table of a 8-bit BMP"},
        {"pixels inside the table", 10, 60, 4, BMPREAD_ERR_FORMAT, "start inside the colour table"},
        {"pixels past the end", 10, 0xFFFFFFFF, 4, BMPREAD_ERR_TRUNCATED, "start past the end"},
        {"two planes", 26, 2, 2, BMPREAD_ERR_FORMAT, "2 colour planes"},
    };
    for (const refusal &c : cases) {
        bytes file = good;
        // The low byte goes first, so 0x7FFF at offset 18 becomes FF 7F 00 00. Planes and depth
        // are 2-byte fields side by side; writing 4 bytes at 26 would also clear the depth at 28.
        for (int i = 0; i < c.width; i++) file[c.at + static_cast<size_t>(i)] = static_cast<uint8_t>((c.value >> (8 * i)) & 0xFF);
        d8enc_picture p;
        std::string why;
        EXPECT_EQ(bmpread_parse(file, &p, &why), c.status) << c.what << ": " << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    struct foreign {
        const char *what;
        bytes file;
        std::string reason;
    };
    // These are whole inputs, not changed fields. The cut table keeps 54 bytes of headers and 100
    // of the table, which is 25 entries. The core header case announces 12 bytes from offset 14,
    // so it needs 26, but the file ends after 20.
    const foreign others[] = {
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}, "a PNG file, not a BMP: make it a palettised BMP first, " + hint},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a'}, "not a BMP file (no \"BM\" at its start): make it one first, " + hint},
        {"empty", {}, "the file header is cut off"},
        {"a table past the end", bytes(good.begin(), good.begin() + 54 + 100), "the colour table is cut off"},
        {"core header cut off", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0, 1, 0}, "the info header is cut off"},
    };
    for (const foreign &c : others) {
        d8enc_picture p;
        std::string why;
        EXPECT_NE(bmpread_parse(c.file, &p, &why), BMPREAD_OK) << c.what;
        // Stricter than the search above: the message must begin with the reason. The exact status
        // is left open here; only success is ruled out.
        EXPECT_EQ(why.find(c.reason), 0u) << c.what << ": " << why;
    }
    // A caller's pixel limit: an RLE picture of 32767 x 32767 is a few bytes.
    bmpw_options o;
    o.compression = BMPW_RLE8;
    // The two data bytes are just the end-of-picture mark, which is a complete RLE picture of any
    // size, so the length of the file sets no bound on the pixels it asks for.
    bytes big = with_data(8, BMPW_RLE8, {0x00, 0x01});
    // Both sides are exactly at the 32767 limit and pass it, yet together they make 1073676289
    // pixels.
    put32(big, 18, 0x7FFF);
    put32(big, 22, 0x7FFF);
    d8enc_picture p;
    std::string why;
    // The limit of 2^20 pixels is the fourth argument. The refusal is one of format, not of
    // truncation, and its message names both the size found and the limit.
    EXPECT_EQ(bmpread_parse(big, &p, &why, 1u << 20), BMPREAD_ERR_FORMAT);
    EXPECT_NE(why.find("32767x32767 pixels: more than the 1048576 taken"), std::string::npos) << why;
}

// D8 image encoder: writes D8 files from a picture, and writes any header
// and streams as given, for damaged files.
//
// A D8 file is a 24-byte little-endian header ("GdbG", u32 type, u16 width,
// u16 height, byte 12 unused, u8 palette_bits, bytes 14-15 unused, u16
// palette_size, u16 code_size, u32 pixel_size), then palette_size palette
// bytes (blue, green, red, 0 per entry), the code stream and the pixel
// stream.  Type 16 stores the pixels plainly, row after row.  Type 32 cuts
// the picture into bands of four rows and each band into blocks two pixels
// wide: a code byte with bit 7 set starts a two-colour block (two code
// bytes, colours 0-127, and one pattern byte in the pixel stream), a code
// byte with bit 7 clear is a run of 1 to 128 raw blocks of eight pixel
// bytes each.  An odd width's last column is not coded; rows below a height
// that is not a multiple of 4 are padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t D8ENC_TYPE_RAW = 16;       // pixels stored plainly
constexpr uint32_t D8ENC_TYPE_BLOCK = 32;     // block-coded pixels
constexpr size_t D8ENC_HEADER_SIZE = 24;      // bytes before the palette
constexpr size_t D8ENC_PALETTE_MAX = 1024;    // 256 entries of 4 bytes
constexpr size_t D8ENC_CODE_MAX = 65535;      // code_size is a 16-bit field
constexpr unsigned D8ENC_BLOCK_W = 2;         // block width in pixels
constexpr unsigned D8ENC_BLOCK_H = 4;         // block height = band height
constexpr unsigned D8ENC_RUN_MAX = 128;       // raw blocks in one run code
constexpr unsigned D8ENC_TWOCOLOR_MAX = 128;  // two-colour blocks use entries 0-127

// A picture to encode.
struct d8enc_picture {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> pixels;   // width*height palette indices, rows in
                                   // image-buffer order (row 0 first)
    std::vector<uint8_t> palette;  // up to 1024 bytes, 4 per entry: blue,
                                   // green, red, 0
    uint8_t palette_bits = 8;      // the converter declares 2^n colours
};

// A type-16 file: header, palette, empty code stream, the pixels as they
// are.  Returns an empty vector when pixels does not hold width*height
// bytes or the palette is longer than 1024 bytes.
std::vector<uint8_t> d8enc_type16(const d8enc_picture &p);

// A type-32 file.  A block whose pixels inside the picture all have one
// colour below 128 becomes a flat two-colour block (pattern 0); one with
// exactly two such colours a two-colour block with c0 the smaller index
// and the pattern's set bits marking c1; every other block is raw, in runs
// of up to 128 blocks that never cross a band.  Raw-block pixels below the
// picture are written as 0.  Returns an empty vector when the code stream
// would exceed 65535 bytes (the size field is 16 bits), or for the same
// bad pictures as d8enc_type16.
std::vector<uint8_t> d8enc_type32(const d8enc_picture &p);

// A type-32 file that the decoder gives back pixel for pixel, whatever
// its dither-mask positions: the same code as d8enc_type32, except that a
// block of one colour c becomes the two-colour block (c, c ^ 1) with an
// empty pattern.  The decoder dithers only flat blocks, those whose two
// colours are equal, so no block of this file is ever dithered and the
// file decodes the same in any run.  Odd widths still lose their last
// column (d8enc_type32_lost).  Empty as for d8enc_type32.
std::vector<uint8_t> d8enc_type32_exact(const d8enc_picture &p);

// The pixels that a type-32 file of p does not give back: those of the
// last column of an odd width that are not 0 (the decoder leaves that
// column 0).
size_t d8enc_type32_lost(const d8enc_picture &p);

// The exact file d8pack writes by default: the smaller of the two exact
// forms, d8enc_type32_exact when it loses no pixel, its code stream fits
// the 16-bit code_size and the picture is at least one block wide, and
// d8enc_type16; a tie keeps the block code.  The block code saves bytes
// on flat areas (three for a block of at most two colours below 128,
// against eight plain) but adds a code byte to every run of raw blocks,
// so on a busy picture, a photograph say, it can be the larger.  *type
// gets the type chosen.  Empty for the bad pictures of d8enc_type16.
std::vector<uint8_t> d8enc_exact(const d8enc_picture &p, uint32_t *type);

// Every header field and stream written as given, for damaged files.
struct d8enc_fields {
    uint8_t magic[4] = {'G', 'd', 'b', 'G'};
    uint32_t type = D8ENC_TYPE_RAW;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t byte12 = 0;           // not interpreted by the reader
    uint8_t palette_bits = 8;
    uint16_t byte14 = 0;          // bytes 14-15, not interpreted
    uint16_t palette_size = 0;    // used only when auto_sizes is false
    uint16_t code_size = 0;       // used only when auto_sizes is false
    uint32_t pixel_size = 0;      // used only when auto_sizes is false
    bool auto_sizes = true;       // sizes from the vectors (cut to the
                                  // field's width when they do not fit)
    std::vector<uint8_t> palette;
    std::vector<uint8_t> code;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> trailing;  // bytes after the pixel stream
};

// Header, palette, code, pixels and trailing bytes, in that order; the
// vectors are written whole whatever the size fields say.
std::vector<uint8_t> d8enc_build(const d8enc_fields &f);

// A w x h picture for fixtures, samples and seeds: flat areas in groups of
// similar colours (entries below 128, with d8enc_palette_gradient(8, 16))
// sprinkled with pixels of entries 130 and up, which the type-32 encoder
// must code as raw blocks; seed shifts the pattern.
d8enc_picture d8enc_test_picture(uint16_t w, uint16_t h, int seed);

// A w x h picture of flat areas two blocks wide and a band high, in the
// eight similar colours 1-8 (with d8enc_palette_gradient(8, 16)): coded as
// type 32 its flat blocks blend with their neighbours, so its pixels
// depend on the dither-mask positions it starts from; seed shifts it.
d8enc_picture d8enc_blending_picture(uint16_t w, uint16_t h, int seed);

// An sRGB colour for the palette helpers.
struct d8enc_rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// Fills palette entries first .. first+count-1 with a straight ramp from
// `from` to `to` (both ends included), growing the palette as needed (new
// entries are black).  Neighbouring entries of a ramp are similar for the
// decoder's dither blending (|db|+|dg|+|dr| < 60) when the ends differ by
// at most 56 * (count - 1) in that sum (each channel rounds by up to 1).
// Entries past 255 are not written.
void d8enc_palette_ramp(std::vector<uint8_t> &palette, unsigned first, unsigned count,
                        d8enc_rgb from, d8enc_rgb to);

// A full palette of `groups` ramps of `per_group` entries each (groups *
// per_group at most 256, the rest black): group g runs from a dark to a
// light shade of its own hue (a quarter of the hue up to the hue itself).
// With per_group of 12 or more, neighbours inside a group are similar.
std::vector<uint8_t> d8enc_palette_gradient(unsigned groups, unsigned per_group);

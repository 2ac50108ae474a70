// The D8 image file and the record it is loaded into and decoded in.
//
// A D8 file, little-endian throughout: a 24-byte header (d8_header) that
// begins with "GdbG", palette_size bytes of palette (at most 1024: four
// bytes an entry, blue, green, red and one not interpreted), code_size
// bytes of code stream and pixel_size bytes of pixel stream; nothing
// follows.  Type 16 stores the pixels plainly, width * height bytes of one
// palette index each, row after row; its code stream is never read.  Type
// 32 block-codes them (d8/d8row.cpp has the code).  Width and height are
// signed 16-bit values.
//
// The record owns its buffers; every release sets its pointer to null, so
// a second release does nothing.  The loader (d8/decomp8.h) fills it, the
// block decoder (d8/d8band.h) turns its streams into the image.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "d8_header is the file's 24 bytes held as they are: a little-endian host is needed");

constexpr uint32_t D8_TYPE_RAW = 16;    // pixels stored plainly
constexpr uint32_t D8_TYPE_BLOCK = 32;  // pixels block-coded
constexpr size_t D8_HEADER_SIZE = 24;
constexpr size_t D8_PALETTE_MAX = 1024;  // 256 entries of 4 bytes

// D8 statuses.
constexpr int D8_OK = 0;
constexpr int D8_ERR_READ = 1;    // the file could not be read
constexpr int D8_ERR_MEMORY = 2;  // a buffer could not be allocated
constexpr int D8_ERR_FORMAT = 3;  // not a valid D8 file (or archive holding one)

// The first 24 bytes of a file, byte for byte as in the file.
struct d8_header {
    uint8_t magic[4];       // "GdbG"
    uint32_t type;          // D8_TYPE_RAW or D8_TYPE_BLOCK
    uint16_t width;         // pixels per row (a signed 16-bit value)
    uint16_t height;        // pixel rows (a signed 16-bit value)
    uint8_t reserved12;     // not interpreted
    uint8_t palette_bits;   // the BMP palette gets 2^palette_bits entries
    uint16_t reserved14;    // not interpreted
    uint16_t palette_size;  // palette bytes after the header, at most 1024
    uint16_t code_size;     // bytes of the code stream
    uint32_t pixel_size;    // bytes of the pixel stream
};
static_assert(sizeof(d8_header) == D8_HEADER_SIZE, "d8_header has the file's layout");
static_assert(offsetof(d8_header, palette_size) == 16 && offsetof(d8_header, pixel_size) == 20,
              "d8_header has the file's layout");

// A D8 file loaded and decoded.  The pointers own their buffers.  The
// loader never holds the pixel stream (its bytes go to the decode as they
// arrive); a caller that holds one whole for the band decoders' cursors
// keeps it in pixel_stream.
struct d8_image {
    uint8_t *pixel_stream;           // pixel_size bytes held by a caller, or null
    uint8_t *code_stream;            // code_size bytes, or null
    uint8_t *image;                  // width * height palette indices, or null
    d8_header hdr;                   // the file's header
    uint8_t palette[D8_PALETTE_MAX];  // the file's palette bytes from the start
};

// Releases code_stream, pixel_stream and image, setting each to null.
void d8_free(d8_image *img);

// Sets the pointers to null, releasing nothing.
void d8_clear(d8_image *img);

// Releases code_stream and pixel_stream, setting them to null.
void d8_free_streams(d8_image *img);

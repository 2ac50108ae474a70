// Fixtures for the loader and decoder tests: D8 records built in memory and
// D8 files opened as streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "d8/decomp8.h"

// A loaded type-32 record as d8_read would leave it: header fields set, the
// two streams copied into heap buffers (null when empty).
void d8fix_block_image(d8_image *img, int width, int height, const std::vector<uint8_t> &palette,
                       const std::vector<uint8_t> &code, const std::vector<uint8_t> &pixels);

// The file of such a record: its header, palette_size bytes of palette
// and its two streams, as the loader would take them.
std::vector<uint8_t> d8fix_file_of(const d8_image *img);

// Decodes the type-32 image of these streams and palette as a file in
// memory (d8_read_memory into the record's image) and returns its pixels
// (none when it fails); *status, when given, gets the load's failure or
// else the decode's result.
std::vector<uint8_t> d8fix_decode_block(int width, int height, const std::vector<uint8_t> &palette,
                                        const std::vector<uint8_t> &code, const std::vector<uint8_t> &pixels,
                                        int *status);

// The parts one after another: an image from its rows, a stream from its
// codes.
std::vector<uint8_t> d8fix_concat(std::initializer_list<std::vector<uint8_t>> parts);

// A stream reading the given bytes from a temporary file, positioned at 0
// with an empty buffer.
FILE *d8fix_stream(const std::vector<uint8_t> &bytes);

// Loads bytes through d8_read; the record is cleared first.
int d8fix_read(d8_image *img, const std::vector<uint8_t> &bytes);

// The image buffer of a decoded record as a vector (width * height bytes).
std::vector<uint8_t> d8fix_pixels(const d8_image *img);

// Decodes a record built by hand (d8fix_block_image) as the program
// decodes a file of its bytes, through the loader's one road: the record's
// streams are released and, on success, img->image holds the picture
// (rows as stored).  The decode's status.
int d8fix_decompress(d8_image *img);

// The public picture of a loaded record: its header and palette, no
// indices; and with the record's image (rows as stored) put top row first
// into *rows, which the picture's indices then point into.
d8_picture d8fix_picture_of(const d8_image *img);
d8_picture d8fix_picture_top_first(const d8_image *img, std::vector<uint8_t> *rows);

// A palette (1024 bytes) whose entry i is (blue, green, red) = (i, i, i)
// unless set otherwise.
std::vector<uint8_t> d8fix_grey_palette(void);
void d8fix_set_entry(std::vector<uint8_t> &palette, int index, int blue, int green, int red);

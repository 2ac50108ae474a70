// A PNG file read back with libpng, for the tests and the fuzz target of
// the PNG output: its header, its palette, its indices unpacked to one a
// byte (values kept), and the chunk types in file order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pngread_file {
    std::string error;                // libpng's error or first warning, else ""
    uint32_t width = 0, height = 0;
    int depth = 0, colour_type = -1, interlace = -1;
    std::vector<uint8_t> plte;        // red, green, blue per entry
    std::vector<uint8_t> indices;     // width * height, top row first, one index a byte
    std::vector<std::string> chunks;  // the chunk types in file order
    bool whole_chunks = false;        // the chunks' lengths end exactly at the file's end
};

// Reads file (the bytes of a PNG); a palettised one's rows are unpacked.
pngread_file pngread_bytes(const std::vector<uint8_t> &file);

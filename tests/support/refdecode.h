// A plain, slow reference reader of the streams and archives that the
// encoders in tools/ write, for their tests.  It decodes bit by bit from
// the format description alone (canonical codes by first code per length,
// no tables) and is strict where the extractor is lenient: a code that is
// not complete, a match that reaches before the first byte or past the
// window, an item that runs past the original size, and reading beyond the
// end of the stream are all errors here, since the encoders must never
// produce them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int REFDECODE_OK = 0;
constexpr int REFDECODE_BAD_TABLE = 1;     // code lengths of an incomplete code
constexpr int REFDECODE_BAD_DISTANCE = 2;  // match before the start or past the window
constexpr int REFDECODE_OVERRUN = 3;       // last item runs past the original size
constexpr int REFDECODE_SHORT = 4;         // stream ended before the data did
constexpr int REFDECODE_BAD_ARCHIVE = 5;   // header damaged or not as expected
constexpr int REFDECODE_BAD_CRC = 6;       // member data CRC-32 differs

// What a stream looked like.
struct refdecode_stats {
    uint64_t bits_used = 0;  // bits consumed by the decoder
    uint32_t blocks = 0;     // methods 1-3: block headers read
    uint32_t single_value_codes = 0;  // methods 1-3: codes in single-value form
    uint32_t matches = 0;
    uint32_t literals = 0;
    uint32_t max_block_count = 0;     // methods 1-3: largest block symbol count
    uint32_t max_distance_value = 0;  // largest distance value of a match
};

// Decodes origsize bytes of a method 1-3 or method 4 stream into *out.
int refdecode_m1(const std::vector<uint8_t> &in, size_t origsize, std::vector<uint8_t> *out,
                 refdecode_stats *st);
int refdecode_m4(const std::vector<uint8_t> &in, size_t origsize, std::vector<uint8_t> *out,
                 refdecode_stats *st);

// One parsed header.
struct refdecode_header {
    uint8_t fields[30] = {};  // the fixed part of the body as read
    uint8_t method = 0;
    uint8_t file_type = 0;
    uint32_t compsize = 0;
    uint32_t origsize = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> name;  // without the zero
    size_t data_pos = 0;        // offset of the byte after the header
    bool end_header = false;    // body size 0
};

// Reads the header at pos (CRC checked, extended headers skipped).
int refdecode_header_at(const std::vector<uint8_t> &arc, size_t pos, refdecode_header *h);

// Reads every member of an archive that starts with its main header, decodes
// each and checks its CRC; the members' data go to *members.
int refdecode_archive(const std::vector<uint8_t> &arc, std::vector<refdecode_header> *headers,
                      std::vector<std::vector<uint8_t>> *members);

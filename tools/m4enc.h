// ARJ method 4 encoder.
//
// Method 4 is LZ77 over a 15872-byte reach with fixed prefix codes and no
// tables.  Each item starts with a length code: a unary part of up to
// seven 1 bits (ended by a 0 bit when shorter than seven) that gives k,
// then k plain bits; the value is 2^k - 1 plus those bits, 0 to 254.  Value
// 0 is a literal, followed by its 8 bits; value c is a match of c + 2
// bytes, followed by a distance code: a unary part of up to four 1 bits
// (ended by a 0 bit when shorter than four) that gives k = 9 + ones, then
// k plain bits; the distance value is 2^k - 512 plus those bits, 0 to
// 15871, and the match copies from value + 1 bytes back.  Bits are written
// most significant first; the stream is padded with zero bits to a byte.
// There is no end mark: the extractor stops after the member's original
// size, so the encoder writes exactly the items that produce it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t M4ENC_MAX_DISTANCE = 15871;  // largest distance value
constexpr uint32_t M4ENC_MIN_MATCH = 3;
constexpr uint32_t M4ENC_MAX_MATCH = 256;
constexpr unsigned M4ENC_LENGTH_ONES_MAX = 7;   // unary part of a length code
constexpr unsigned M4ENC_DIST_ONES_MAX = 4;     // unary part of a distance code
constexpr unsigned M4ENC_DIST_BITS_MIN = 9;     // plain bits after no 1 bit

// A prefix code word: the low nbits of bits, the first bit highest.
struct m4enc_code {
    uint32_t bits;
    unsigned nbits;
};

// The length code of a match of len bytes (3 to 256); len 2 gives the
// literal's code word, a single 0 bit.
m4enc_code m4enc_length_code(uint32_t len);

// The distance code of a distance value (0 to 15871).
m4enc_code m4enc_distance_code(uint32_t value);

// The compressed stream of data[0..size).
std::vector<uint8_t> m4enc_compress(const uint8_t *data, size_t size);

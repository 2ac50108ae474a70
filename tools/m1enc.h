// ARJ methods 1 to 3 encoder (one format for all three).
//
// LZ77 over a 26624-byte window in blocks, coded with canonical Huffman
// codes of up to 16 bits (shorter codes first, ties in symbol order).  A
// block is a 16-bit symbol count, the code-length code (19 symbols: 0 one
// zero length, 1 + 4 bits 3-18 zeros, 2 + 9 bits 20-531 zeros, 3-18 the
// lengths 1-16), the literal/length code (510 symbols: bytes, then match
// lengths 3-256) written with it, the distance code (17 symbols), then the
// items.  A distance value v (source v + 1 bytes back) is symbol 0 for 0,
// else its bit length k and the k - 1 bits below its top bit.  A code with
// fewer than two symbols in use takes the single-value form (count 0, then
// the value), and its symbol then costs no bits.  Bits go out most
// significant first.  There is no end mark: the extractor stops after the
// original size, so the last block counts exactly the items that follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t M1ENC_WINDOW_SIZE = 26624;
constexpr uint32_t M1ENC_DISTANCE_LIMIT = M1ENC_WINDOW_SIZE - 1;  // largest usable value
constexpr uint32_t M1ENC_DEFAULT_MAX_DISTANCE = 26622;
constexpr uint32_t M1ENC_BLOCK_SYMBOLS_MAX = 65535;  // the count is 16 bits
constexpr uint32_t M1ENC_MIN_MATCH = 3;
constexpr uint32_t M1ENC_MAX_MATCH = 256;
constexpr unsigned M1ENC_LITERAL_SYMBOLS = 510;
constexpr unsigned M1ENC_DISTANCE_SYMBOLS = 17;
constexpr unsigned M1ENC_LENGTH_CODE_SYMBOLS = 19;
constexpr unsigned M1ENC_MAX_CODE_LENGTH = 16;

struct m1enc_options {
    uint32_t max_block_symbols = M1ENC_BLOCK_SYMBOLS_MAX;  // 1 to 65535
    uint32_t max_distance = M1ENC_DEFAULT_MAX_DISTANCE;    // largest distance
                                                           //   value, at most 26623
};

// Literal/length symbol of a match of len bytes (3 to 256): len + 253.
unsigned m1enc_length_symbol(uint32_t len);

// Distance symbol of a distance value: 0 for 0, else its bit length (1 to
// 16); the symbol is followed by symbol - 1 extra bits (none for 0 and 1).
unsigned m1enc_distance_symbol(uint32_t value);

// Code lengths of a Huffman code for freq[0..n), none above max_len (which
// must allow 2^max_len >= the number of used symbols).  Unused symbols get
// length 0.  With two or more used symbols the code is complete (the
// Kraft sum is exactly 1); a single used symbol gets length 1.
void m1enc_code_lengths(const uint32_t *freq, size_t n, unsigned max_len, uint8_t *lengths);

// The compressed stream of data[0..size); opt null means the defaults.
std::vector<uint8_t> m1enc_compress(const uint8_t *data, size_t size, const m1enc_options *opt);

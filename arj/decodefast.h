// The decoder of compressed ARJ members of method 4: LZ77 items without
// Huffman tables, written with fixed prefix codes.  A literal is a 0 bit
// and 8 plain bits.  A match is a length code, a unary prefix of 1 to 7
// one bits (ended by a 0 bit when shorter than 7) and as many plain bits,
// whose value c gives c + 2 bytes (3 to 256), then a distance code, a
// prefix of 0 to 4 one bits (ended by a 0 bit when shorter than 4) and 9
// to 13 plain bits, whose value d (0 to 15871) reaches d + 1 bytes back.
// Bits come from the bit input (arj/bitin.h), most significant bit first,
// through a second 16-bit register of this decoder's own that takes them
// in batches; the output goes through the window of arj/window.h.
#pragma once

#include <cstdint>

constexpr int F_LENGTH_PREFIX_MAX = 7;    // at most 7 one bits in a length prefix
constexpr int F_DISTANCE_BITS_MIN = 9;    // plain bits after a 0 distance prefix
constexpr int F_DISTANCE_BITS_MAX = 13;   // plain bits after 4 one bits
constexpr int F_MATCH_BIAS = 2;           // match length = length code + 2

// Method 4 bit register: the top f_bitcount bits of f_bitbuf are the next
// bits of the stream, the bits below them are 0.
extern uint16_t f_bitbuf;
extern int16_t f_bitcount;

// Decodes the current member packed with method 4 until origsize bytes
// were produced.  ARJ_OK, ARJ_ERR_MEMORY, ARJ_ERR_DATA_END (the stream
// used more zero bits past its data than ZERO_BYTES_DECODE_FAST allows;
// found at the next sink write or the end, and that window is not passed
// on) or ARJ_ERR_WRITE (the sink refused a window; the decoder stops).
int16_t decode_fast(void);

// Method 4 codes: f_refill makes at least need (1 to 13) bits available in
// the register; f_read_length gives 0 (literal follows) or the length code
// 1 to 254; f_read_distance gives 0 to 15871.
void f_refill(int16_t need);
uint16_t f_read_length(void);
uint16_t f_read_distance(void);

// Bit writer for the compressed streams of the ARJ methods 1 to 4.
//
// Bits go out most significant bit of each byte first: a field of n bits is
// written with its highest bit first, and the first bit of the stream is
// bit 7 of byte 0.  The stream ends padded with zero bits to a whole byte;
// the extractor reads zero bits past the member's data anyway, so the
// padding is never mistaken for data that matters.  A writer without an
// output vector only counts bits, which the encoders use to price a block
// header before they commit to it.
#pragma once

#include <cstdint>
#include <vector>

constexpr unsigned BITW_FIELD_MAX = 32;  // widest field of one bitw_put

struct bitw_state {
    std::vector<uint8_t> *out = nullptr;  // null: count only
    uint64_t acc = 0;                     // pending bits, the oldest highest
    unsigned pending = 0;                 // number of pending bits (< 8 between calls)
    uint64_t total_bits = 0;              // bits written so far, padding excluded
};

// Starts a writer appending to *out, or counting only when out is null.
void bitw_init(bitw_state &b, std::vector<uint8_t> *out);

// Writes the low n bits of value (n at most 32), the highest first.
void bitw_put(bitw_state &b, uint32_t value, unsigned n);

// Pads the stream with zero bits to a whole byte.
void bitw_flush(bitw_state &b);

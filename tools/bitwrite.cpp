// Bit writer; see bitwrite.h.  Pending bits sit in the low end of a 64-bit
// accumulator, the oldest highest, and whole bytes leave from its top as
// soon as they are complete, so fewer than 8 bits wait between calls and a
// 32-bit field always fits.
#include "tools/bitwrite.h"

void bitw_init(bitw_state &b, std::vector<uint8_t> *out) {
    b.out = out;
    b.acc = 0;
    b.pending = 0;
    b.total_bits = 0;
}

void bitw_put(bitw_state &b, uint32_t value, unsigned n) {
    if (n == 0)
        return;
    uint64_t field = value;
    if (n < BITW_FIELD_MAX)
        field &= (uint64_t{1} << n) - 1;
    b.total_bits += n;
    b.acc = (b.acc << n) | field;
    b.pending += n;
    while (b.pending >= 8) {
        b.pending -= 8;
        if (b.out != nullptr)
            b.out->push_back(static_cast<uint8_t>((b.acc >> b.pending) & 0xFFu));
    }
    b.acc &= (uint64_t{1} << b.pending) - 1;
}

void bitw_flush(bitw_state &b) {
    if (b.pending == 0)
        return;
    if (b.out != nullptr)
        b.out->push_back(static_cast<uint8_t>((b.acc << (8 - b.pending)) & 0xFFu));
    b.acc = 0;
    b.pending = 0;
}

// The bit input of compressed ARJ members: the member's data as a stream of
// bits for the two decoders, most significant bit of each byte first.
//
// bitbuf shows the next 16 bits of the stream (the next bit in bit 15);
// the bits after them are the low bitcount bits of subbitbuf, the byte
// last taken, then the member's bytes not yet taken, then zero bits
// without end.  fillbuf discards n bits (0 to 20) with 16-bit arithmetic,
// in which every shift by 16 or more gives 0.  Bytes are taken from the
// input block, which holds the member's data read from arcfile in blocks,
// and counted off compsize; every INPUT_HOOK_PERIOD bytes taken call the
// input4k hook (arj/arjhook.h).  The decoders' loops read the same stream
// through arj_bit_reader, a 64-bit register filled 8 bytes at a time, and
// settle from its bit position the bytes fillbuf would have taken, so that
// what the rest of the extractor sees (compsize, the progress calls, the
// state left behind, the file position when a decoder ends) is fillbuf's.
#pragma once

#include <cstdint>

#include "arj/arjhdr.h"

constexpr uint16_t INPUT_HOOK_PERIOD = 2048;   // compressed bytes between two progress calls
constexpr int BITBUF_BITS = 16;                // bits of the stream visible in bitbuf
constexpr int BYTE_BITS = 8;                   // bits per archive byte
// Zero bytes past a member's data that a sound stream can make the bit
// input take.  A sound stream's bits end in its last byte.  The bit input
// takes a byte as soon as fewer than 16 bits are left ahead of the bits
// consumed (bitbuf's 16; subbitbuf only holds the rest of the byte last
// taken), so with the consumed bits inside the data at most 16 bits, two
// bytes, lie beyond it.  Methods 1 to 3 consume straight from the bit
// input.  Method 4 moves bits into its own 16-bit register first, and only
// when that register holds fewer bits than the next field needs; every
// item ends with a field of at least 8 plain bits (a literal's byte, a
// distance's 9 to 13) read from that register after its last refill, so
// the register runs at most 16 - 8 bits ahead of the member's last bit:
// one byte more.  A stream that makes the bit input take more zero bytes
// than its decoder's bound has consumed bits that are not there: damaged.
// The same bound holds where the file ends inside the member's data: the
// bytes it lacks come as 0xFF, and a decoder that takes more of them (and
// of the zeros after) than its bound has left the archive behind.
constexpr uint16_t ZERO_BYTES_DECODE = 2;       // methods 1 to 3
constexpr uint16_t ZERO_BYTES_DECODE_FAST = 3;  // method 4

// Bit input state.
extern uint16_t bitbuf;           // next 16 bits of the stream, the next bit in bit 15
extern uint8_t subbitbuf;         // byte last taken; its low bitcount bits follow bitbuf
extern int16_t bitcount;          // 0 to 8: bits of subbitbuf not yet in bitbuf
extern uint16_t input_countdown;  // bytes until the next input4k hook; 0 at start
extern uint16_t input_zero_bytes;  // zero bytes supplied past the member's data (stops at 0xFFFF)
extern uint16_t input_missing_bytes;  // member bytes taken that the file does not have (0xFF; stops at 0xFFFF)
extern uint64_t input_file_end;  // offset in the member's data where the file ends (input_data_end when it does not)

// Starts the stream of the member whose data is at arcfile's position
// (compsize bytes): bitbuf gets its first 16 bits, the countdown to the
// next progress call is restarted.
void init_getbits(void);
// The next n bits (0 to 16), the first one highest, consumed.
uint16_t getbits(int16_t n);

// Whether the bit input has supplied more bytes that the archive does not
// hold than allowed (ZERO_BYTES_DECODE or ZERO_BYTES_DECODE_FAST): zero
// bytes past the member's data, and before them the 0xFF bytes of a member
// that the end of the file cuts short.  The stream is then damaged.  The
// decoders ask before each sink write and at the end.
inline bool arj_bits_overrun(uint16_t allowed) {
    return static_cast<uint32_t>(input_zero_bytes) + input_missing_bytes > allowed;
}

// Called by the bit input when input_countdown runs out: reports progress
// through the input4k hook and restarts the countdown.
void arj_input_period_end(void);

// The input block: the member's data read from arcfile in blocks of up to
// INPUT_BLOCK_SIZE bytes (0xFF for bytes the file does not have), never
// past the member's end.  After the member's last byte the block holds
// INPUT_SLACK zero bytes.  Both forms of the bit input take their bytes
// from it; when a decoder ends, arcfile is moved back to just after the
// last byte taken, so the block's read-ahead is not seen outside.
constexpr uint32_t INPUT_BLOCK_SIZE = 65536;
constexpr uint32_t INPUT_SLACK = 64;   // zero bytes after the member's data, for 8-byte loads
extern uint8_t input_block[INPUT_BLOCK_SIZE + INPUT_SLACK];
extern const uint8_t *input_next;  // next byte of the block to take
extern const uint8_t *input_end;   // end of the member's bytes in the block
extern uint32_t input_unread;      // member bytes not read into the block yet
extern uint64_t input_base;        // offset in the member's data of input_block[0]
extern uint64_t input_data_end;    // offset of the member's end: the bytes taken at init plus compsize then

// Reads the next block of the member when input_next has reached
// input_end.
void arj_input_fill(void);

// Moves arcfile back to just after the last byte taken (the decoders call
// it when they end).
void arj_input_done(void);

// Takes the next byte of the member for the bit input: while compsize is
// not 0 a byte of the block, counted off compsize and input_countdown;
// afterwards 0, counted in input_zero_bytes.
inline uint8_t arj_take_byte(void) {
    if (compsize == 0) {
        if (input_zero_bytes != UINT16_MAX) input_zero_bytes++;
        return 0;
    }
    compsize = static_cast<int32_t>(static_cast<uint32_t>(compsize) - 1u);
    if (input_next == input_end) arj_input_fill();
    if (input_base + static_cast<uint64_t>(input_next - input_block) >= input_file_end &&
        input_missing_bytes != UINT16_MAX)
        input_missing_bytes++;
    uint8_t byte = *input_next++;
    input_countdown = static_cast<uint16_t>((input_countdown - 1u) & 0xFFFFu);
    if (input_countdown == 0) arj_input_period_end();
    return byte;
}

// 16-bit shifts: a shift by 16 or more positions gives 0.
inline uint16_t shl16(uint32_t v, int n) {
    return n >= 16 ? uint16_t{0} : static_cast<uint16_t>((v << n) & 0xFFFFu);
}
inline uint16_t shr16(uint32_t v, int n) {
    return n >= 16 ? uint16_t{0} : static_cast<uint16_t>((v & 0xFFFFu) >> n);
}

// One step of the bit input on a copy of its state (the module's own, or a
// decoder's locals in its loop): discards the next n bits (0 to 20), after
// which buf shows the 16 bits that follow them.  The stream's bits beyond
// buf are the low count bits of sub, then the bytes that take() gives.
template <typename TakeByte>
inline void bit_advance(uint16_t &buf, uint8_t &sub, int16_t &count, int n, TakeByte take) {
    int left = n;
    buf = shl16(buf, left);
    while (left > count) {
        left -= count;
        buf = static_cast<uint16_t>(buf | shl16(sub, left));
        sub = take();
        count = BYTE_BITS;
    }
    count = static_cast<int16_t>(count - left);
    buf = static_cast<uint16_t>(buf | shr16(sub, count));
}

// Discards the next n bits (0 to 20) of the stream; bitbuf then shows the
// 16 bits after them.
inline void fillbuf(int16_t n) {
    bit_advance(bitbuf, subbitbuf, bitcount, n, arj_take_byte);
}

// The bit input of the decoders' loops: the same stream from the same
// block, in a 64-bit register refilled 8 bytes at a time, on a copy of the
// state that the compiler keeps in registers.  Its bytes are loaded ahead
// of what fillbuf would have taken; what fillbuf takes follows from the
// bit position alone: with P bits consumed since the member's start,
// bitbuf shows bits P to P + 15, so fillbuf has taken exactly
// ceil((P + 16) / 8) bytes.  arj_bits_settle counts those bytes off compsize
// and input_countdown, calling the input4k hook where fillbuf would have,
// and counts the zero bytes past the member's end; the decoders settle
// before every sink write and at the end, so the progress calls fall
// between the same sink writes as fillbuf's.
struct arj_bit_reader {
    uint64_t reg;          // the next avail bits of the stream, first in bit 63
    int avail;             // valid bits of reg, 0 to 63
    const uint8_t *next;   // next byte of input_block to load into reg
    const uint8_t *limit;  // an 8-byte load at next is inside the block while next < limit
    uint64_t settled;      // bytes counted off so far (fillbuf's taken bytes at the last settle)
};

constexpr int BIT_READER_BITS = 64;  // width of reg
constexpr int BIT_READER_REFILLED = 56;  // valid bits after a refill, at least

// The end of what an 8-byte load may touch, and the limit for next below it.
void arj_bits_set_limit(arj_bit_reader &r);
// Refill where the block ends: reads its next part, or past the member's
// end loads its zero bytes.
void arj_bits_refill_slow(arj_bit_reader &r);
// Counts the bytes fillbuf would have taken by now off compsize and
// input_countdown, with its progress calls, and the zero bytes past the
// member's end into input_zero_bytes.  consumed_back: bits of reg that the
// caller has read but the bit input has not yet consumed (method 4's
// second register), so the position is the bit input's.
void arj_bits_settle(arj_bit_reader &r, int consumed_back = 0);

// Makes avail 56 or more; the bytes fillbuf takes do not change.
inline void arj_bits_refill(arj_bit_reader &r) {
    if (r.next < r.limit) {
        uint64_t word;
        __builtin_memcpy(&word, r.next, sizeof word);
        r.reg |= __builtin_bswap64(word) >> r.avail;
        r.next += (BIT_READER_BITS - 1 - r.avail) >> 3;
        r.avail |= BIT_READER_REFILLED;
        return;
    }
    // Through a copy, so that r's own address is never taken and a loop
    // can keep it in registers.
    arj_bit_reader t = r;
    arj_bits_refill_slow(t);
    r = t;
}

// The refill above where the caller knows that next < limit: no test, so
// that a loop may refill on every step at the cost of a few instructions
// rather than a branch on avail.
inline void arj_bits_refill_unchecked(arj_bit_reader &r) {
    uint64_t word;
    __builtin_memcpy(&word, r.next, sizeof word);
    r.reg |= __builtin_bswap64(word) >> r.avail;
    r.next += (BIT_READER_BITS - 1 - r.avail) >> 3;
    r.avail |= BIT_READER_REFILLED;
}

// Copies the bit input's state into r.
void arj_bits_load(arj_bit_reader &r);

// Writes r back into the bit input's state, compsize and input_countdown
// counted down by the bytes taken (settled); r stays usable.  back as for
// arj_bits_settle: the first back bits of reg are not the bit input's.
void arj_bits_store(arj_bit_reader &r, int back = 0);

// The next 16 bits of the stream: bitbuf.  Needs avail >= 16.
inline uint32_t arj_bits_peek(const arj_bit_reader &r) {
    return static_cast<uint32_t>(r.reg >> (BIT_READER_BITS - BITBUF_BITS));
}

// Consumes n bits (at most avail).
inline void arj_bits_drop(arj_bit_reader &r, int n) {
    r.reg <<= n;
    r.avail -= n;
}

// fillbuf(n) on r, n from 0 to 20: consumes n bits and keeps 16 or more.
inline void arj_bits_skip(arj_bit_reader &r, int n) {
    if (r.avail < n + BITBUF_BITS) arj_bits_refill(r);
    arj_bits_drop(r, n);
}


// The out-of-line calls above through a copy of r, so that a loop's own
// reader never has its address taken (and stays in registers).
inline void arj_bits_settle_copy(arj_bit_reader &r, int back) {
    arj_bit_reader t = r;
    arj_bits_settle(t, back);
    r = t;
}

inline void arj_bits_store_copy(arj_bit_reader &r, int back) {
    arj_bit_reader t = r;
    arj_bits_store(t, back);
    r = t;
}

inline void arj_bits_load_copy(arj_bit_reader &r) {
    arj_bit_reader t;
    arj_bits_load(t);
    r = t;
}

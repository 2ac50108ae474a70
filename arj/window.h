// The window of the two LZ77 decoders (methods 1 to 3: decode; method 4:
// decode_fast) and the run of their loops.
//
// Both codes are literals and matches: a match copies 3 to DECODE_MATCH_MAX
// bytes from distance + 1 bytes back, where it may overlap the bytes it
// produces (a copy one byte at a time).  The window holds the last
// DECODE_WINDOW_SIZE bytes and is handed to the sink each time it fills
// and once, partly filled, at the end.  There is no end mark: a member
// ends when origsize bytes were produced, the last match copied whole, so
// up to DECODE_MATCH_MAX - 1 bytes more reach the sink.  The loops write
// into a line that holds the history a match reaches back to before the
// window being written, so that every match is one forward copy.  Each
// loop is compiled twice, plain and with BMI1, BMI2 and LZCNT (x86-64), and
// the build is chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int DECODE_WINDOW_SIZE = 26624;  // window and output buffer
constexpr uint32_t DECODE_MATCH_MAX = 256;  // longest match of either code

// The code the decoders' loops run: DECODE_CODE_AUTO takes the BMI2 build
// where the processor has BMI1, BMI2 and LZCNT, DECODE_CODE_PLAIN always
// the plain one.
constexpr int DECODE_CODE_AUTO = 0;
constexpr int DECODE_CODE_PLAIN = 1;
extern int decode_code;

constexpr uint32_t WINDOW_BYTES = DECODE_WINDOW_SIZE;
constexpr uint32_t WINDOW_CHUNK = 16;  // bytes of one wide copy step (one vector load and store)

// The line: WINDOW_HISTORY bytes, before the window being written, that a
// match may reach back to, so that every match source lies behind its
// write position in one piece: no wrap of source or destination, and a
// copy may write a few bytes past its end, where the line's later bytes
// come, written again before anything reads them.  At first the history
// is zero, as the window is before anything is written to it.  The line
// holds WINDOW_LINE_WINDOWS windows; when the last is passed on, the
// history and the bytes a match wrote past the window's end move back to
// the line's start.  A match source distance + 1 bytes back in the
// circular window is the byte the same number of bytes back in the line,
// and a distance of the window size or more (damaged data) reaches its
// remainder back, a remainder of 0 the window size: the byte the window's
// slot still holds.
constexpr uint32_t WINDOW_HISTORY = WINDOW_BYTES;
constexpr uint32_t WINDOW_LINE_WINDOWS = 2;
constexpr uint32_t WINDOW_LINE_SLACK = DECODE_MATCH_MAX + 2 * WINDOW_CHUNK;  // a match past the last window's end, and the overrun
constexpr uint32_t WINDOW_LINE_SIZE = WINDOW_HISTORY + WINDOW_LINE_WINDOWS * WINDOW_BYTES + WINDOW_LINE_SLACK;

struct window_line {
    uint8_t *start;        // the line: history, then the windows
    uint8_t *window;       // first byte of the window being written
    int64_t window_start;  // bytes produced before it
    int64_t limit;         // origsize
};

// What a loop leaves for its decoder to pass on at the end: the bytes of
// the last window, not full.
struct window_rest {
    const uint8_t *at;
    uint32_t size;
};

// Where the loop stops writing: the window's end, or where the produced
// count reaches the limit (the window's start when it has).
[[gnu::always_inline]] inline uint8_t *window_stop(const window_line &l) {
    int64_t left = l.limit - l.window_start;
    if (left >= static_cast<int64_t>(WINDOW_BYTES)) return l.window + WINDOW_BYTES;
    return l.window + (left > 0 ? left : 0);
}

// After the full window went to the sink: the next one, with the write
// position out (which a match may have taken past the window's end).
// Returns the write position, moved back with the history when the line
// is used up.
uint8_t *window_advance(window_line &l, uint8_t *out);

// How far back (1 to WINDOW_HISTORY) in the line a match of this distance
// reads.
[[gnu::always_inline]] inline uint32_t window_match_back(uint32_t distance) {
    uint32_t back = distance + 1u;
    if (back > WINDOW_BYTES) {
        back %= WINDOW_BYTES;
        if (back == 0) back = WINDOW_BYTES;
    }
    return back;
}

// Copies a match of len bytes (3 to DECODE_MATCH_MAX) from back bytes
// behind d, with the effect of a copy one byte at a time: where the match
// overlaps the bytes it produces, it repeats its last back bytes.  Writes
// up to 2 * WINDOW_CHUNK - 1 bytes past the match (a match's first steps
// are taken whatever its length, so that most matches, of 16 bytes or
// fewer, end without a branch mispredicted at a loop's end).  Each step
// of a match 8 bytes back or more reads only bytes that are final before
// it is written: they lie at least one step behind.  A nearer match
// repeats a pattern of back bytes: its 8 bytes, made from the back bytes
// before d (WINDOW_NEAR_STEP), are written every step bytes, a multiple
// of back.
constexpr uint8_t WINDOW_NEAR_STEP[8] = {0, 8, 8, 6, 8, 5, 6, 7};  // step of back 1 to 7: a multiple of back, 5 to 8

[[gnu::always_inline]] inline void window_copy_match(uint8_t *d, uint32_t back, uint32_t len) {
    const uint8_t *from = d - back;
    if (back >= WINDOW_CHUNK) {
        std::memcpy(d, from, WINDOW_CHUNK);
        std::memcpy(d + WINDOW_CHUNK, from + WINDOW_CHUNK, WINDOW_CHUNK);
        for (uint32_t i = 2 * WINDOW_CHUNK; i < len; i += WINDOW_CHUNK) std::memcpy(d + i, from + i, WINDOW_CHUNK);
    } else if (back >= sizeof(uint64_t)) {
        std::memcpy(d, from, sizeof(uint64_t));
        std::memcpy(d + sizeof(uint64_t), from + sizeof(uint64_t), sizeof(uint64_t));
        for (uint32_t i = 2 * sizeof(uint64_t); i < len; i += sizeof(uint64_t))
            std::memcpy(d + i, from + i, sizeof(uint64_t));
    } else {
        // The back bytes (the first of them lowest, in a load of the
        // little-endian targets the loops are built for), doubled while the
        // doubling fits in 64 bits: the shifts by back * 8, 16 and 32 bits
        // fill the 8 bytes for every back from 1 to 7 (a shift of 64 bits
        // or more is left out, as 0).
        uint64_t word;
        std::memcpy(&word, from, sizeof word);
        uint32_t shift = back * 8u;
        uint64_t pattern = word & ((uint64_t{1} << shift) - 1u);
        pattern |= pattern << shift;
        shift <<= 1;
        pattern |= pattern << (shift < 64u ? shift : 0u);
        shift <<= 1;
        pattern |= pattern << (shift < 64u ? shift : 0u);
        const uint32_t step = WINDOW_NEAR_STEP[back];
        std::memcpy(d, &pattern, sizeof pattern);
        std::memcpy(d + step, &pattern, sizeof pattern);
        std::memcpy(d + 2 * step, &pattern, sizeof pattern);
        for (uint32_t i = 3 * step; i < len; i += step) std::memcpy(d + i, &pattern, sizeof pattern);
    }
}

// Passes size bytes at at (a full window, or the last part of one) to the
// sink, unless the bit input has supplied more bytes that the archive does
// not hold than zero_bytes allows (arj_bits_overrun): the stream is then
// damaged, and the bytes are not passed on.  The bit input must be settled
// first.  ARJ_OK (nothing to pass on for size 0), ARJ_ERR_DATA_END, or the
// sink's refusal.
int16_t window_pass_on(const uint8_t *at, uint32_t size, uint16_t zero_bytes);

// A decoder's loop: starts the member, decodes it on the line (zero,
// WINDOW_LINE_SIZE bytes) until origsize bytes were produced or a failure,
// passing each full window on, and leaves in rest the bytes of the last
// window, not yet passed on.  Returns ARJ_OK or the failure.
typedef int16_t (*window_loop)(uint8_t *line, window_rest &rest);

// Defines the two builds of a loop (an always-inline function of the
// window_loop form): plain, and bmi2 with BMI1, BMI2 and LZCNT where the
// target has them (elsewhere the plain build again).  With them the
// variable shifts of the bit register take one instruction and no fixed
// register, a unary prefix is counted without a test for all ones, and a
// bit field is extracted in one instruction.  WINDOW_LOOP_BUILDS_OF gives
// each build a loop of its own (the same code but for what uses those
// instructions by name).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define WINDOW_HAS_BMI2 1
#define WINDOW_BMI2_TARGET "bmi,bmi2,lzcnt"
#define WINDOW_LOOP_BUILDS_OF(plain_loop, bmi2_loop, plain, bmi2)                                           \
    [[gnu::noinline]] int16_t plain(uint8_t *line, window_rest &rest) { return plain_loop(line, rest); } \
    [[gnu::noinline, gnu::target(WINDOW_BMI2_TARGET)]] int16_t bmi2(uint8_t *line, window_rest &rest) {  \
        return bmi2_loop(line, rest);                                                                    \
    }
#else
#define WINDOW_HAS_BMI2 0
#define WINDOW_LOOP_BUILDS_OF(plain_loop, bmi2_loop, plain, bmi2)                                           \
    [[gnu::noinline]] int16_t plain(uint8_t *line, window_rest &rest) { return plain_loop(line, rest); } \
    int16_t bmi2(uint8_t *line, window_rest &rest) { return plain(line, rest); }
#endif
#define WINDOW_LOOP_BUILDS(loop, plain, bmi2) WINDOW_LOOP_BUILDS_OF(loop, loop, plain, bmi2)

// Decodes the current member with a loop's builds: the line is allocated,
// the build chosen (decode_code and the processor), the loop run; then the
// bit input gives arcfile back its position, and the last bytes are passed
// on (window_pass_on with zero_bytes).  ARJ_OK, ARJ_ERR_MEMORY (no line:
// nothing is read), the loop's failure, ARJ_ERR_DATA_END or the sink's
// refusal.
int16_t window_run(window_loop plain, window_loop bmi2, uint16_t zero_bytes);

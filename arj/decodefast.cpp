// Method 4.  See decodefast.h for the codes.
//
// The step functions (f_refill, f_read_length, f_read_distance) keep the
// second register in f_bitbuf and f_bitcount and refill it from bitbuf
// through fillbuf; they are the reference.  The loop of decode_fast keeps
// the register and the bit input in one 64-bit word of arj_bit_reader
// (arj/bitin.h), refilled without a test at each turn while the block
// holds enough bytes, and follows the register's count by table, so that
// the bytes the bit input takes are those the step functions take.  A
// turn reads a run of up to 3 literals at once (the first 1 among their 0
// bits, by counting leading zeros) and then one item through a table of
// the next 13 bits, which decodes a literal or a match of a length prefix
// up to 4 (3 to 32 bytes) whole; a literal and such a match take the same
// steps (a byte store and two 16-byte copies), so that the loop does not
// branch on which comes, which the data does not let a processor predict.
// Longer length prefixes (33 to 256 bytes) are read by counting leading
// ones, in the loop's line.
// After a window of mostly full runs (data of few matches) the turns of
// the next window read runs of up to 6 literals, and a full run ends its
// turn: a branch that such data lets the processor predict.
#include "arj/decodefast.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "arj/arjstatus.h"
#include "arj/bitin.h"
#include "arj/window.h"

uint16_t f_bitbuf = 0;
int16_t f_bitcount = 0;

// The longest length code: 7 one bits (127) and 7 plain one bits (127).
static_assert(2 * ((1u << F_LENGTH_PREFIX_MAX) - 1u) + F_MATCH_BIAS == DECODE_MATCH_MAX,
              "length code 254 is the longest match");

namespace {

constexpr int LITERAL_BITS = 8;                      // plain bits of a literal
constexpr int LITERAL_ITEM_BITS = 1 + LITERAL_BITS;  // its 0 bit and its byte
constexpr int DISTANCE_PREFIX_MAX = F_DISTANCE_BITS_MAX - F_DISTANCE_BITS_MIN;  // 4 one bits

// The bit input of the method-4 loop.  The 16-bit second register and the
// bit input hold consecutive bits of the stream, so the loop keeps both in
// one word, an arj_bit_reader: its reg shows the next bits from bit 63
// down, the first count of them the register's, the rest the bit input's.
// A refill of the register only moves that boundary (count becomes 16).
// The values read never depend on the boundary; the bytes fillbuf takes
// do, and only through the bit input's position, which is the word's
// position plus count.  So a field's count after it follows from its
// width and the count before it, and count (0 to 16) is all the loop
// keeps of the register.

// Count after a field of k plain bits (a refill when fewer are held).
constexpr int f_count_after_bits(int count, int k) { return count < k ? BITBUF_BITS - k : count - k; }

// Count after a prefix of used bits, read at once when all are held, else
// bit by bit: one refill when the register runs empty.
constexpr int f_count_after_prefix(int count, int used) {
    return used <= count ? count - used : count + BITBUF_BITS - used;
}

// Bits of a unary prefix of ones with at most limit of them: the ones, and
// the 0 that ends a shorter one.
constexpr int f_prefix_used(int ones, int limit) { return ones < limit ? ones + 1 : ones; }

// Count after a literal, and after a match of length prefix k (1 to 7) and
// distance prefix j (0 to 4).
constexpr int f_count_after_literal(int count) {
    return f_count_after_bits(f_count_after_prefix(count, 1), LITERAL_BITS);
}
constexpr int f_count_after_match(int count, int k, int j) {
    int after_length = f_count_after_bits(f_count_after_prefix(count, f_prefix_used(k, F_LENGTH_PREFIX_MAX)), k);
    return f_count_after_bits(f_count_after_prefix(after_length, f_prefix_used(j, DISTANCE_PREFIX_MAX)),
                              F_DISTANCE_BITS_MIN + j);
}

// Each turn of the loop is a run of literals, none to RUN_MAX, read at
// once, and then one item, literal or match, mostly through the item
// table (at most ITEM_TABLE_USED_MAX bits); one refill serves both.
constexpr int RUN_MAX = 3;
// Where nearly all items are literals, a turn is one longer run: all that
// a refill holds.
constexpr int RUN_LONG = 6;
static_assert(RUN_LONG * LITERAL_ITEM_BITS <= BIT_READER_REFILLED, "a refill serves a long run");
constexpr int ITEM_TABLE_USED_MAX = 26;  // 9 bits of length code, 4 of distance prefix, 13 plain
static_assert(RUN_MAX * LITERAL_ITEM_BITS + ITEM_TABLE_USED_MAX <= BIT_READER_REFILLED,
              "one refill serves a run and a table item");
// The longest item, read with a refill of its own: 7 + 7 + 4 + 13 bits.
constexpr int ITEM_USED_MAX = 2 * F_LENGTH_PREFIX_MAX + DISTANCE_PREFIX_MAX + F_DISTANCE_BITS_MAX;
static_assert(ITEM_USED_MAX <= BIT_READER_REFILLED, "a refill serves the longest item");

// The count after each step, by table, as the count only follows the
// fields' widths: row n (0 to RUN_LONG) after a run of n literals, then
// the rows of the items (a literal, f_literal_row, or a match of length
// prefix k and distance prefix j, f_match_row).  The count is data, and a
// branch on it would be mispredicted; the table is one load per step, on
// a chain of its own beside the word's.
constexpr int F_COUNTS = 32;  // room for the counts 0 to 16
constexpr int F_ROW_ITEM = RUN_LONG + 1;
constexpr int F_ROWS = F_ROW_ITEM + 1 + F_LENGTH_PREFIX_MAX * (DISTANCE_PREFIX_MAX + 1);

constexpr int f_literal_row(void) { return F_ROW_ITEM; }
constexpr int f_match_row(int k, int j) { return F_ROW_ITEM + 1 + (k - 1) * (DISTANCE_PREFIX_MAX + 1) + j; }

struct f_count_table {
    uint8_t after[F_ROWS][F_COUNTS];
};

constexpr f_count_table make_f_count_table(void) {
    f_count_table t{};
    for (int c = 0; c <= BITBUF_BITS; c++) {
        int after = c;
        for (int n = 0; n <= RUN_LONG; n++) {
            t.after[n][c] = static_cast<uint8_t>(after);
            after = f_count_after_literal(after);
        }
        t.after[f_literal_row()][c] = static_cast<uint8_t>(f_count_after_literal(c));
        for (int k = 1; k <= F_LENGTH_PREFIX_MAX; k++) {
            for (int j = 0; j <= DISTANCE_PREFIX_MAX; j++)
                t.after[f_match_row(k, j)][c] = static_cast<uint8_t>(f_count_after_match(c, k, j));
        }
    }
    return t;
}

constexpr f_count_table F_COUNT = make_f_count_table();

// The item table, indexed by the next PEEK_BITS bits of the stream.  Those
// hold a literal's 0 bit, or a whole length code of prefix 1 to 4 (3 to 9
// bits) with the distance prefix after it (at most 4 bits): the matches of
// 3 to 32 bytes, nearly all of them in most data (a smooth picture's rows
// repeat in matches of 17 to 32 bytes as often as in shorter ones, so the
// table covers them too; its 32 KiB stay in the first-level cache).  An
// entry gives the item's bits in
// all, the plain bits of its distance (13 for a literal, see
// f_item_back), the bytes it produces (0 for a longer length prefix, which
// the loop reads by counting ones) and its row of the count table.
constexpr int PEEK_BITS = 13;
constexpr int PEEK_LENGTH_PREFIX_MAX = 4;
static_assert(2 * PEEK_LENGTH_PREFIX_MAX + 1 + DISTANCE_PREFIX_MAX <= PEEK_BITS,
              "the peek holds a short length code and the distance prefix after it");
constexpr uint32_t PEEK_MATCH_MAX = (1u << (PEEK_LENGTH_PREFIX_MAX + 1)) - 2u + F_MATCH_BIAS;  // 32 bytes
static_assert(PEEK_MATCH_MAX <= 2 * WINDOW_CHUNK, "a table match is two 16-byte copies");

struct f_entry {
    uint8_t used;           // bits of the item, 9 to ITEM_TABLE_USED_MAX
    uint8_t distance_bits;  // plain bits of the distance, 9 to 13
    uint8_t length;         // bytes produced: 1 literal, 3 to 16 match, 0 read otherwise
    uint8_t row;            // row of the count table
};

struct f_item_table {
    f_entry item[1 << PEEK_BITS];
};

// Leading one bits of the width-bit number v, at most limit.
constexpr int f_leading_ones(uint32_t v, int width, int limit) {
    int ones = 0;
    while (ones < limit && ones < width && ((v >> (width - 1 - ones)) & 1u) != 0) ones++;
    return ones;
}

constexpr f_item_table make_f_item_table(void) {
    f_item_table t{};
    for (uint32_t peek = 0; peek < (1u << PEEK_BITS); peek++) {
        f_entry &e = t.item[peek];
        int k = f_leading_ones(peek, PEEK_BITS, F_LENGTH_PREFIX_MAX);
        if (k == 0) {
            e = {LITERAL_ITEM_BITS, F_DISTANCE_BITS_MAX, 1, static_cast<uint8_t>(f_literal_row())};
            continue;
        }
        if (k > PEEK_LENGTH_PREFIX_MAX) {
            e = {0, 0, 0, 0};  // read by counting ones
            continue;
        }
        int length_bits = 2 * k + 1;  // k < 7: the prefix ends with a 0 bit
        uint32_t plain = (peek >> (PEEK_BITS - length_bits)) & ((1u << k) - 1u);
        uint32_t length = (1u << k) - 1u + plain + F_MATCH_BIAS;
        uint32_t rest = peek & ((1u << (PEEK_BITS - length_bits)) - 1u);
        int j = f_leading_ones(rest, PEEK_BITS - length_bits, DISTANCE_PREFIX_MAX);
        int used = length_bits + f_prefix_used(j, DISTANCE_PREFIX_MAX) + F_DISTANCE_BITS_MIN + j;
        e = {static_cast<uint8_t>(used), static_cast<uint8_t>(F_DISTANCE_BITS_MIN + j), static_cast<uint8_t>(length),
             static_cast<uint8_t>(f_match_row(k, j))};
    }
    return t;
}

constexpr f_item_table F_ITEM = make_f_item_table();

// The entries read by counting ones are those whose first
// PEEK_LENGTH_PREFIX_MAX + 1 bits are ones, which the loop tests instead.
constexpr bool f_long_entries_by_bits(void) {
    constexpr uint32_t ones = (1u << (PEEK_LENGTH_PREFIX_MAX + 1)) - 1u;
    for (uint32_t peek = 0; peek < (1u << PEEK_BITS); peek++) {
        bool by_bits = (peek >> (PEEK_BITS - PEEK_LENGTH_PREFIX_MAX - 1)) == ones;
        if (by_bits != (F_ITEM.item[peek].length == 0)) return false;
    }
    return true;
}
static_assert(f_long_entries_by_bits(), "the long entries are told by their first bits");

// How far back a match reads, from the distance's plain bits (the low
// distance_bits bits of v): the distance value is those bits plus
// 2^distance_bits - 512, and a match reaches it + 1 bytes back.  With the
// 13 of a literal's entry the result is 7681 or more: a far copy.
constexpr uint32_t f_item_back(uint32_t v, uint32_t distance_bits) {
    uint32_t top = 1u << distance_bits;
    return (v & (top - 1u)) + top - ((1u << F_DISTANCE_BITS_MIN) - 1u);
}
static_assert(f_item_back(0, F_DISTANCE_BITS_MAX) >= WINDOW_CHUNK, "a literal's entry asks for a far copy");
static_assert(f_item_back(0xFFFFu, F_DISTANCE_BITS_MAX) <= WINDOW_HISTORY, "every match reads inside the line");

// The 0 bits of a run: literal i (0 first) has its 0 bit at bit 63 - 9i
// of the word; the run ends at the first 1 among them, or at a stop bit
// put where literal cap's would be.
constexpr uint64_t run_marks(int cap) {
    uint64_t m = 0;
    for (int i = 0; i < cap; i++) m |= uint64_t{1} << (BIT_READER_BITS - 1 - LITERAL_ITEM_BITS * i);
    return m;
}

// Method 4 register on locals: reg holds the bits, count how many.
inline void reg_refill(uint32_t &reg, int &count, int need) {
    if (count < need) {
        reg = (reg | (uint32_t{bitbuf} >> count)) & 0xFFFFu;
        fillbuf(static_cast<int16_t>(BITBUF_BITS - count));
        count = BITBUF_BITS;
    }
}

inline uint32_t reg_bits(uint32_t &reg, int &count, int k) {
    reg_refill(reg, count, k);
    uint32_t v = reg >> (BITBUF_BITS - k);
    reg = (reg << k) & 0xFFFFu;
    count -= k;
    return v;
}

// Leading one bits of the register, at most limit.  The bits below the
// count valid ones are 0, so the ones found are all valid bits.
inline int reg_ones(uint32_t reg, int limit) {
    int ones = std::countl_one(static_cast<uint16_t>(reg));
    return ones < limit ? ones : limit;
}

// A unary prefix of at most limit one bits, ended by a 0 bit when shorter.
// When the whole prefix is in the register, reading it bit by bit would not
// refill, so it is taken at once; otherwise bit by bit.  Returns the ones.
inline int reg_prefix(uint32_t &reg, int &count, int limit) {
    int ones = reg_ones(reg, limit);
    int used = ones < limit ? ones + 1 : ones;
    if (used <= count) {
        reg = (reg << used) & 0xFFFFu;
        count -= used;
        return ones;
    }
    ones = 0;
    while (ones < limit && reg_bits(reg, count, 1) != 0) ones++;
    return ones;
}

// Length code: k one bits (value 2^k - 1) and k plain bits.
inline uint32_t reg_length(uint32_t &reg, int &count) {
    int k = reg_prefix(reg, count, F_LENGTH_PREFIX_MAX);
    if (k == 0) return 0;
    return (1u << k) - 1u + reg_bits(reg, count, k);
}

// Distance code: j one bits (value 512 * (2^j - 1)) and 9 + j plain bits.
inline uint32_t reg_distance(uint32_t &reg, int &count) {
    int j = reg_prefix(reg, count, F_DISTANCE_BITS_MAX - F_DISTANCE_BITS_MIN);
    uint32_t base = ((1u << j) - 1u) << F_DISTANCE_BITS_MIN;
    return base + reg_bits(reg, count, F_DISTANCE_BITS_MIN + j);
}

}  // namespace

void f_refill(int16_t need) {
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    reg_refill(reg, count, need);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
}

namespace {

// A code read from the module's register (f_bitbuf, f_bitcount), held in
// locals while read runs.
uint16_t read_code(uint32_t (*read)(uint32_t &reg, int &count)) {
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = read(reg, count);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);  // 0 to 15871
}

}  // namespace

uint16_t f_read_length(void) { return read_code(reg_length); }

uint16_t f_read_distance(void) { return read_code(reg_distance); }

namespace {

// What a step out of the loop's line leaves: the write position, the bits
// it used and the count after it.
struct f_step {
    uint8_t *out;
    int used;
    int count;
};

// A match from fewer than WINDOW_CHUNK bytes back (a run of a smooth
// picture's colour, 1 back, or a short pattern of a few colours), with the
// effect of a copy one byte at a time: the match repeats its source's back
// bytes.  Its first 16 bytes are made as that copy would (8 copies of the
// byte 1 back, 8-byte copies from 8 or more back, else byte by byte and 8
// bytes from a whole number of periods back); every later byte equals the
// one a whole number of periods, 16 to back + 15, behind it, so the rest
// goes in 16-byte steps from there, each reading bytes already final.
// Writes up to WINDOW_CHUNK - 1 bytes past the match.  In the loop's line,
// as a call would make the loop keep its state where a call leaves it alone.
constexpr uint32_t f_periods_back(uint32_t back, uint32_t least) { return (least + back - 1u) / back * back; }
struct f_step_table {
    uint8_t back[WINDOW_CHUNK];  // by back 1 to 15: the whole periods of 16 bytes or more
};
constexpr f_step_table make_f_step_table(void) {
    f_step_table t{};
    for (uint32_t b = 1; b < WINDOW_CHUNK; b++) t.back[b] = static_cast<uint8_t>(f_periods_back(b, WINDOW_CHUNK));
    return t;
}
constexpr f_step_table F_CLOSE_STEP = make_f_step_table();
[[gnu::always_inline]] inline void f_copy_close(uint8_t *d, uint32_t back, uint32_t len) {
    const uint8_t *from = d - back;
    if (back == 1) {
        uint64_t run = 0x0101010101010101u * from[0];
        std::memcpy(d, &run, sizeof run);
        std::memcpy(d + sizeof run, &run, sizeof run);
    } else if (back >= sizeof(uint64_t)) {
        std::memcpy(d, from, sizeof(uint64_t));
        std::memcpy(d + sizeof(uint64_t), from + sizeof(uint64_t), sizeof(uint64_t));
    } else {
        for (uint32_t i = 0; i < sizeof(uint64_t); i++) d[i] = from[i];
        std::memcpy(d + sizeof(uint64_t), d + sizeof(uint64_t) - f_periods_back(back, sizeof(uint64_t)), sizeof(uint64_t));
    }
    uint32_t step = F_CLOSE_STEP.back[back];
    for (uint32_t i = WINDOW_CHUNK; i < len; i += WINDOW_CHUNK) std::memcpy(d + i, d + i - step, WINDOW_CHUNK);
}

// A match of a long length prefix (33 to 256 bytes): as window_copy_match,
// but from 16 or more bytes back its first 128 bytes are copied whatever
// its length and the rest in steps of 32, so that the matches of 33 to 128
// bytes, nearly all of them, end without a branch mispredicted at a loop's
// end, and the longer ones take half the steps.  Writes up to 95 bytes
// past a short one, no further than the longest match's copy reaches
// (DECODE_MATCH_MAX + 2 * WINDOW_CHUNK - 1 bytes from its start), which
// the line's slack holds; the bytes past a match are written again before
// anything reads them.
constexpr uint32_t F_LONG_FIRST = 8 * WINDOW_CHUNK;
static_assert(F_LONG_FIRST <= DECODE_MATCH_MAX + 2 * WINDOW_CHUNK - 1u, "the first steps reach no further than the longest match");
[[gnu::always_inline]] inline void f_copy_long(uint8_t *d, uint32_t back, uint32_t len) {
    if (back < WINDOW_CHUNK) {
        f_copy_close(d, back, len);
        return;
    }
    const uint8_t *from = d - back;
    for (uint32_t i = 0; i < F_LONG_FIRST; i += WINDOW_CHUNK) std::memcpy(d + i, from + i, WINDOW_CHUNK);
    for (uint32_t i = F_LONG_FIRST; i < len; i += 2 * WINDOW_CHUNK) {
        std::memcpy(d + i, from + i, WINDOW_CHUNK);
        std::memcpy(d + i + WINDOW_CHUNK, from + i + WINDOW_CHUNK, WINDOW_CHUNK);
    }
}

// A match whose length prefix is too long for the item table (5 to 7
// ones), at the top of reg, read by counting ones: the prefixes counted
// with a 0 bit put after their longest form, so that the count needs no
// limit.  Needs ITEM_USED_MAX bits in reg.  Inline: a call would make the
// loop keep its state where a call leaves it alone, on every path.
[[gnu::always_inline]] inline f_step f_long_match(uint64_t reg, int count, uint8_t *out) {
    int k = std::countl_one(reg & ~(uint64_t{1} << (BIT_READER_BITS - 1 - F_LENGTH_PREFIX_MAX)));
    int length_bits = f_prefix_used(k, F_LENGTH_PREFIX_MAX) + k;
    uint32_t len = (static_cast<uint32_t>(reg >> (BIT_READER_BITS - length_bits)) & ((1u << k) - 1u)) + (1u << k) -
                   1u + F_MATCH_BIAS;
    uint64_t after_length = reg << length_bits;
    int j = std::countl_one(after_length & ~(uint64_t{1} << (BIT_READER_BITS - 1 - DISTANCE_PREFIX_MAX)));
    int plain = F_DISTANCE_BITS_MIN + j;
    int distance_bits = f_prefix_used(j, DISTANCE_PREFIX_MAX) + plain;
    uint32_t distance = (static_cast<uint32_t>(after_length >> (BIT_READER_BITS - distance_bits)) & ((1u << plain) - 1u)) +
                        (((1u << j) - 1u) << F_DISTANCE_BITS_MIN);
    f_copy_long(out, window_match_back(distance), len);
    return {out + len, length_bits + distance_bits, F_COUNT.after[f_match_row(k, j)][count]};
}

// The refill of arj_bits_refill without its test: next must be below the
// reader's limit.
[[gnu::always_inline]] inline void f_word_refill(uint64_t &reg, int &avail, const uint8_t *&next) {
    uint64_t word;
    std::memcpy(&word, next, sizeof word);
    reg |= __builtin_bswap64(word) >> avail;
    next += (BIT_READER_BITS - 1 - avail) >> 3;
    avail |= BIT_READER_REFILLED;
}

// A run of literals at the top of reg, at most cap (1 to MAX, which is
// RUN_MAX or RUN_LONG): the first 1 among their 0 bits, found by counting
// leading zeros, gives 9 bits per literal.  All MAX bytes are stored,
// those past the run written again later.  Needs 9 * cap bits in reg.
template <int MAX>
[[gnu::always_inline]] inline uint8_t *f_run(uint64_t &reg, int &avail, int &count, uint8_t *out, int cap) {
    uint64_t stop_bit = uint64_t{1} << (BIT_READER_BITS - 1 - LITERAL_ITEM_BITS * cap);
    int used = std::countl_zero((reg & run_marks(MAX)) | stop_bit);
    for (int i = 0; i < MAX; i++)
        out[i] = static_cast<uint8_t>(reg >> (BIT_READER_BITS - LITERAL_ITEM_BITS - LITERAL_ITEM_BITS * i));
    uint32_t n = (static_cast<uint32_t>(used) + 1u) >> 3;  // used / 9, as used is 9n with n below 8
    count = F_COUNT.after[n][count];
    reg <<= used;
    avail -= used;
    return out + n;
}

// One item, literal or match, by one load from the item table.  Both
// kinds take the same steps, with no branch on the kind: the literal's
// byte is stored, then two 16-byte copies from back bytes behind, which
// for a match cover that byte and for a literal start one byte later
// (those bytes written again later).  A match from fewer than 16 bytes
// back takes a branch of its own.  A match of a long length prefix needs
// ITEM_USED_MAX bits, so with refill the word is refilled for it first
// (next below the reader's limit).  Needs ITEM_TABLE_USED_MAX bits in reg.
[[gnu::always_inline]] inline uint8_t *f_item(uint64_t &reg, int &avail, const uint8_t *&next, int &count,
                                              uint8_t *out, bool refill) {
    f_entry e = F_ITEM.item[reg >> (BIT_READER_BITS - PEEK_BITS)];
    // A long length prefix, the entries of length 0, tested on the bits
    // themselves, so that the branch does not wait for the entry's load.
    constexpr int LONG_ONES = PEEK_LENGTH_PREFIX_MAX + 1;
    if ((reg >> (BIT_READER_BITS - LONG_ONES)) == (1u << LONG_ONES) - 1u) {
        if (refill) f_word_refill(reg, avail, next);
        f_step s = f_long_match(reg, count, out);
        reg <<= s.used;
        avail -= s.used;
        count = s.count;
        return s.out;
    }
    uint32_t back = f_item_back(static_cast<uint32_t>(reg >> (BIT_READER_BITS - e.used)), e.distance_bits);
    count = F_COUNT.after[e.row][count];
    out[0] = static_cast<uint8_t>(reg >> (BIT_READER_BITS - LITERAL_ITEM_BITS));
    size_t skip = static_cast<size_t>(~reg >> (BIT_READER_BITS - 1));  // 1 for a literal
    reg <<= e.used;
    avail -= e.used;
    if (back < WINDOW_CHUNK) f_copy_close(out, back, e.length);
    else {
        std::memcpy(out + skip, out + skip - back, WINDOW_CHUNK);
        std::memcpy(out + skip + WINDOW_CHUNK, out + skip + WINDOW_CHUNK - back, WINDOW_CHUNK);
    }
    return out + e.length;
}

// The most bytes of one turn: a run, then a match.
constexpr ptrdiff_t F_TURN_MAX = RUN_LONG + DECODE_MATCH_MAX;
// The most bytes the refills of a turn (its own, one before the item
// after a long run, and a long match's) move next on.
constexpr ptrdiff_t F_TURN_LOADS = 3 * (sizeof(uint64_t) - 1);

// What the loop counts of its turns to choose their form for the next
// window: the full runs (as many literals as the turn's form reads at
// most) less the others, one number, so that a turn adds to one register.
struct f_run_counts {
    int32_t lead;
};

// The turns of the loop while neither the block's end nor stop is near:
// while out is below end (a turn before stop) and a turn's refills stay
// below the reader's limit, on the reader's fields in locals.  With
// LITERALS (data of long literal runs, where nearly every run is full) a
// turn's run is of up to RUN_LONG literals, and a full one ends the turn,
// so that the next turn reads the next literals as a run; the branch on
// it is then taken nearly always, and predicted.  Elsewhere every run, of
// up to RUN_MAX, is followed by an item, without a branch.
template <bool LITERALS>
[[gnu::always_inline]] inline uint8_t *f_turns(arj_bit_reader &r, int &count_io, uint8_t *out, const uint8_t *end,
                                               f_run_counts &counts) {
    uint64_t reg = r.reg;
    int avail = r.avail;
    const uint8_t *next = r.next;
    const uint8_t *limit = r.limit;
    int count = count_io;
    int32_t lead = counts.lead;
    while (out < end && limit - next > F_TURN_LOADS) {
        constexpr int cap = LITERALS ? RUN_LONG : RUN_MAX;
        f_word_refill(reg, avail, next);
        uint8_t *run = out;
        out = f_run<cap>(reg, avail, count, out, cap);
        bool was_full = out - run == cap;
        lead += was_full ? 1 : -1;
        if (LITERALS) {
            if (was_full) continue;
            f_word_refill(reg, avail, next);  // the long run may have left too few bits
        }
        out = f_item(reg, avail, next, count, out, true);
    }
    r.reg = reg;
    r.avail = avail;
    r.next = next;
    count_io = count;
    counts = {lead};
    return out;
}

// A turn where the block's end or stop (1 or more bytes away) is near:
// refills that may read the block's next part, the run capped at stop,
// the item only when stop is not reached.  Out of the loop's line.
[[gnu::noinline]] uint8_t *f_edge_turn(arj_bit_reader &r, int &count, uint8_t *out, uint8_t *stop) {
    arj_bits_refill(r);
    ptrdiff_t room = stop - out;
    out = f_run<RUN_MAX>(r.reg, r.avail, count, out, room < RUN_MAX ? static_cast<int>(room) : RUN_MAX);
    if (out < stop) {
        arj_bits_refill(r);
        out = f_item(r.reg, r.avail, r.next, count, out, false);
    }
    return out;
}

// The loop of decode_fast, a window_loop (arj/window.h), in turns.  While
// stop is more than a turn away, no turn can reach it and the run is not
// capped; the turns of the window's last bytes cap the run at stop and end
// where it is reached, so that every sink write comes after the item that
// fills the window, as with the step functions.
[[gnu::always_inline]] inline int16_t decode_fast_loop(uint8_t *line, window_rest &rest) {
    init_getbits();
    arj_bit_reader r;
    arj_bits_load_copy(r);
    int count = 0;
    window_line l{line, line + WINDOW_HISTORY, 0, origsize};
    uint8_t *out = l.window;
    uint8_t *stop = window_stop(l);
    int16_t status = ARJ_OK;
    // The form of the turns: by the runs of the window before, for the
    // whole window, so that the choice costs no mispredicted branch.
    bool literals = false;
    f_run_counts counts{0};
    for (;;) {
        if (stop - out > F_TURN_MAX) {
            out = literals ? f_turns<true>(r, count, out, stop - F_TURN_MAX, counts)
                           : f_turns<false>(r, count, out, stop - F_TURN_MAX, counts);
        }
        if (out < stop) {
            // Through copies, so that the addresses of r and count are never taken.
            arj_bit_reader t = r;
            int c = count;
            out = f_edge_turn(t, c, out, stop);
            r = t;
            count = c;
            continue;
        }
        if (out < l.window + WINDOW_BYTES) break;  // origsize reached
        arj_bits_settle_copy(r, count);
        status = window_pass_on(l.window, WINDOW_BYTES, ZERO_BYTES_DECODE_FAST);
        if (status != ARJ_OK) break;  // damaged stream, or the output has failed
        out = window_advance(l, out);
        stop = window_stop(l);
        literals = counts.lead > 0;  // most runs were full
        counts = {0};
    }
    arj_bits_store_copy(r, count);
    f_bitbuf = static_cast<uint16_t>((r.reg >> (BIT_READER_BITS - BITBUF_BITS)) & 0xFFFFu & ~(0xFFFFu >> count));
    f_bitcount = static_cast<int16_t>(count);
    rest = {l.window, static_cast<uint32_t>(out - l.window)};
    return status;
}

WINDOW_LOOP_BUILDS(decode_fast_loop, decode_fast_loop_plain, decode_fast_loop_bmi2)

}  // namespace

int16_t decode_fast(void) {
    return window_run(decode_fast_loop_plain, decode_fast_loop_bmi2, ZERO_BYTES_DECODE_FAST);  // the member decoded, or why not
}

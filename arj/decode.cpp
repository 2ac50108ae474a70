// Methods 1 to 3: blocks of Huffman-coded LZ77 items.  A block starts with
// its 16-bit symbol count and three canonical codes given by their lengths:
// the code-length code (19 symbols, lengths in 3-bit/unary form), the
// literal/length code (510 symbols, lengths written with the code-length
// code) and the distance code (17 symbols, replacing the code-length code).
// A count of 0 before a code's lengths gives a single value that every
// lookup yields without consuming bits.  Lookups use a table on the leading
// 12 or 8 bits and a binary tree for longer codes; only complete codes of
// lengths up to 16 (or empty ones) are accepted, so a lookup always ends at
// a symbol within 16 bits.  Symbol c above 255 is a match of c - 253 bytes;
// distance symbol k above 1 is followed by k - 1 plain bits.
//
// Method 4, without tables: a literal is a 0 bit and 8 plain bits; a match
// a unary length prefix (1 to 7 ones) with as many plain bits, then a
// distance prefix (0 to 4 ones) with 9 to 13 plain bits.
#include "arj/decode.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "arj/arjunpack.h"
#include "arj/bitin.h"
#include "arj/sink.h"
#include "platform/heap.h"
#include "platform/passert.h"

int16_t decode_status = 0;
uint16_t block_symbols_left = 0;
uint16_t f_bitbuf = 0;
int16_t f_bitcount = 0;
int decode_code = DECODE_CODE_AUTO;

namespace {

// The static tables of methods 1 to 3: shared by the three codes of a
// block, rewritten by every block header, kept between members.
uint16_t small_table[SMALL_TABLE_SIZE];
uint16_t literal_table[LITERAL_TABLE_SIZE];
uint8_t small_lengths[LENGTH_CODE_SYMBOLS];
uint8_t literal_lengths[LITERAL_SYMBOLS];
uint16_t tree_one[TREE_NODES];   // child of a node on a 1 bit
uint16_t tree_zero[TREE_NODES];  // child of a node on a 0 bit

// Whether small_table / literal_table hold a code with symbols: set by a
// build of a non-empty set or a single-value form.  An empty set leaves the
// table as an earlier code left it, and a lookup into it is refused.
bool small_valid = false;
bool literal_valid = false;

constexpr uint32_t CODE_SPACE = 1u << MAX_CODE_LENGTH;  // sum of 2^(16-len) of a complete code
constexpr uint32_t WINDOW = DECODE_WINDOW_SIZE;
constexpr int LENGTH_FIELD_BITS = 3;        // small code length: 0-6 plain, 7 opens a unary tail
constexpr int LENGTH_FIELD_ESCAPE = 7;
constexpr int RUN_FIELD_BITS = 2;           // zero run after the code-length code's third length
constexpr int SHORT_RUN_SYMBOL = 1;         // code-length symbol: 3 to 18 zero lengths
constexpr int LONG_RUN_SYMBOL = 2;          // code-length symbol: 20 to 531 zero lengths
constexpr int SHORT_RUN_BITS = 4;
constexpr int SHORT_RUN_BASE = 3;
constexpr int LONG_RUN_BITS = 9;
constexpr int LONG_RUN_BASE = 20;
constexpr int LENGTH_SYMBOL_BIAS = 2;       // code-length symbols 3-18 are lengths 1-16
constexpr int LITERAL_BITS = 8;             // method 4 literal

// Two forms of the bit input serve the same code below.  The reference,
// plain_bits, is the module's own state through fillbuf; the public step
// functions (decode_symbol, f_read_length, ...) use it.  The decoders' loops
// use arj_bit_reader (bitin.h), a 64-bit register filled from the input
// block 8 bytes at a time, kept in locals that the compiler holds in
// registers.  The bytes fillbuf would take follow from the bit position, so
// the loops settle them (compsize, the progress calls) before each sink
// write and store the whole state when they end or hand a block header to
// the reference.  The progress hook touches no extractor state.
struct plain_bits {};

inline uint32_t bits_peek(plain_bits &) { return bitbuf; }
inline void bits_skip(plain_bits &, int n) { fillbuf(static_cast<int16_t>(n)); }

// getbits: the next n bits (0 to 16), first bit highest.
template <typename Bits>
inline uint32_t bits_take(Bits &s, int n) {
    uint32_t v = shr16(bits_peek(s), BITBUF_BITS - n);
    bits_skip(s, n);
    return v;
}

// A full window to the sink, with the bit input's bytes settled first.
// ARJ_OK, ARJ_ERR_DATA_END when the stream has read on past the member's
// data (the window is not passed on), or the sink's refusal.
// The reader goes to the out-of-line functions through a copy, so that
// the loop's own reader never has its address taken (and stays in
// registers).
inline void settle_copy(arj_bit_reader &s, int back) {
    arj_bit_reader t = s;
    arj_bits_settle(t, back);
    s = t;
}

inline void store_copy(arj_bit_reader &s, int back) {
    arj_bit_reader t = s;
    arj_bits_store(t, back);
    s = t;
}

inline void load_copy(arj_bit_reader &s) {
    arj_bit_reader t;
    arj_bits_load(t);
    s = t;
}

inline int16_t sink_full_window(arj_bit_reader &s, const uint8_t *window) {
    settle_copy(s, 0);
    if (arj_bits_overrun(ZERO_BYTES_DECODE)) return ARJ_ERR_DATA_END;  // bits beyond the data were used
    return static_cast<int16_t>(arj_sink_write(window, static_cast<uint16_t>(WINDOW)));  // ARJ_OK or the refusal
}

// The bit input of the method-4 loop.  The 16-bit second register and the
// bit input hold consecutive bits of the stream, so the loop keeps both in
// one word: r.reg shows the next bits from bit 63 down, the first count of
// them the register's, the rest the bit input's.  A refill of the register
// only moves that boundary (count becomes 16).  The values read never
// depend on the boundary; the bytes fillbuf takes do, and only through the
// bit input's position, which is the word's position plus count.  So a
// field's count after it follows from its width and the count before it.
struct f_reader {
    arj_bit_reader r;  // the word
    int count;         // bits of the second register, 0 to 16
};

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

// The count after each kind of item, by table, as the count only follows
// the fields' widths: after a literal (prefix 0, 8 plain bits), and after
// a match of length prefix k and distance prefix j, at
// f_match_count[k][j][count].  The count is data, and a branch on it would
// be mispredicted; the table is one load.
constexpr int F_COUNTS = 32;  // room for the counts 0 to 16
constexpr int F_DISTANCE_PREFIXES = 8;  // room for the distance prefixes 0 to 4

struct f_count_tables {
    uint8_t literal[F_COUNTS];
    uint8_t match[F_LENGTH_PREFIX_MAX + 1][F_DISTANCE_PREFIXES][F_COUNTS];
};

constexpr f_count_tables make_f_count_tables(void) {
    f_count_tables t{};
    constexpr int distance_prefix_max = F_DISTANCE_BITS_MAX - F_DISTANCE_BITS_MIN;
    for (int c = 0; c <= BITBUF_BITS; c++) {
        t.literal[c] = static_cast<uint8_t>(f_count_after_bits(f_count_after_prefix(c, 1), LITERAL_BITS));
        for (int k = 1; k <= F_LENGTH_PREFIX_MAX; k++) {
            int after_length = f_count_after_bits(f_count_after_prefix(c, f_prefix_used(k, F_LENGTH_PREFIX_MAX)), k);
            for (int j = 0; j <= distance_prefix_max; j++) {
                int used = f_prefix_used(j, distance_prefix_max);
                t.match[k][j][c] = static_cast<uint8_t>(
                    f_count_after_bits(f_count_after_prefix(after_length, used), F_DISTANCE_BITS_MIN + j));
            }
        }
    }
    return t;
}

constexpr f_count_tables F_COUNT = make_f_count_tables();

// Removes the next used bits (1 to 31) and returns them.
inline uint32_t f_take(f_reader &f, int used) {
    uint32_t v = static_cast<uint32_t>(f.r.reg >> (BIT_READER_BITS - used));
    arj_bits_drop(f.r, used);
    return v;
}

// The bit input's share of the word back into its state.
inline void f_store(f_reader &f) { store_copy(f.r, f.count); }

inline int16_t sink_full_window(f_reader &f, const uint8_t *window) {
    settle_copy(f.r, f.count);
    if (arj_bits_overrun(ZERO_BYTES_DECODE_FAST)) return ARJ_ERR_DATA_END;  // bits beyond the data were used
    return static_cast<int16_t>(arj_sink_write(window, static_cast<uint16_t>(WINDOW)));  // ARJ_OK or the refusal
}

// What a loop leaves for its decoder to pass on at the end: the bytes of
// the last window, not full.
struct line_rest {
    const uint8_t *at;
    uint32_t size;
};

// Run-time choice of the loops' code: with BMI2 and LZCNT (x86-64) the
// variable shifts of the bit register take one instruction and no fixed
// register, and a unary prefix is counted without a test for all ones.
// The plain build is the fallback and, for the tests, the same code.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DECODER_VARIANTS(loop, plain, bmi2)                                                        \
    [[gnu::noinline]] int16_t plain(uint8_t *line, line_rest &rest) { return loop(line, rest); } \
    [[gnu::noinline, gnu::target("bmi2,lzcnt")]] int16_t bmi2(uint8_t *line, line_rest &rest) {   \
        return loop(line, rest);                                                                 \
    }
// LZCNT is reported in bit 5 of ECX of the extended leaf 0x80000001.
constexpr unsigned CPUID_EXTENDED_FEATURES = 0x80000001u;
constexpr unsigned CPUID_LZCNT_BIT = 1u << 5;
bool use_bmi2(void) {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        bool lzcnt = __get_cpuid(CPUID_EXTENDED_FEATURES, &a, &b, &c, &d) && (c & CPUID_LZCNT_BIT) != 0;
        return lzcnt && __builtin_cpu_supports("bmi2");
    }();
    return has && decode_code == DECODE_CODE_AUTO;
}
#else
#define DECODER_VARIANTS(loop, plain, bmi2)                                                        \
    [[gnu::noinline]] int16_t plain(uint8_t *line, line_rest &rest) { return loop(line, rest); } \
    int16_t bmi2(uint8_t *line, line_rest &rest) { return plain(line, rest); }
bool use_bmi2(void) { return false; }
#endif

bool has_codes(const uint8_t *lengths, int n) {
    for (int i = 0; i < n; i++) {
        if (lengths[i] != 0) return true;
    }
    return false;
}

// Looks the next code of a table up in the leading bits and consumes it.
// Returns the symbol, or -1 when the walk leaves the code (impossible for
// the complete codes the builder accepts, but a walk must end inside the
// arrays anyway).
template <typename Bits>
inline int lookup(Bits &s, const uint16_t *table, int index_bits, int alphabet_size,
                  const uint8_t *lengths) {
    uint32_t bits = bits_peek(s);
    uint32_t c = table[bits >> (BITBUF_BITS - index_bits)];
    if (c >= static_cast<uint32_t>(alphabet_size)) {
        uint32_t test_bit = 1u << (BITBUF_BITS - 1 - index_bits);
        do {
            if (test_bit == 0 || c >= TREE_NODES) return -1;
            c = (bits & test_bit) ? tree_one[c] : tree_zero[c];
            test_bit >>= 1;
        } while (c >= static_cast<uint32_t>(alphabet_size));
    }
    bits_skip(s, lengths[c]);
    return static_cast<int>(c);
}

// The decoder loop's form of a table: each entry packs the symbol with its
// code length (symbol << 16 | length), so one load gives both, and one
// comparison of the whole entry tells a symbol below a bound; an entry that
// is a node of the tree holds the node number in the symbol's place and
// length 0.  Made from the table and the lengths after every block header.
uint32_t literal_packed[LITERAL_TABLE_SIZE];
constexpr int PACKED_SYMBOL_SHIFT = 16;
constexpr uint32_t PACKED_LENGTH_MASK = 0xFFu;

void pack_table(const uint16_t *table, int size, const uint8_t *lengths, int alphabet_size, uint32_t *packed) {
    for (int i = 0; i < size; i++) {
        uint32_t c = table[i];
        uint32_t len = c < static_cast<uint32_t>(alphabet_size) ? lengths[c] : 0u;
        packed[i] = c << PACKED_SYMBOL_SHIFT | len;
    }
}

// The loop's distance table: an entry of distance class k gives the whole
// distance at once: its base (k for classes 0 and 1, else 2^(k-1)) << 16,
// its k - 1 plain bits << 8 and the bits to consume, the code's and the
// plain ones.  An entry of a node of the tree holds the node << 16 and
// DISTANCE_NODE; without a distance code in force every entry names a node
// that does not exist, so that a match is refused by its lookup.
uint32_t distance_packed[SMALL_TABLE_SIZE];
constexpr uint32_t DISTANCE_NODE = 0x80u;
constexpr uint32_t DISTANCE_USED_MASK = 0x7Fu;
constexpr int DISTANCE_EXTRA_SHIFT = 8;
constexpr uint32_t DISTANCE_EXTRA_MASK = 0xFFu;
constexpr int DISTANCE_BASE_SHIFT = 16;

inline uint32_t distance_entry(uint32_t k, uint32_t code_length) {
    uint32_t extra = k > 1 ? k - 1 : 0u;
    uint32_t base = k > 1 ? 1u << extra : k;
    return base << DISTANCE_BASE_SHIFT | extra << DISTANCE_EXTRA_SHIFT | (code_length + extra);
}

void pack_distances(void) {
    for (int i = 0; i < SMALL_TABLE_SIZE; i++) {
        uint32_t c = small_table[i];
        if (!small_valid) distance_packed[i] = uint32_t{TREE_NODES} << DISTANCE_BASE_SHIFT | DISTANCE_NODE;
        else if (c < DISTANCE_SYMBOLS) distance_packed[i] = distance_entry(c, small_lengths[c]);
        else distance_packed[i] = c << DISTANCE_BASE_SHIFT | DISTANCE_NODE;
    }
}

// The literal/length entry of the next code, with 16 bits or more kept for
// it (its code, or a tree walk).
inline uint32_t next_literal_entry(arj_bit_reader &s) {
    if (s.avail < MAX_CODE_LENGTH) arj_bits_refill(s);
    return literal_packed[s.reg >> (BIT_READER_BITS - LITERAL_TABLE_BITS)];
}

// The tree part of a lookup: from node c on, the bits below the table's
// index bits.  The symbol, or -1 when the walk leaves the code.
[[gnu::noinline]] int tree_walk(uint32_t c, uint32_t bits, int index_bits, int alphabet_size) {
    uint32_t test_bit = 1u << (BITBUF_BITS - 1 - index_bits);
    do {
        if (test_bit == 0 || c >= TREE_NODES) return -1;
        c = (bits & test_bit) ? tree_one[c] : tree_zero[c];
        test_bit >>= 1;
    } while (c >= static_cast<uint32_t>(alphabet_size));
    return static_cast<int>(c);
}

constexpr uint32_t CHUNK = 16;  // bytes of one wide copy step (one vector load and store)

inline void copy_chunk(uint8_t *d, const uint8_t *from) { std::memcpy(d, from, CHUNK); }

// The loops write into a line of memory that holds, before the window
// being written, the HISTORY bytes a match may reach back to, so that every
// match source lies behind its write position in one piece: no wrap of
// source or destination, and a copy may write a few bytes past its end,
// where the line's later bytes come, written again before anything reads
// them.  At first the history is zero, as the window is before anything
// is written to it.  The line holds LINE_WINDOWS windows; when the last is
// passed on, the history and the bytes a match wrote past the window's end
// move back to the line's start.  A match source distance + 1 bytes back
// in the circular window is the byte the same number of bytes back in the
// line, and a distance of the window size or more (damaged data) reaches
// its remainder back, a remainder of 0 the window size: the byte the
// window's slot still holds.
constexpr uint32_t HISTORY = WINDOW;
constexpr uint32_t LINE_WINDOWS = 2;
constexpr uint32_t MATCH_MAX = 256;
constexpr uint32_t LINE_SLACK = MATCH_MAX + 2 * CHUNK;  // a match past the last window's end, and the overrun
constexpr uint32_t LINE_SIZE = HISTORY + LINE_WINDOWS * WINDOW + LINE_SLACK;

struct out_line {
    uint8_t *start;        // the line: history, then the windows
    uint8_t *window;       // first byte of the window being written
    int64_t window_start;  // bytes produced before it
    int64_t limit;         // origsize
};

// Where the loop stops writing: the window's end, or where the produced
// count reaches the limit (the window's start when it has).
inline uint8_t *line_stop(const out_line &l) {
    int64_t left = l.limit - l.window_start;
    if (left >= static_cast<int64_t>(WINDOW)) return l.window + WINDOW;
    return l.window + (left > 0 ? left : 0);
}

// After the full window went to the sink: the next one, with the write
// position out (which a match may have taken past the window's end).
// Returns the write position, moved back with the history when the line
// is used up.
[[gnu::noinline]] uint8_t *advance_window(out_line &l, uint8_t *out) {
    l.window += WINDOW;
    l.window_start += WINDOW;
    if (l.window == l.start + HISTORY + LINE_WINDOWS * WINDOW) {
        size_t keep = HISTORY + static_cast<size_t>(out - l.window);
        std::memmove(l.start, l.window - HISTORY, keep);
        out -= LINE_WINDOWS * WINDOW;
        l.window = l.start + HISTORY;
    }
    return out;
}

// How far back (1 to HISTORY) in the line a match of this distance reads.
inline uint32_t match_back(uint32_t distance) {
    uint32_t back = distance + 1u;
    if (back > WINDOW) {
        back %= WINDOW;
        if (back == 0) back = WINDOW;
    }
    return back;
}

// Copies a match of len bytes (3 to 256) from back bytes behind d, with the
// effect of a copy one byte at a time: where the match overlaps the bytes
// it produces, it repeats its last back bytes.  Writes up to CHUNK - 1
// bytes past the match.  Each step reads only bytes that are final before
// it is written: they lie at least one step behind.
inline void copy_match(uint8_t *d, uint32_t back, uint32_t len) {
    const uint8_t *from = d - back;
    if (back >= CHUNK) {
        copy_chunk(d, from);
        for (uint32_t i = CHUNK; i < len; i += CHUNK) copy_chunk(d + i, from + i);
    } else if (back >= sizeof(uint64_t)) {
        for (uint32_t i = 0; i < len; i += sizeof(uint64_t)) std::memcpy(d + i, from + i, sizeof(uint64_t));
    } else if (back == 1) {
        // A run of one byte: 8 copies of it per store.
        uint64_t run = 0x0101010101010101u * from[0];
        for (uint32_t i = 0; i < len; i += sizeof run) std::memcpy(d + i, &run, sizeof run);
    } else {
        for (uint32_t i = 0; i < len; i++) d[i] = from[i];
    }
}

int16_t small_lengths_from(plain_bits &s, int alphabet_size, int count_width, int run_position) {
    small_valid = false;
    int n = static_cast<int>(bits_take(s, count_width));
    if (n == 0) {
        int v = static_cast<int>(bits_take(s, count_width));
        if (v >= alphabet_size) return ARJ_ERR_TABLE;  // single value outside the alphabet
        std::memset(small_lengths, 0, static_cast<size_t>(alphabet_size));
        for (int k = 0; k < SMALL_TABLE_SIZE; k++) small_table[k] = static_cast<uint16_t>(v);
        small_valid = true;
        return ARJ_OK;
    }
    if (n > alphabet_size) return ARJ_ERR_TABLE;  // more lengths than symbols
    int i = 0;
    while (i < n) {
        uint32_t bits = bits_peek(s);
        int len = static_cast<int>(bits >> (BITBUF_BITS - LENGTH_FIELD_BITS));
        if (len == LENGTH_FIELD_ESCAPE) {
            for (uint32_t mask = 1u << (BITBUF_BITS - 1 - LENGTH_FIELD_BITS); mask != 0 && (bits & mask); mask >>= 1) len++;
        }
        // 7 + k is written as 3 + k + 1 bits: the escape, k ones and a 0.
        bits_skip(s, len < LENGTH_FIELD_ESCAPE ? LENGTH_FIELD_BITS : len - LENGTH_FIELD_ESCAPE + LENGTH_FIELD_BITS + 1);
        if (len > MAX_CODE_LENGTH) return ARJ_ERR_TABLE;  // longer than bitbuf shows
        small_lengths[i++] = static_cast<uint8_t>(len);
        if (i == run_position) {
            int zeros = static_cast<int>(bits_take(s, RUN_FIELD_BITS));
            if (zeros > alphabet_size - i) return ARJ_ERR_TABLE;  // run past the alphabet
            for (; zeros > 0; zeros--) small_lengths[i++] = 0;
        }
    }
    for (; i < alphabet_size; i++) small_lengths[i] = 0;
    int16_t status = build_code_table(static_cast<int16_t>(alphabet_size), small_lengths, SMALL_TABLE_BITS,
                                      small_table);
    if (status != 0) return status;  // lengths do not form a code
    small_valid = has_codes(small_lengths, alphabet_size);
    return ARJ_OK;
}

int16_t literal_lengths_from(plain_bits &s) {
    literal_valid = false;
    int n = static_cast<int>(bits_take(s, LITERAL_COUNT_BITS));
    if (n == 0) {
        int v = static_cast<int>(bits_take(s, LITERAL_COUNT_BITS));
        if (v >= LITERAL_SYMBOLS) return ARJ_ERR_TABLE;  // single value outside the alphabet
        std::memset(literal_lengths, 0, sizeof literal_lengths);
        for (int k = 0; k < LITERAL_TABLE_SIZE; k++) literal_table[k] = static_cast<uint16_t>(v);
        literal_valid = true;
        return ARJ_OK;
    }
    if (n > LITERAL_SYMBOLS) return ARJ_ERR_TABLE;  // more lengths than symbols
    if (!small_valid) return ARJ_ERR_TABLE;  // lengths need a code-length code with symbols
    int i = 0;
    while (i < n) {
        int c = lookup(s, small_table, SMALL_TABLE_BITS, LENGTH_CODE_SYMBOLS, small_lengths);
        if (c < 0) return ARJ_ERR_TABLE;  // code not reached within 16 bits
        if (c > LONG_RUN_SYMBOL) {
            literal_lengths[i++] = static_cast<uint8_t>(c - LENGTH_SYMBOL_BIAS);
            continue;
        }
        int zeros = 1;
        if (c == SHORT_RUN_SYMBOL) zeros = static_cast<int>(bits_take(s, SHORT_RUN_BITS)) + SHORT_RUN_BASE;
        else if (c == LONG_RUN_SYMBOL) zeros = static_cast<int>(bits_take(s, LONG_RUN_BITS)) + LONG_RUN_BASE;
        if (zeros > LITERAL_SYMBOLS - i) return ARJ_ERR_TABLE;  // run past the alphabet
        for (; zeros > 0; zeros--) literal_lengths[i++] = 0;
    }
    for (; i < LITERAL_SYMBOLS; i++) literal_lengths[i] = 0;
    int16_t status = build_code_table(LITERAL_SYMBOLS, literal_lengths, LITERAL_TABLE_BITS, literal_table);
    if (status != 0) return status;  // lengths do not form a code
    literal_valid = has_codes(literal_lengths, LITERAL_SYMBOLS);
    return ARJ_OK;
}

int16_t block_header_from(plain_bits &s) {
    block_symbols_left = static_cast<uint16_t>(bits_take(s, BLOCK_COUNT_BITS));
    int16_t status = small_lengths_from(s, LENGTH_CODE_SYMBOLS, SMALL_COUNT_BITS, LENGTH_RUN_POSITION);
    if (status != 0) return status;  // code-length code refused
    status = literal_lengths_from(s);
    if (status != 0) return status;  // literal/length code refused
    status = small_lengths_from(s, DISTANCE_SYMBOLS, SMALL_COUNT_BITS, NO_RUN_POSITION);
    if (status != 0) return status;  // distance code refused
    if (!literal_valid) return ARJ_ERR_TABLE;  // no literal/length code to look symbols up in
    return ARJ_OK;
}

// A block header read by the reference bit input, then the packed tables
// of the decoder's loop.  Kept out of the loop.
[[gnu::noinline]] int16_t packed_block_header(void) {
    plain_bits s;
    int16_t status = block_header_from(s);
    if (status != 0) return status;  // a code refused
    pack_table(literal_table, LITERAL_TABLE_SIZE, literal_lengths, LITERAL_SYMBOLS, literal_packed);
    pack_distances();
    return ARJ_OK;
}

inline uint16_t next_symbol(plain_bits &s) {
    decode_status = 0;
    if (block_symbols_left == 0) {
        int16_t status = block_header_from(s);
        if (status != 0) {
            decode_status = status;
            return 0;
        }
    }
    block_symbols_left = static_cast<uint16_t>(block_symbols_left - 1u);
    int c = lookup(s, literal_table, LITERAL_TABLE_BITS, LITERAL_SYMBOLS, literal_lengths);
    if (c < 0) {
        decode_status = ARJ_ERR_TABLE;  // code not reached within 16 bits
        return 0;
    }
    return static_cast<uint16_t>(c);
}

inline uint16_t next_distance(plain_bits &s) {
    if (!small_valid) {
        decode_status = ARJ_ERR_TABLE;  // no distance code in force
        return 0;
    }
    int k = lookup(s, small_table, SMALL_TABLE_BITS, DISTANCE_SYMBOLS, small_lengths);
    if (k < 0) {
        decode_status = ARJ_ERR_TABLE;  // code not reached within 16 bits
        return 0;
    }
    if (k == 0) return 0;
    uint32_t extra = bits_take(s, k - 1);
    return static_cast<uint16_t>((1u << (k - 1)) + extra);
}

// Method 4 register on locals: reg holds the bits, count how many.
template <typename Bits>
inline void reg_refill(Bits &s, uint32_t &reg, int &count, int need) {
    if (count < need) {
        reg = (reg | (bits_peek(s) >> count)) & 0xFFFFu;
        bits_skip(s, BITBUF_BITS - count);
        count = BITBUF_BITS;
    }
}

template <typename Bits>
inline uint32_t reg_bits(Bits &s, uint32_t &reg, int &count, int k) {
    reg_refill(s, reg, count, k);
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
template <typename Bits>
inline int reg_prefix(Bits &s, uint32_t &reg, int &count, int limit) {
    int ones = reg_ones(reg, limit);
    int used = ones < limit ? ones + 1 : ones;
    if (used <= count) {
        reg = (reg << used) & 0xFFFFu;
        count -= used;
        return ones;
    }
    ones = 0;
    while (ones < limit && reg_bits(s, reg, count, 1) != 0) ones++;
    return ones;
}

// Length code: k one bits (value 2^k - 1) and k plain bits.
template <typename Bits>
inline uint32_t reg_length(Bits &s, uint32_t &reg, int &count) {
    int k = reg_prefix(s, reg, count, F_LENGTH_PREFIX_MAX);
    if (k == 0) return 0;
    return (1u << k) - 1u + reg_bits(s, reg, count, k);
}

// Distance code: j one bits (value 512 * (2^j - 1)) and 9 + j plain bits.
template <typename Bits>
inline uint32_t reg_distance(Bits &s, uint32_t &reg, int &count) {
    int j = reg_prefix(s, reg, count, F_DISTANCE_BITS_MAX - F_DISTANCE_BITS_MIN);
    uint32_t base = ((1u << j) - 1u) << F_DISTANCE_BITS_MIN;
    return base + reg_bits(s, reg, count, F_DISTANCE_BITS_MIN + j);
}

}  // namespace

int16_t build_code_table(int16_t alphabet_size, const uint8_t *lengths, int16_t index_bits,
                         uint16_t *table) {
    PLATFORM_ASSERT(alphabet_size > 0 && alphabet_size <= LITERAL_SYMBOLS, "decode");
    PLATFORM_ASSERT(index_bits > 0 && index_bits < MAX_CODE_LENGTH, "decode");
    uint32_t len_count[MAX_CODE_LENGTH + 1] = {};
    for (int i = 0; i < alphabet_size; i++) {
        if (lengths[i] > MAX_CODE_LENGTH) return ARJ_ERR_TABLE;  // longer than bitbuf shows
        len_count[lengths[i]]++;
    }
    // Codes are left-aligned in 16 bits; first_code[len] is the first code
    // of that length.  The sum is kept wide: a complete code fills the
    // 65536 values exactly, an empty set has no codes at all.
    uint32_t first_code[MAX_CODE_LENGTH + 2] = {};
    uint32_t total = 0;
    for (int len = 1; len <= MAX_CODE_LENGTH; len++) {
        total += len_count[len] << (MAX_CODE_LENGTH - len);
        first_code[len + 1] = total & 0xFFFFu;
    }
    if (total == 0) return ARJ_OK;  // no symbols: nothing changes
    if (total != CODE_SPACE) return ARJ_ERR_TABLE;  // incomplete or over-full set

    const int shift = MAX_CODE_LENGTH - index_bits;
    const uint32_t table_size = 1u << index_bits;
    uint32_t span[MAX_CODE_LENGTH + 1] = {};
    for (int len = 1; len <= index_bits; len++) {
        first_code[len] >>= shift;
        span[len] = 1u << (index_bits - len);
    }
    for (int len = index_bits + 1; len <= MAX_CODE_LENGTH; len++) span[len] = 1u << (MAX_CODE_LENGTH - len);

    // Below the first long code's prefix hang the codes longer than the
    // table; 0 marks a slot where no node exists yet.
    uint32_t i = first_code[index_bits + 1] >> shift;
    if (i != 0) {
        for (; i < table_size; i++) table[i] = 0;
    }

    uint32_t next_node = static_cast<uint32_t>(alphabet_size);
    const uint32_t test_bit = 1u << (BITBUF_BITS - 1 - index_bits);
    for (int ch = 0; ch < alphabet_size; ch++) {
        int len = lengths[ch];
        if (len == 0) continue;
        uint32_t code_end = first_code[len] + span[len];
        if (len <= index_bits) {
            for (uint32_t k = first_code[len]; k < code_end; k++) table[k] = static_cast<uint16_t>(ch);
        } else {
            uint32_t k = first_code[len];
            uint16_t *slot = &table[k >> shift];
            for (int steps = len - index_bits; steps > 0; steps--) {
                if (*slot == 0) {
                    PLATFORM_ASSERT(next_node < TREE_NODES, "decode");
                    tree_one[next_node] = 0;
                    tree_zero[next_node] = 0;
                    *slot = static_cast<uint16_t>(next_node);
                    next_node++;
                }
                uint32_t node = *slot;
                slot = (k & test_bit) ? &tree_one[node] : &tree_zero[node];
                k = (k << 1) & 0xFFFFu;
            }
            *slot = static_cast<uint16_t>(ch);
        }
        first_code[len] = code_end & 0xFFFFu;
    }
    return ARJ_OK;
}

int16_t read_small_lengths(int16_t alphabet_size, int16_t count_width, int16_t run_position) {
    PLATFORM_ASSERT(alphabet_size > 0 && alphabet_size <= LENGTH_CODE_SYMBOLS, "decode");
    plain_bits s;
    return small_lengths_from(s, alphabet_size, count_width, run_position);  // 0, or the refusal of the lengths
}

int16_t read_literal_lengths(void) {
    plain_bits s;
    return literal_lengths_from(s);  // 0, or the refusal of the lengths
}

void decode_init(void) {
    block_symbols_left = 0;
    init_getbits();
}

uint16_t decode_symbol(void) {
    plain_bits s;
    return next_symbol(s);
}

uint16_t decode_distance(void) {
    decode_status = 0;
    plain_bits s;
    return next_distance(s);
}

namespace {

// The loop of decode, on its line (LINE_SIZE bytes, zero), after
// decode_init.  Returns the status and leaves in rest the bytes of the
// last window, not yet passed on.  Compiled
// twice (plain, and with BMI2's shifts where the processor has them) and
// chosen at run time.
[[gnu::always_inline]] inline int16_t decode_loop(uint8_t *line, line_rest &rest) {
    arj_bit_reader s;
    load_copy(s);
    out_line l{line, line + HISTORY, 0, origsize};
    uint8_t *out = l.window;
    // The loop writes up to stop, the end of the window or where origsize
    // is reached, and up to the end of the block.  The block's end is kept
    // as a write position, block_end: out plus the block's symbols left
    // (so a literal, which moves out by one and takes one symbol, leaves
    // it as it is, and a match moves it by its length less one), and the
    // loop tests out only against the nearer of the two, next_stop: one
    // test per literal.  A match only moves block_end further, so
    // next_stop stays as it was (at worst too near: the test then finds
    // neither end and takes the nearer again).  block_end is an address as
    // a number, as it may lie past the line.
    uint8_t *stop = line_stop(l);
    uintptr_t block_end = reinterpret_cast<uintptr_t>(out);  // a header comes first
    uint8_t *next_stop = out;
    int16_t status = ARJ_OK;
    // Each item ends with a refill when fewer than 16 bits are left (one
    // gives 56 or more: several literals, or a whole match, before the
    // next), the next item's table entry, loaded early so that the load
    // overlaps the rest of the item, and the test of out against next_stop.
    uint32_t e = 0;  // the table entry of the next literal/length code
    for (;;) {
        if (out >= next_stop) {
            if (out >= stop) {
                if (out < l.window + WINDOW) break;  // origsize reached
                status = sink_full_window(s, l.window);
                if (status != ARJ_OK) break;  // damaged stream, or the output has failed
                uint8_t *moved = advance_window(l, out);
                block_end -= static_cast<uintptr_t>(out - moved);
                out = moved;
                stop = line_stop(l);
                if (out >= stop) break;  // origsize reached
            }
            if (reinterpret_cast<uintptr_t>(out) == block_end) {
                store_copy(s, 0);
                status = packed_block_header();
                load_copy(s);
                if (status != 0) break;
                block_end += block_symbols_left == 0 ? 1u << BLOCK_COUNT_BITS : block_symbols_left;
                e = next_literal_entry(s);
            }
            next_stop = block_end < reinterpret_cast<uintptr_t>(stop) ? reinterpret_cast<uint8_t *>(block_end) : stop;
        }
        // A literal takes one test of the entry.
        if (e < LITERAL_LIMIT << PACKED_SYMBOL_SHIFT) {
            arj_bits_drop(s, static_cast<int>(e & PACKED_LENGTH_MASK));
            *out++ = static_cast<uint8_t>(e >> PACKED_SYMBOL_SHIFT);
            e = next_literal_entry(s);
            continue;
        }
        block_end--;  // the symbol taken, its bytes not yet written
        uint32_t c = e >> PACKED_SYMBOL_SHIFT;
        int code_length = static_cast<int>(e & PACKED_LENGTH_MASK);
        if (c >= LITERAL_SYMBOLS) {
            // A code longer than the table.
            int symbol = tree_walk(c, arj_bits_peek(s), LITERAL_TABLE_BITS, LITERAL_SYMBOLS);
            if (symbol < 0) {
                status = ARJ_ERR_TABLE;  // code not reached within 16 bits
                break;
            }
            c = static_cast<uint32_t>(symbol);
            code_length = literal_lengths[c];
        }
        arj_bits_drop(s, code_length);
        if (c < LITERAL_LIMIT) {
            *out++ = static_cast<uint8_t>(c);
            block_end++;
            e = next_literal_entry(s);
            continue;
        }
        uint32_t len = c - MATCH_SYMBOL_BIAS;
        // The distance code and its plain bits: 16 + 15 bits at most.
        if (s.avail < 2 * MAX_CODE_LENGTH - 1) arj_bits_refill(s);
        uint32_t d = distance_packed[s.reg >> (BIT_READER_BITS - SMALL_TABLE_BITS)];
        if (d & DISTANCE_NODE) {
            int k = tree_walk(d >> DISTANCE_BASE_SHIFT, arj_bits_peek(s), SMALL_TABLE_BITS, DISTANCE_SYMBOLS);
            if (k < 0) {
                status = ARJ_ERR_TABLE;  // no distance code in force, or code not reached within 16 bits
                break;
            }
            d = distance_entry(static_cast<uint32_t>(k), small_lengths[k]);
        }
        int used = static_cast<int>(d & DISTANCE_USED_MASK);
        uint32_t extra = (d >> DISTANCE_EXTRA_SHIFT) & DISTANCE_EXTRA_MASK;
        // The used bits, the plain ones last; from a 32-bit part of reg, so
        // that none used shifts by 32 and gives 0.
        uint32_t field = static_cast<uint32_t>((s.reg >> 32) >> (32 - used));
        uint32_t distance = (d >> DISTANCE_BASE_SHIFT) + (field & ((1u << extra) - 1u));
        arj_bits_drop(s, used);
        e = next_literal_entry(s);
        copy_match(out, match_back(distance), len);
        out += len;
        block_end += len;
    }
    store_copy(s, 0);
    block_symbols_left = static_cast<uint16_t>((block_end - reinterpret_cast<uintptr_t>(out)) & 0xFFFFu);
    rest = {l.window, static_cast<uint32_t>(out - l.window)};
    return status;
}

DECODER_VARIANTS(decode_loop, decode_loop_plain, decode_loop_bmi2)

}  // namespace

int16_t decode(void) {
    uint8_t *line = static_cast<uint8_t *>(heap_alloc_zero(LINE_SIZE));
    if (line == nullptr) return ARJ_ERR_MEMORY;  // no window
    decode_init();
    line_rest rest{line, 0};
    int16_t status = use_bmi2() ? decode_loop_bmi2(line, rest) : decode_loop_plain(line, rest);
    arj_input_done();
    decode_status = status == ARJ_ERR_TABLE ? status : int16_t{0};
    if (status == ARJ_OK && arj_bits_overrun(ZERO_BYTES_DECODE)) status = ARJ_ERR_DATA_END;  // read past the data
    if (status == ARJ_OK && rest.size > 0) status = static_cast<int16_t>(arj_sink_write(rest.at, static_cast<uint16_t>(rest.size)));
    heap_free(line);
    line = nullptr;
    return status;  // ARJ_OK, a table refusal, a damaged stream or the output's failure
}

void f_refill(int16_t need) {
    plain_bits s;
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    reg_refill(s, reg, count, need);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
}

uint16_t f_read_length(void) {
    plain_bits s;
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = reg_length(s, reg, count);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);
}

uint16_t f_read_distance(void) {
    plain_bits s;
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = reg_distance(s, reg, count);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);
}

namespace {

// The loop of decode_fast, on its line, after init_getbits; as
// decode_loop.
[[gnu::always_inline]] inline int16_t decode_fast_loop(uint8_t *line, line_rest &rest) {
    f_reader f;
    load_copy(f.r);
    f.count = 0;
    out_line l{line, line + HISTORY, 0, origsize};
    uint8_t *out = l.window;
    uint8_t *stop = line_stop(l);
    int16_t status = ARJ_OK;
    // An item is at most 7 + 7 + 4 + 13 bits: one refill check per item.
    constexpr int item_bits_max = 2 * F_LENGTH_PREFIX_MAX + F_DISTANCE_BITS_MAX - F_DISTANCE_BITS_MIN + F_DISTANCE_BITS_MAX;
    // Each item ends with the test of out against stop.
    while (out < stop) {
        if (f.r.avail < item_bits_max) arj_bits_refill(f.r);
        if ((f.r.reg >> (BIT_READER_BITS - 1)) == 0) {
            // A literal: the 0 bit of an empty length prefix, 8 plain bits.
            f.count = F_COUNT.literal[f.count];
            *out++ = static_cast<uint8_t>(f_take(f, 1 + LITERAL_BITS) & 0xFFu);
        } else {
            // The prefixes counted with a 0 bit put after their longest
            // form, so that the count needs no limit.
            constexpr int distance_prefix_max = F_DISTANCE_BITS_MAX - F_DISTANCE_BITS_MIN;
            int k = std::countl_one(f.r.reg & ~(uint64_t{1} << (BIT_READER_BITS - 1 - F_LENGTH_PREFIX_MAX)));
            uint64_t after_length = f.r.reg << (f_prefix_used(k, F_LENGTH_PREFIX_MAX) + k);
            int j = std::countl_one(after_length & ~(uint64_t{1} << (BIT_READER_BITS - 1 - distance_prefix_max)));
            f.count = F_COUNT.match[k][j][f.count];
            int used = f_prefix_used(k, F_LENGTH_PREFIX_MAX);
            uint32_t len = (f_take(f, used + k) & ((1u << k) - 1u)) + (1u << k) - 1u + F_MATCH_BIAS;
            used = f_prefix_used(j, distance_prefix_max);
            int plain = F_DISTANCE_BITS_MIN + j;
            uint32_t distance = (f_take(f, used + plain) & ((1u << plain) - 1u)) + (((1u << j) - 1u) << F_DISTANCE_BITS_MIN);
            copy_match(out, match_back(distance), len);
            out += len;
        }
        if (out >= stop) {
            if (out < l.window + WINDOW) break;  // origsize reached
            status = sink_full_window(f, l.window);
            if (status != ARJ_OK) break;  // damaged stream, or the output has failed
            out = advance_window(l, out);
            stop = line_stop(l);
        }
    }
    f_store(f);
    f_bitbuf = static_cast<uint16_t>((f.r.reg >> (BIT_READER_BITS - BITBUF_BITS)) & 0xFFFFu & ~(0xFFFFu >> f.count));
    f_bitcount = static_cast<int16_t>(f.count);
    rest = {l.window, static_cast<uint32_t>(out - l.window)};
    return status;
}

DECODER_VARIANTS(decode_fast_loop, decode_fast_loop_plain, decode_fast_loop_bmi2)

}  // namespace

int16_t decode_fast(void) {
    uint8_t *line = static_cast<uint8_t *>(heap_alloc_zero(LINE_SIZE));
    if (line == nullptr) return ARJ_ERR_MEMORY;  // no window
    init_getbits();
    line_rest rest{line, 0};
    int16_t status = use_bmi2() ? decode_fast_loop_bmi2(line, rest) : decode_fast_loop_plain(line, rest);
    arj_input_done();
    if (status == ARJ_OK && arj_bits_overrun(ZERO_BYTES_DECODE_FAST)) status = ARJ_ERR_DATA_END;  // read past the data
    if (status == ARJ_OK && rest.size > 0) status = static_cast<int16_t>(arj_sink_write(rest.at, static_cast<uint16_t>(rest.size)));
    heap_free(line);
    line = nullptr;
    return status;  // ARJ_OK, a damaged stream or the output's failure
}

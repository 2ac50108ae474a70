// Methods 1 to 3.  See decode.h for the format.
//
// Lookups use a table on the leading 12 or 8 bits and a binary tree for
// longer codes; only complete codes of lengths up to 16 (or empty ones)
// are accepted, so a lookup always ends at a symbol within 16 bits.  A
// count of 0 before a code's lengths gives a single value that every
// lookup yields without consuming bits.  The step functions
// (decode_symbol, decode_distance, the block header) read through fillbuf
// and are the reference.  The loop of decode reads the same bits through
// arj_bit_reader (arj/bitin.h) and looks codes up in packed tables of its
// own: in stretches of turns of up to three items where the block, the
// window and the input block hold a whole stretch (decode_stretch), so
// that no item tests where it stands, and one item at a time, refilled
// after every item, at the edges.  The tables' entries carry what the loop needs
// next (a literal/length entry the place of the next code's index, a
// distance entry the whole distance).  It reads block headers itself and
// builds those tables straight from the lengths in one pass; the step
// functions' tables are built from the same lengths only when a step
// function needs them.  A header the loop cannot read whole (near the end
// of the input block) or that a step function would refuse is read by the
// step functions, so every failure is theirs, at their bit position.
#include "arj/decode.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "arj/arjstatus.h"
#include "arj/bitin.h"
#include "arj/window.h"
#include "platform/passert.h"

int16_t decode_status = 0;
uint16_t block_symbols_left = 0;

static_assert(static_cast<uint32_t>(LITERAL_SYMBOLS - 1 - MATCH_SYMBOL_BIAS) == DECODE_MATCH_MAX,
              "symbol 509 is the longest match");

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

// The bit input on int counts: the next n bits (0 to 16) as a number,
// consumed; n bits (0 to 20) discarded.
inline uint32_t bits_take(int n) { return getbits(static_cast<int16_t>(n)); }
inline void bits_skip(int n) { fillbuf(static_cast<int16_t>(n)); }

bool has_codes(const uint8_t *lengths, int n) {
    for (int i = 0; i < n; i++) {
        if (lengths[i] != 0) return true;
    }
    return false;
}

// The tree arrays of the decoder loop's tables (below): its own, so that
// a block header read by the loop leaves the step functions' state alone
// until the whole header is known to be sound.
uint16_t loop_tree_one[TREE_NODES];
uint16_t loop_tree_zero[TREE_NODES];

// The tree part of a lookup: from node c on, the bits below the table's
// index bits, in the tree arrays one and zero.  The symbol, or -1 when the
// walk leaves the code.  The loop of decode takes it inline: a call there
// would make the compiler keep the loop's state in the few registers a
// call leaves alone, and the rest on the stack, on every path.
[[gnu::always_inline]] inline int tree_walk_inline(uint32_t c, uint32_t bits, int index_bits, int alphabet_size,
                                                   const uint16_t *one, const uint16_t *zero) {
    uint32_t test_bit = 1u << (BITBUF_BITS - 1 - index_bits);
    do {
        if (test_bit == 0 || c >= TREE_NODES) return -1;
        c = (bits & test_bit) ? one[c] : zero[c];
        test_bit >>= 1;
    } while (c >= static_cast<uint32_t>(alphabet_size));
    return static_cast<int>(c);
}

[[gnu::noinline]] int tree_walk(uint32_t c, uint32_t bits, int index_bits, int alphabet_size, const uint16_t *one,
                                const uint16_t *zero) {
    return tree_walk_inline(c, bits, index_bits, alphabet_size, one, zero);
}

// Looks the next code of a table up in bitbuf and consumes it.  Returns
// the symbol, or -1 when the walk leaves the code (impossible for the
// complete codes the builder accepts, but a walk must end inside the
// arrays anyway).
int lookup(const uint16_t *table, int index_bits, int alphabet_size, const uint8_t *lengths) {
    uint32_t bits = bitbuf;
    uint32_t c = table[bits >> (BITBUF_BITS - index_bits)];
    if (c >= static_cast<uint32_t>(alphabet_size)) {
        int symbol = tree_walk(c, bits, index_bits, alphabet_size, tree_one, tree_zero);
        if (symbol < 0) return -1;  // the walk left the code
        c = static_cast<uint32_t>(symbol);
    }
    bits_skip(lengths[c]);
    return static_cast<int>(c);  // the symbol, its code consumed
}

// The packed form of a table, for the header's code-length code: each
// entry packs the symbol with its code length (symbol << 16 | length), so
// one load gives both; an entry that is a node of the tree (in
// loop_tree_one and loop_tree_zero) holds the node number in the symbol's
// place and length 0.
constexpr int PACKED_SYMBOL_SHIFT = 16;
constexpr uint32_t PACKED_LENGTH_MASK = 0xFFu;

inline uint32_t symbol_entry(uint32_t symbol, uint32_t code_length) {
    return symbol << PACKED_SYMBOL_SHIFT | code_length;
}

// The loop's literal/length table: the symbol << 16 (a node of the tree as
// above), and in its low 16 bits where the index of the code after this
// one lies in reg: its first bit from the bottom and its width << 8.  That
// is the operand of BMI1's bit-field extract, so that the next entry is
// one instruction away from this one (the plain build shifts and masks).
// After a literal (and at a node) the code after it is a literal/length
// code: the 12 bits from 64 - 12 - the code's length (52 for a node), the
// code's length following as 52 less the low byte.  After a match symbol
// it is the distance code: the 8 bits from 64 - 8 - the code's length, the
// index of the distance table straight away, the code's length 56 less
// the low byte.  One comparison of the whole entry tells a literal.
uint32_t literal_packed[LITERAL_TABLE_SIZE];
constexpr uint32_t LITERAL_NEXT_BASE = BIT_READER_BITS - LITERAL_TABLE_BITS;  // the index's first bit after no code
constexpr uint32_t LITERAL_FIELD_WIDTH = uint32_t{LITERAL_TABLE_BITS} << 8;
constexpr uint32_t MATCH_NEXT_BASE = BIT_READER_BITS - SMALL_TABLE_BITS;  // the distance index's first bit after no code
constexpr uint32_t MATCH_FIELD_WIDTH = uint32_t{SMALL_TABLE_BITS} << 8;
constexpr uint32_t LITERAL_START_MASK = 0xFFu;

inline uint32_t literal_entry(uint32_t symbol, uint32_t code_length) {
    if (symbol >= LITERAL_LIMIT && symbol < LITERAL_SYMBOLS)
        return symbol << PACKED_SYMBOL_SHIFT | MATCH_FIELD_WIDTH | (MATCH_NEXT_BASE - code_length);
    return symbol << PACKED_SYMBOL_SHIFT | LITERAL_FIELD_WIDTH | (LITERAL_NEXT_BASE - code_length);
}
// The code's length of a literal's entry, and of a match symbol's.
inline int literal_entry_length(uint32_t e) { return static_cast<int>(LITERAL_NEXT_BASE - (e & LITERAL_START_MASK)); }
inline int match_entry_length(uint32_t e) { return static_cast<int>(MATCH_NEXT_BASE - (e & LITERAL_START_MASK)); }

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

// The code-length code of the loop's block header, in the literal form.
uint32_t length_packed[SMALL_TABLE_SIZE];

// What a set of code lengths (each at most 16) is: a complete code, no
// code at all, or neither (refused by build_code_table).
enum class code_set { complete, empty, refused };

code_set classify_lengths(const uint8_t *lengths, int n) {
    uint32_t total = 0;
    for (int i = 0; i < n; i++) total += lengths[i] == 0 ? 0u : CODE_SPACE >> lengths[i];
    return total == CODE_SPACE ? code_set::complete : total == 0 ? code_set::empty : code_set::refused;
}

// The canonical layout of a set of lengths for a table of index_bits:
// from the count of codes of each length, first_code[len], the first code
// of that length (a table index for the lengths the table holds whole; for
// longer ones the code left-aligned in 16 bits), and span[len], what one
// code of that length covers (table slots, or 16-bit values below a
// slot).  Returns the sum of 2^(16-len) over the codes, kept wide: a
// complete code fills the 65536 values exactly, an empty set has none.
struct code_layout {
    uint32_t first_code[MAX_CODE_LENGTH + 2];
    uint32_t span[MAX_CODE_LENGTH + 1];
};

uint32_t lay_out_code(const uint32_t *len_count, int index_bits, code_layout *c) {
    std::memset(c, 0, sizeof *c);
    uint32_t total = 0;
    for (int len = 1; len <= MAX_CODE_LENGTH; len++) {
        total += len_count[len] << (MAX_CODE_LENGTH - len);
        c->first_code[len + 1] = total & 0xFFFFu;
    }
    const int shift = MAX_CODE_LENGTH - index_bits;
    for (int len = 1; len <= index_bits; len++) {
        c->first_code[len] >>= shift;
        c->span[len] = 1u << (index_bits - len);
    }
    for (int len = index_bits + 1; len <= MAX_CODE_LENGTH; len++) c->span[len] = 1u << (MAX_CODE_LENGTH - len);
    return total;
}

// The canonical code of a complete set of lengths straight into a packed
// table of 2^index_bits entries, in one pass, with the same codes, tree
// nodes and node numbers as build_code_table (whose steps it follows), the
// nodes in the loop's tree arrays: entry(symbol, length) for a code within
// the index bits, node << 16 | node_flag for the first node below a longer
// one.
template <typename Entry>
void build_packed(int alphabet_size, const uint8_t *lengths, int index_bits, uint32_t *table, uint32_t node_flag,
                  Entry entry) {
    uint32_t len_count[MAX_CODE_LENGTH + 1] = {};
    for (int i = 0; i < alphabet_size; i++) len_count[lengths[i]]++;
    code_layout c;
    const uint32_t total = lay_out_code(len_count, index_bits, &c);
    PLATFORM_ASSERT(total == CODE_SPACE, "decode");
    uint32_t *const first_code = c.first_code;
    const uint32_t *const span = c.span;
    const int shift = MAX_CODE_LENGTH - index_bits;
    const uint32_t table_size = 1u << index_bits;
    // The slots of the longer codes' prefixes: 0 until a node hangs there.
    for (uint32_t i = first_code[index_bits + 1] >> shift; i != 0 && i < table_size; i++) table[i] = 0;

    uint32_t next_node = static_cast<uint32_t>(alphabet_size);
    const uint32_t test_bit = 1u << (BITBUF_BITS - 1 - index_bits);
    auto node_at = [&](uint16_t &slot) {
        if (slot == 0) {
            PLATFORM_ASSERT(next_node < TREE_NODES, "decode");
            loop_tree_one[next_node] = 0;
            loop_tree_zero[next_node] = 0;
            slot = static_cast<uint16_t>(next_node++);
        }
        return static_cast<uint32_t>(slot);
    };
    for (int ch = 0; ch < alphabet_size; ch++) {
        int len = lengths[ch];
        if (len == 0) continue;
        uint32_t code_end = first_code[len] + span[len];
        if (len <= index_bits) {
            uint32_t e = entry(static_cast<uint32_t>(ch), static_cast<uint32_t>(len));
            for (uint32_t k = first_code[len]; k < code_end; k++) table[k] = e;
        } else {
            uint32_t k = first_code[len];
            uint32_t &top = table[k >> shift];
            if (top == 0) {
                uint16_t fresh = 0;
                top = node_at(fresh) << PACKED_SYMBOL_SHIFT | node_flag;
            }
            uint32_t node = top >> PACKED_SYMBOL_SHIFT;
            uint16_t *slot = (k & test_bit) ? &loop_tree_one[node] : &loop_tree_zero[node];
            k = (k << 1) & 0xFFFFu;
            for (int steps = len - index_bits - 1; steps > 0; steps--) {
                node = node_at(*slot);
                slot = (k & test_bit) ? &loop_tree_one[node] : &loop_tree_zero[node];
                k = (k << 1) & 0xFFFFu;
            }
            *slot = static_cast<uint16_t>(ch);
        }
        first_code[len] = code_end & 0xFFFFu;
    }
}

// The loop's literal/length table: a single value v (0 to 509), or the
// complete code of the lengths when single is -1.
void build_literal_packed(int single, const uint8_t *lengths) {
    if (single >= 0) {
        for (uint32_t &e : literal_packed) e = literal_entry(static_cast<uint32_t>(single), 0);
        return;
    }
    build_packed(LITERAL_SYMBOLS, lengths, LITERAL_TABLE_BITS, literal_packed, literal_entry(0, 0), literal_entry);
}

// The loop's distance table: no code in force (valid false), a single
// value, or the complete code of the lengths.
void build_distance_packed(bool valid, int single, const uint8_t *lengths) {
    if (!valid) {
        for (uint32_t &e : distance_packed) e = uint32_t{TREE_NODES} << DISTANCE_BASE_SHIFT | DISTANCE_NODE;
    } else if (single >= 0) {
        for (uint32_t &e : distance_packed) e = distance_entry(static_cast<uint32_t>(single), 0);
    } else {
        build_packed(DISTANCE_SYMBOLS, lengths, SMALL_TABLE_BITS, distance_packed, DISTANCE_NODE, distance_entry);
    }
}

// The step functions' tables after a block header read by the loop: the
// loop builds only its packed tables and leaves small_table, literal_table
// and their tree nodes to be built from the lengths it stored, by the
// first step function that needs them (refresh_step_tables).  The single
// values of the two codes in force, -1 for a code of lengths.
bool step_tables_stale = false;
int literal_single = -1;
int small_single = -1;

void refresh_step_tables(void) {
    if (!step_tables_stale) return;  // the tables are the step functions' own
    step_tables_stale = false;
    if (literal_single >= 0) {
        for (uint16_t &e : literal_table) e = static_cast<uint16_t>(literal_single);
    } else {
        build_code_table(LITERAL_SYMBOLS, literal_lengths, LITERAL_TABLE_BITS, literal_table);
    }
    // Without a distance code in force small_table is not looked into.
    if (!small_valid) return;
    if (small_single >= 0) {
        for (uint16_t &e : small_table) e = static_cast<uint16_t>(small_single);
    } else {
        build_code_table(DISTANCE_SYMBOLS, small_lengths, SMALL_TABLE_BITS, small_table);
    }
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
    code_layout c;
    const uint32_t total = lay_out_code(len_count, index_bits, &c);
    if (total == 0) return ARJ_OK;  // no symbols: nothing changes
    if (total != CODE_SPACE) return ARJ_ERR_TABLE;  // incomplete or over-full set
    uint32_t *const first_code = c.first_code;
    const uint32_t *const span = c.span;
    const int shift = MAX_CODE_LENGTH - index_bits;
    const uint32_t table_size = 1u << index_bits;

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
    refresh_step_tables();
    PLATFORM_ASSERT(alphabet_size > 0 && alphabet_size <= LENGTH_CODE_SYMBOLS, "decode");
    small_valid = false;
    int n = static_cast<int>(bits_take(count_width));
    if (n == 0) {
        int v = static_cast<int>(bits_take(count_width));
        if (v >= alphabet_size) return ARJ_ERR_TABLE;  // single value outside the alphabet
        std::memset(small_lengths, 0, static_cast<size_t>(alphabet_size));
        for (int k = 0; k < SMALL_TABLE_SIZE; k++) small_table[k] = static_cast<uint16_t>(v);
        small_valid = true;
        return ARJ_OK;
    }
    if (n > alphabet_size) return ARJ_ERR_TABLE;  // more lengths than symbols
    int i = 0;
    while (i < n) {
        uint32_t bits = bitbuf;
        int len = static_cast<int>(bits >> (BITBUF_BITS - LENGTH_FIELD_BITS));
        if (len == LENGTH_FIELD_ESCAPE) {
            for (uint32_t mask = 1u << (BITBUF_BITS - 1 - LENGTH_FIELD_BITS); mask != 0 && (bits & mask); mask >>= 1) len++;
        }
        // 7 + k is written as 3 + k + 1 bits: the escape, k ones and a 0.
        bits_skip(len < LENGTH_FIELD_ESCAPE ? LENGTH_FIELD_BITS : len - LENGTH_FIELD_ESCAPE + LENGTH_FIELD_BITS + 1);
        if (len > MAX_CODE_LENGTH) return ARJ_ERR_TABLE;  // longer than bitbuf shows
        small_lengths[i++] = static_cast<uint8_t>(len);
        if (i == run_position) {
            int zeros = static_cast<int>(bits_take(RUN_FIELD_BITS));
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

int16_t read_literal_lengths(void) {
    refresh_step_tables();
    literal_valid = false;
    int n = static_cast<int>(bits_take(LITERAL_COUNT_BITS));
    if (n == 0) {
        int v = static_cast<int>(bits_take(LITERAL_COUNT_BITS));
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
        int c = lookup(small_table, SMALL_TABLE_BITS, LENGTH_CODE_SYMBOLS, small_lengths);
        if (c < 0) return ARJ_ERR_TABLE;  // code not reached within 16 bits
        if (c > LONG_RUN_SYMBOL) {
            literal_lengths[i++] = static_cast<uint8_t>(c - LENGTH_SYMBOL_BIAS);
            continue;
        }
        int zeros = 1;
        if (c == SHORT_RUN_SYMBOL) zeros = static_cast<int>(bits_take(SHORT_RUN_BITS)) + SHORT_RUN_BASE;
        else if (c == LONG_RUN_SYMBOL) zeros = static_cast<int>(bits_take(LONG_RUN_BITS)) + LONG_RUN_BASE;
        if (zeros > LITERAL_SYMBOLS - i) return ARJ_ERR_TABLE;  // run past the alphabet
        for (; zeros > 0; zeros--) literal_lengths[i++] = 0;
    }
    for (; i < LITERAL_SYMBOLS; i++) literal_lengths[i] = 0;
    int16_t status = build_code_table(LITERAL_SYMBOLS, literal_lengths, LITERAL_TABLE_BITS, literal_table);
    if (status != 0) return status;  // lengths do not form a code
    literal_valid = has_codes(literal_lengths, LITERAL_SYMBOLS);
    return ARJ_OK;
}

namespace {

// What a code or table refused at the bit input's position means.  Where
// the bits consumed so far reach past the member's data (its compsize
// bytes, or the end of the file inside them: arj_bits_overrun) the fault
// lies in bytes that the archive does not hold, the 0xFF and zero bytes
// the bit input supplied in their place, and what the stream lacks is the
// rest of its data: ARJ_ERR_DATA_END, the verdict of a stream cut short
// wherever it ends.  Else the stream itself is damaged: ARJ_ERR_TABLE.
// The bit input's counts must be those of its position (fillbuf keeps
// them so; the loop's reader is settled first).
int16_t code_fault(void) { return arj_bits_overrun(ZERO_BYTES_DECODE) ? ARJ_ERR_DATA_END : ARJ_ERR_TABLE; }

// A block header: the symbol count and the three codes, through fillbuf.
int16_t read_block_codes(void) {
    block_symbols_left = static_cast<uint16_t>(bits_take(BLOCK_COUNT_BITS));
    int16_t status = read_small_lengths(LENGTH_CODE_SYMBOLS, SMALL_COUNT_BITS, LENGTH_RUN_POSITION);
    if (status != 0) return status;  // code-length code refused
    status = read_literal_lengths();
    if (status != 0) return status;  // literal/length code refused
    status = read_small_lengths(DISTANCE_SYMBOLS, SMALL_COUNT_BITS, NO_RUN_POSITION);
    if (status != 0) return status;  // distance code refused
    if (!literal_valid) return ARJ_ERR_TABLE;  // no literal/length code to look symbols up in
    return ARJ_OK;
}

// read_block_codes, a refusal judged where it was found: ARJ_OK,
// ARJ_ERR_TABLE or ARJ_ERR_DATA_END.
int16_t read_block_header(void) {
    if (read_block_codes() != ARJ_OK) return code_fault();  // a code refused
    return ARJ_OK;
}

// The loop's block header.  Where the input block holds the longest
// header after the read position, it is read with the loop's bit reader
// and no test of the block's end: into lengths of its own, its codes
// built straight into the packed tables; the step functions' state
// changes only when the whole header is sound.  Anything else (a header
// near the block's end, or one that a step function refuses) is read
// again from its start by the step functions, whose result and bit
// position are then the loop's, and their tables packed.
//
// The longest header in bits: the count (16); each code's count (5 or 9);
// the code-length code's 19 lengths of at most 3 + 13 + 1 bits and its
// zero run (2); the 510 literal/length lengths, each a code of at most 16
// bits and at most 9 plain ones; the distance code's 17 lengths.  An
// 8-byte load may reach 7 bytes further.
constexpr uint32_t HEADER_BITS_MAX = BLOCK_COUNT_BITS + 2 * SMALL_COUNT_BITS + LITERAL_COUNT_BITS +
                                     (LENGTH_CODE_SYMBOLS + DISTANCE_SYMBOLS) * 17 + RUN_FIELD_BITS +
                                     LITERAL_SYMBOLS * (MAX_CODE_LENGTH + LONG_RUN_BITS);
constexpr std::ptrdiff_t HEADER_BYTES_MAX = HEADER_BITS_MAX / BYTE_BITS + 2 * sizeof(uint64_t);

// The next n bits (1 to 16) of r, consumed; r holds them.
inline uint32_t reader_take(arj_bit_reader &r, int n) {
    uint32_t v = static_cast<uint32_t>(r.reg >> (BIT_READER_BITS - n));
    arj_bits_drop(r, n);
    return v;
}

// read_small_lengths on the loop's reader into lengths (alphabet_size of
// them), without a table: false where read_small_lengths refuses the code.
// single receives the single value, or -1 for a code of lengths.
bool loop_small_lengths(arj_bit_reader &r, int alphabet_size, int run_position, uint8_t *lengths, int &single) {
    arj_bits_refill_unchecked(r);
    single = -1;
    int n = static_cast<int>(reader_take(r, SMALL_COUNT_BITS));
    if (n == 0) {
        int v = static_cast<int>(reader_take(r, SMALL_COUNT_BITS));
        if (v >= alphabet_size) return false;  // single value outside the alphabet
        std::memset(lengths, 0, static_cast<size_t>(alphabet_size));
        single = v;
        return true;
    }
    if (n > alphabet_size) return false;  // more lengths than symbols
    int i = 0;
    while (i < n) {
        arj_bits_refill_unchecked(r);
        uint32_t bits = arj_bits_peek(r);
        int len = static_cast<int>(bits >> (BITBUF_BITS - LENGTH_FIELD_BITS));
        // The escape's ones: the leading ones of the 13 bits after it.
        if (len == LENGTH_FIELD_ESCAPE) len += std::countl_one(static_cast<uint32_t>(bits << (32 - BITBUF_BITS + LENGTH_FIELD_BITS)));
        arj_bits_drop(r, len < LENGTH_FIELD_ESCAPE ? LENGTH_FIELD_BITS : len - LENGTH_FIELD_ESCAPE + LENGTH_FIELD_BITS + 1);
        if (len > MAX_CODE_LENGTH) return false;  // longer than bitbuf shows
        lengths[i++] = static_cast<uint8_t>(len);
        if (i == run_position) {
            int zeros = static_cast<int>(reader_take(r, RUN_FIELD_BITS));
            if (zeros > alphabet_size - i) return false;  // run past the alphabet
            for (; zeros > 0; zeros--) lengths[i++] = 0;
        }
    }
    for (; i < alphabet_size; i++) lengths[i] = 0;
    return classify_lengths(lengths, alphabet_size) != code_set::refused;
}

// A block header on the loop's reader (see above): true when it is read
// and in force, false where the step functions must read it (r may then
// have moved on).
bool loop_block_header(arj_bit_reader &r) {
    uint8_t length_lengths[LENGTH_CODE_SYMBOLS];
    uint8_t lengths[LITERAL_SYMBOLS];
    uint8_t distance_lengths[DISTANCE_SYMBOLS];
    arj_bits_refill_unchecked(r);
    uint32_t count = reader_take(r, BLOCK_COUNT_BITS);
    int length_single = 0;
    if (!loop_small_lengths(r, LENGTH_CODE_SYMBOLS, LENGTH_RUN_POSITION, length_lengths, length_single)) return false;
    // The code-length code, in the literal form.
    bool length_valid = length_single >= 0 || has_codes(length_lengths, LENGTH_CODE_SYMBOLS);
    if (length_single >= 0) {
        for (uint32_t &e : length_packed) e = symbol_entry(static_cast<uint32_t>(length_single), 0);
    } else if (length_valid) {
        build_packed(LENGTH_CODE_SYMBOLS, length_lengths, SMALL_TABLE_BITS, length_packed, 0, symbol_entry);
    }
    // The literal/length lengths.
    arj_bits_refill_unchecked(r);
    int single = -1;
    int n = static_cast<int>(reader_take(r, LITERAL_COUNT_BITS));
    if (n == 0) {
        int v = static_cast<int>(reader_take(r, LITERAL_COUNT_BITS));
        if (v >= LITERAL_SYMBOLS) return false;  // single value outside the alphabet
        std::memset(lengths, 0, sizeof lengths);
        single = v;
    } else {
        if (n > LITERAL_SYMBOLS || !length_valid) return false;  // too many lengths, or no code for them
        int i = 0;
        while (i < n) {
            arj_bits_refill_unchecked(r);
            uint32_t e = length_packed[r.reg >> (BIT_READER_BITS - SMALL_TABLE_BITS)];
            uint32_t c = e >> PACKED_SYMBOL_SHIFT;
            int used = static_cast<int>(e & PACKED_LENGTH_MASK);
            if (c >= LENGTH_CODE_SYMBOLS) {
                int symbol = tree_walk(c, arj_bits_peek(r), SMALL_TABLE_BITS, LENGTH_CODE_SYMBOLS, loop_tree_one,
                                       loop_tree_zero);
                if (symbol < 0) return false;  // code not reached within 16 bits
                c = static_cast<uint32_t>(symbol);
                used = length_lengths[c];
            }
            arj_bits_drop(r, used);
            if (c > LONG_RUN_SYMBOL) {
                lengths[i++] = static_cast<uint8_t>(c - LENGTH_SYMBOL_BIAS);
                continue;
            }
            int zeros = 1;
            if (c == SHORT_RUN_SYMBOL) zeros = static_cast<int>(reader_take(r, SHORT_RUN_BITS)) + SHORT_RUN_BASE;
            else if (c == LONG_RUN_SYMBOL) zeros = static_cast<int>(reader_take(r, LONG_RUN_BITS)) + LONG_RUN_BASE;
            if (zeros > LITERAL_SYMBOLS - i) return false;  // run past the alphabet
            std::memset(lengths + i, 0, static_cast<size_t>(zeros));
            i += zeros;
        }
        std::memset(lengths + i, 0, static_cast<size_t>(LITERAL_SYMBOLS - i));
        // A refused set, or an empty one, which leaves no code to look
        // symbols up in.
        if (classify_lengths(lengths, LITERAL_SYMBOLS) != code_set::complete) return false;
    }
    int distance_single = 0;
    if (!loop_small_lengths(r, DISTANCE_SYMBOLS, NO_RUN_POSITION, distance_lengths, distance_single)) return false;
    bool distance_valid = distance_single >= 0 || has_codes(distance_lengths, DISTANCE_SYMBOLS);

    // Sound: the loop's tables, and the step functions' state as their
    // header would leave it, but for the tables themselves.
    build_literal_packed(single, lengths);
    build_distance_packed(distance_valid, distance_single, distance_lengths);
    std::memcpy(small_lengths, length_lengths, sizeof length_lengths);
    std::memcpy(small_lengths, distance_lengths, sizeof distance_lengths);
    std::memcpy(literal_lengths, lengths, sizeof lengths);
    small_valid = distance_valid;
    literal_valid = true;
    literal_single = single;
    small_single = distance_single;
    step_tables_stale = true;
    block_symbols_left = static_cast<uint16_t>(count);
    return true;
}

// The single value of a code in force whose lengths are all 0, else -1.
int single_of(const uint16_t *table, const uint8_t *lengths, int n) {
    return has_codes(lengths, n) ? -1 : table[0];
}

// A block header for the loop, on its reader r: read by the loop where it
// can be, else by the step functions, and then their codes packed.  Kept
// out of the loop.
[[gnu::noinline]] int16_t packed_block_header(arj_bit_reader &r) {
    if (r.limit - r.next >= HEADER_BYTES_MAX) {
        arj_bit_reader start = r;
        if (loop_block_header(r)) return ARJ_OK;
        r = start;  // nothing outside r has changed: the block was not read on
    }
    arj_bits_store(r, 0);
    int16_t status = read_block_header();
    arj_bits_load(r);
    if (status != 0) return status;  // a code refused
    build_literal_packed(single_of(literal_table, literal_lengths, LITERAL_SYMBOLS), literal_lengths);
    build_distance_packed(small_valid, small_valid ? single_of(small_table, small_lengths, DISTANCE_SYMBOLS) : -1,
                          small_lengths);
    return ARJ_OK;
}

}  // namespace

void decode_init(void) {
    block_symbols_left = 0;
    init_getbits();
}

uint16_t decode_symbol(void) {
    refresh_step_tables();
    decode_status = 0;
    if (block_symbols_left == 0) {
        int16_t status = read_block_header();
        if (status != 0) {
            decode_status = status;
            return 0;
        }
    }
    block_symbols_left = static_cast<uint16_t>((block_symbols_left - 1u) & 0xFFFFu);
    int c = lookup(literal_table, LITERAL_TABLE_BITS, LITERAL_SYMBOLS, literal_lengths);
    if (c < 0) {
        decode_status = code_fault();  // code not reached within 16 bits
        return 0;
    }
    return static_cast<uint16_t>(c);
}

uint16_t decode_distance(void) {
    refresh_step_tables();
    decode_status = 0;
    if (!small_valid) {
        decode_status = code_fault();  // no distance code in force
        return 0;
    }
    int k = lookup(small_table, SMALL_TABLE_BITS, DISTANCE_SYMBOLS, small_lengths);
    if (k < 0) {
        decode_status = code_fault();  // code not reached within 16 bits
        return 0;
    }
    if (k == 0) return 0;
    uint32_t extra = bits_take(k - 1);
    return static_cast<uint16_t>(((1u << (k - 1)) + extra) & 0xFFFFu);
}

namespace {

// The index of the literal/length entry after the code of entry e, from
// reg as it stands before that code is consumed: one bit-field extract
// (bextr) in the BMI build, a shift and a mask in the plain one.  After a
// match symbol's code, that of the distance entry (8 bits): the BMI
// build's extract, and next_distance_plain.
inline uint64_t next_index_plain(uint64_t reg, uint32_t e) {
    return (reg >> (e & (BIT_READER_BITS - 1))) & (LITERAL_TABLE_SIZE - 1u);
}
inline uint64_t next_distance_plain(uint64_t reg, uint32_t e) {
    return (reg >> (e & (BIT_READER_BITS - 1))) & (SMALL_TABLE_SIZE - 1u);
}
#if WINDOW_HAS_BMI2
// Written out, as a loop of no target of its own cannot take the builtin;
// only the BMI build, which runs where the processor has BMI1, reaches it.
inline uint64_t next_index_bmi(uint64_t reg, uint32_t e) {
    uint64_t index;
    asm("bextrq %2, %1, %0" : "=r"(index) : "r"(reg), "r"(static_cast<uint64_t>(e)));
    return index;
}
#endif


// arj_bits_refill_unchecked for the loop, in fewer instructions: with
// avail from 0 to 63, 63 - avail is avail ^ 63, and on unsigned numbers
// the bytes to move on by need no sign extension.
inline void loop_refill_unchecked(arj_bit_reader &r) {
    uint64_t word;
    std::memcpy(&word, r.next, sizeof word);
    uint32_t avail = static_cast<uint32_t>(r.avail);
    r.reg |= __builtin_bswap64(word) >> avail;
    r.next += (avail ^ (BIT_READER_BITS - 1u)) >> 3;
    r.avail = static_cast<int>(avail | BIT_READER_REFILLED);
}

// The fast stretch of decode's loop: k turns (k of at least 1) where
// nothing can end, so that no item tests where it stands.  Entry
// assumptions, made sure of by the caller: the block holds 3k symbols or
// more (a turn takes at most three), the line room for 258k bytes before
// stop (two literals and the longest match), the input block
// FAST_LOADS_PER_TURN * k bytes below the reader's limit (a turn refills
// at most twice, each moving on by at most 7); reg holds 56 bits or more
// and e is the entry of the code at its top.  A turn takes up to three
// literals on one refill (36 bits at most, which leaves the 12 of the
// next index), then, when it met no third literal, one item through the
// loop's tables: a match (a code of at most 16 bits, 32 or more being
// left after two literals; a refill; a distance of at most 31 bits) or a
// code longer than the table.  After a match the next entry is looked up
// before the refill, from the 25 bits or more left, so that the refill
// is not on the way from one entry to the next.  Every turn ends as it
// began, 56 bits or more in reg and e the next entry.  block_end (the
// careful loop's, an address as a number) moves on by the match bytes
// less one for each match (a literal's symbol and byte keep the block's
// end where it is, a match's symbol moves it by its length less one).
// Returns false at a code refused, with the reader at it and block_end
// counting its symbol as taken, as the careful loop leaves them.
constexpr std::ptrdiff_t FAST_LOADS_PER_TURN = 16;
constexpr uint32_t FAST_SYMBOLS_PER_TURN = 3;
constexpr uint32_t FAST_BYTES_PER_TURN = 2 + DECODE_MATCH_MAX;

template <bool bmi>
[[gnu::always_inline]] inline bool decode_stretch(uint64_t &reg_io, int &avail_io, const uint8_t *&next_io,
                                                  uint8_t *&out_io, uint32_t &e_io, uint32_t k, uintptr_t &block_end_io) {
    uint64_t reg = reg_io;
    uint32_t avail = static_cast<uint32_t>(avail_io);
    const uint8_t *next = next_io;
    uint8_t *out = out_io;
    uint32_t e = e_io;
    uintptr_t block_end = block_end_io;
    bool sound = true;
    auto fill = [&] {
        uint64_t word;
        std::memcpy(&word, next, sizeof word);
        reg |= __builtin_bswap64(word) >> avail;
        next += (avail ^ (BIT_READER_BITS - 1u)) >> 3;
        avail |= BIT_READER_REFILLED;
    };
    auto index_of = [](uint64_t r, uint32_t entry) -> uint64_t {
#if WINDOW_HAS_BMI2
        if constexpr (bmi) return next_index_bmi(r, entry);
#endif
        return next_index_plain(r, entry);
    };
    // A literal of the table: its byte, its code consumed, the next entry
    // found from reg as it stood before.
    auto literal = [&] {
        uint64_t index = index_of(reg, e);
        uint32_t used = static_cast<uint32_t>(literal_entry_length(e));
        reg <<= used;
        avail -= used;
        *out++ = static_cast<uint8_t>(e >> PACKED_SYMBOL_SHIFT);
        e = literal_packed[index];
    };
    constexpr uint32_t LITERAL_ENTRY_LIMIT = uint32_t{LITERAL_LIMIT} << PACKED_SYMBOL_SHIFT;
    for (; k > 0; k--) {
        if (e < LITERAL_ENTRY_LIMIT) {
            literal();
            if (e < LITERAL_ENTRY_LIMIT) {
                literal();
                if (e < LITERAL_ENTRY_LIMIT) {
                    literal();
                    fill();
                    continue;
                }
            }
        }
        uint32_t c = e >> PACKED_SYMBOL_SHIFT;
        uint32_t d;
        if (c < LITERAL_SYMBOLS) {
            uint64_t index;
#if WINDOW_HAS_BMI2
            if constexpr (bmi) index = next_index_bmi(reg, e);
            else index = next_distance_plain(reg, e);
#else
            index = next_distance_plain(reg, e);
#endif
            uint32_t used = static_cast<uint32_t>(match_entry_length(e));
            reg <<= used;
            avail -= used;
            d = distance_packed[index];
            fill();
        } else {
            // A code longer than the table.
            int symbol = tree_walk_inline(c, static_cast<uint32_t>(reg >> (BIT_READER_BITS - BITBUF_BITS)),
                                          LITERAL_TABLE_BITS, LITERAL_SYMBOLS, loop_tree_one, loop_tree_zero);
            if (symbol < 0) {
                sound = false;  // code not reached within 16 bits
                block_end--;
                break;
            }
            c = static_cast<uint32_t>(symbol);
            reg <<= literal_lengths[c];
            avail -= literal_lengths[c];
            fill();
            if (c < LITERAL_LIMIT) {
                *out++ = static_cast<uint8_t>(c);
                e = literal_packed[reg >> (BIT_READER_BITS - LITERAL_TABLE_BITS)];
                continue;
            }
            d = distance_packed[reg >> (BIT_READER_BITS - SMALL_TABLE_BITS)];
        }
        uint32_t len = c - MATCH_SYMBOL_BIAS;
        if (d & DISTANCE_NODE) {
            int dk = tree_walk_inline(d >> DISTANCE_BASE_SHIFT, static_cast<uint32_t>(reg >> (BIT_READER_BITS - BITBUF_BITS)),
                                      SMALL_TABLE_BITS, DISTANCE_SYMBOLS, loop_tree_one, loop_tree_zero);
            if (dk < 0) {
                sound = false;  // no distance code in force, or code not reached within 16 bits
                block_end--;
                break;
            }
            d = distance_entry(static_cast<uint32_t>(dk), small_lengths[dk]);
        }
        uint32_t used = d & DISTANCE_USED_MASK;
        uint32_t extra = (d >> DISTANCE_EXTRA_SHIFT) & DISTANCE_EXTRA_MASK;
        uint32_t field = static_cast<uint32_t>((reg >> 32) >> (32 - used));
        uint32_t distance = (d >> DISTANCE_BASE_SHIFT) + (field & ((1u << extra) - 1u));
        // used is below 32, so that its low 6 bits are the whole of it: the
        // shift takes the entry as it is, with no mask on the way to the
        // next entry.
        reg <<= d & (BIT_READER_BITS - 1u);
        avail -= used;
        e = literal_packed[reg >> (BIT_READER_BITS - LITERAL_TABLE_BITS)];
        fill();
        window_copy_match(out, window_match_back(distance), len);
        out += len;
        block_end += len - 1u;
    }
    reg_io = reg;
    avail_io = static_cast<int>(avail);
    next_io = next;
    out_io = out;
    e_io = e;
    block_end_io = block_end;
    return sound;
}

// The loop of decode, a window_loop (arj/window.h); bmi: the build with
// BMI1's bit-field extract.
template <bool bmi>
[[gnu::always_inline]] inline int16_t decode_loop(uint8_t *line, window_rest &rest) {
    decode_init();
    arj_bit_reader s;
    arj_bits_load_copy(s);
    window_line l{line, line + WINDOW_HISTORY, 0, origsize};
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
    uint8_t *stop = window_stop(l);
    uintptr_t block_end = reinterpret_cast<uintptr_t>(out);  // a header comes first
    uint8_t *next_stop = out;
    int16_t status = ARJ_OK;
    bool refused = false;  // status is a code or table refused (ARJ_ERR_TABLE, or ARJ_ERR_DATA_END past the data)
    // Every item ends with a refill, whatever avail is (a test of avail
    // would be mispredicted every few literals), so each starts with 56
    // bits or more in reg: enough for a literal/length code and a whole
    // distance (16 + 16 + 15 bits).  After a literal the next entry is
    // looked up before that refill, from reg as it was before the literal's
    // code (the index's place is in the entry: see literal_entry), so that
    // neither the refill nor the shift past the code lies on the chain from
    // one entry to the next (a load and the index's extraction).  Other
    // items refill first and look the next entry up from the top of reg.
    // Then out is tested against next_stop.
    uint32_t e = 0;  // the table entry of the next literal/length code
    // The reader's limit is kept apart from s, so that the compiler holds
    // it in a register of its own: s.limit is written from it before each
    // call that takes s and read back after it, and is not used between.
    const uint8_t *limit = s.limit;
    auto refill = [&s, &limit] {
        if (s.next < limit) {
            loop_refill_unchecked(s);
        } else {
            s.limit = limit;
            arj_bits_refill(s);
            limit = s.limit;
        }
    };
    for (;;) {
        // Where the block, the window and the input block all hold a turn
        // or more, a stretch of turns; the items at the edges come one at
        // a time below.
        {
            uintptr_t symbols = block_end - reinterpret_cast<uintptr_t>(out);
            uintptr_t room = out < stop ? static_cast<uintptr_t>(stop - out) : 0u;
            uintptr_t loads = s.next < limit ? static_cast<uintptr_t>(limit - s.next) : 0u;
            uintptr_t k = symbols / FAST_SYMBOLS_PER_TURN;
            if (room / FAST_BYTES_PER_TURN < k) k = room / FAST_BYTES_PER_TURN;
            if (loads / FAST_LOADS_PER_TURN < k) k = loads / FAST_LOADS_PER_TURN;
            if (k > 0) {
                bool sound = decode_stretch<bmi>(s.reg, s.avail, s.next, out, e, static_cast<uint32_t>(k), block_end);
                if (!sound) {
                    status = ARJ_ERR_TABLE;
                    refused = true;
                    break;
                }
            }
        }
        if (out >= next_stop) {
            if (out >= stop) {
                if (out < l.window + WINDOW_BYTES) break;  // origsize reached
                s.limit = limit;
                arj_bits_settle_copy(s, 0);
                status = window_pass_on(l.window, WINDOW_BYTES, ZERO_BYTES_DECODE);
                if (status != ARJ_OK) break;  // damaged stream, or the output has failed
                uint8_t *moved = window_advance(l, out);
                block_end -= static_cast<uintptr_t>(out - moved);
                out = moved;
                stop = window_stop(l);
                if (out >= stop) break;  // origsize reached
            }
            if (reinterpret_cast<uintptr_t>(out) == block_end) {
                s.limit = limit;
                arj_bit_reader t = s;
                status = packed_block_header(t);
                s = t;
                limit = s.limit;
                if (status != 0) {
                    refused = true;  // a code of the header
                    break;
                }
                block_end += block_symbols_left == 0 ? 1u << BLOCK_COUNT_BITS : block_symbols_left;
                refill();
                e = literal_packed[s.reg >> (BIT_READER_BITS - LITERAL_TABLE_BITS)];
            }
            next_stop = block_end < reinterpret_cast<uintptr_t>(stop) ? reinterpret_cast<uint8_t *>(block_end) : stop;
        }
        // A literal takes one test of the entry.  The next entry is looked
        // up from reg as it is, the index found from this entry alone, so
        // that from one entry to the next lie a load and one or two
        // instructions; reg's shift past the code runs beside them.  For
        // a match whose code lies within the table the entry places the
        // index at the distance code after it: its low 8 bits are the
        // distance table's index.
        int code_length = literal_entry_length(e);
        uint64_t index;
#if WINDOW_HAS_BMI2
        if constexpr (bmi) index = next_index_bmi(s.reg, e);
        else index = next_index_plain(s.reg, e);
#else
        index = next_index_plain(s.reg, e);
#endif
        if (e < LITERAL_LIMIT << PACKED_SYMBOL_SHIFT) {
            arj_bits_drop(s, code_length);
            *out++ = static_cast<uint8_t>(e >> PACKED_SYMBOL_SHIFT);
            e = literal_packed[index];
            refill();
            continue;
        }
        block_end--;  // the symbol taken, its bytes not yet written
        uint32_t c = e >> PACKED_SYMBOL_SHIFT;
        // The distance code and its plain bits, 16 + 15 bits at most, follow:
        // 40 or more bits are left.
        uint32_t d;
        if (c < LITERAL_SYMBOLS) {
            arj_bits_drop(s, match_entry_length(e));
            d = distance_packed[index & (SMALL_TABLE_SIZE - 1u)];
        } else {
            // A code longer than the table.
            int symbol = tree_walk_inline(c, arj_bits_peek(s), LITERAL_TABLE_BITS, LITERAL_SYMBOLS, loop_tree_one,
                                          loop_tree_zero);
            if (symbol < 0) {
                status = ARJ_ERR_TABLE;  // code not reached within 16 bits
                refused = true;
                break;
            }
            c = static_cast<uint32_t>(symbol);
            arj_bits_drop(s, literal_lengths[c]);
            if (c < LITERAL_LIMIT) {
                *out++ = static_cast<uint8_t>(c);
                block_end++;
                refill();
                e = literal_packed[s.reg >> (BIT_READER_BITS - LITERAL_TABLE_BITS)];
                continue;
            }
            d = distance_packed[s.reg >> (BIT_READER_BITS - SMALL_TABLE_BITS)];
        }
        uint32_t len = c - MATCH_SYMBOL_BIAS;
        if (d & DISTANCE_NODE) {
            int k = tree_walk_inline(d >> DISTANCE_BASE_SHIFT, arj_bits_peek(s), SMALL_TABLE_BITS, DISTANCE_SYMBOLS,
                                     loop_tree_one, loop_tree_zero);
            if (k < 0) {
                status = ARJ_ERR_TABLE;  // no distance code in force, or code not reached within 16 bits
                refused = true;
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
        refill();
        e = literal_packed[s.reg >> (BIT_READER_BITS - LITERAL_TABLE_BITS)];
        window_copy_match(out, window_match_back(distance), len);
        out += len;
        block_end += len;
    }
    s.limit = limit;
    arj_bits_store_copy(s, 0);
    // A code the loop refused itself, judged now that the bit input stands
    // where it was found (a block header comes judged).
    if (refused && status == ARJ_ERR_TABLE) status = code_fault();
    block_symbols_left = static_cast<uint16_t>((block_end - reinterpret_cast<uintptr_t>(out)) & 0xFFFFu);
    rest = {l.window, static_cast<uint32_t>(out - l.window)};
    decode_status = refused ? status : int16_t{0};
    return status;
}

WINDOW_LOOP_BUILDS_OF(decode_loop<false>, decode_loop<true>, decode_loop_plain, decode_loop_bmi2)

}  // namespace

int16_t decode(void) {
    return window_run(decode_loop_plain, decode_loop_bmi2, ZERO_BYTES_DECODE);  // the member decoded, or why not
}

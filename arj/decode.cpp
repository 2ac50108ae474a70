// Methods 1 to 3: blocks of Huffman-coded LZ77 items.  A block starts with
// its 16-bit symbol count and three canonical codes given by their lengths:
// the code-length code (19 symbols, lengths in 3-bit/unary form), the
// literal/length code (510 symbols, lengths written with the code-length
// code) and the distance code (17 symbols, replacing the code-length code).
// A count of 0 before a code's lengths introduces a single value that every
// lookup yields without consuming bits.  Codes are looked up in a table on
// the leading 12 (literal/length) or 8 bits, longer codes through a binary
// tree.  A literal/length symbol c above 255 is a match of c - 253 bytes; a
// distance symbol k above 1 is followed by k - 1 plain bits.
//
// Method 4: a literal is a 0 bit and eight plain bits; a match is a unary
// length prefix (1 to 7 one bits) with as many plain bits, then a distance
// prefix (0 to 4 one bits) with 9 to 13 plain bits.  No tables.
//
// Only complete codes of lengths up to 16 (or empty ones) are accepted, so
// every lookup ends at a symbol of the current code within 16 bits.
#include "arj/decode.h"

#include <cstring>

#include "arj/arjread.h"
#include "platform/heap.h"
#include "platform/passert.h"

int16_t decode_status = 0;
uint16_t block_symbols_left = 0;
uint16_t f_bitbuf = 0;
int16_t f_bitcount = 0;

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
constexpr int SHORT_RUN_BITS = 4;           // code-length symbol 1: 3 to 18 zero lengths
constexpr int SHORT_RUN_BASE = 3;
constexpr int LONG_RUN_BITS = 9;            // code-length symbol 2: 20 to 531 zero lengths
constexpr int LONG_RUN_BASE = 20;
constexpr int LENGTH_SYMBOL_BIAS = 2;       // code-length symbols 3-18 are lengths 1-16
constexpr int LITERAL_BITS = 8;             // method 4 literal

bool has_codes(const uint8_t *lengths, int n) {
    for (int i = 0; i < n; i++) {
        if (lengths[i] != 0) return true;
    }
    return false;
}

// Looks the next code of a table up in bitbuf and consumes it.  Returns the
// symbol, or -1 when the walk leaves the code (impossible for the complete
// codes the builder accepts, but a walk must end inside the arrays anyway).
inline int lookup(const uint16_t *table, int index_bits, int alphabet_size, const uint8_t *lengths) {
    uint32_t bits = bitbuf;
    uint32_t c = table[bits >> (16 - index_bits)];
    if (c >= static_cast<uint32_t>(alphabet_size)) {
        uint32_t test_bit = 1u << (15 - index_bits);
        do {
            if (test_bit == 0 || c >= TREE_NODES) return -1;
            c = (bits & test_bit) ? tree_one[c] : tree_zero[c];
            test_bit >>= 1;
        } while (c >= static_cast<uint32_t>(alphabet_size));
    }
    fillbuf(lengths[c]);
    return static_cast<int>(c);
}

// Copies a match of len bytes from src to pos in the window, passing each
// full window to the sink; returns the new write position.  Bytes are
// copied forward one at a time in effect, so an overlapping match repeats
// its last distance + 1 bytes.
inline uint32_t copy_match(uint8_t *window, uint32_t pos, uint32_t src, uint32_t len) {
    if (src < pos && pos < FAST_COPY_LIMIT) {
        // Entry assumptions: src < pos < FAST_COPY_LIMIT, len <= 256, so
        // neither side reaches the end of the window.
        uint8_t *d = window + pos;
        const uint8_t *s = window + src;
        if (pos - src >= len) {
            std::memcpy(d, s, len);
        } else {
            for (uint32_t i = 0; i < len; i++) d[i] = s[i];
        }
        return pos + len;
    }
    for (; len > 0; len--) {
        window[pos] = window[src];
        if (++src == WINDOW) src = 0;
        if (++pos == WINDOW) {
            arj_sink_write(window, static_cast<uint16_t>(WINDOW));
            pos = 0;
        }
    }
    return pos;
}

// Window position distance + 1 bytes before pos.  Distances of the window
// size and above (damaged data) wrap around, so the source stays inside.
inline uint32_t match_source(uint32_t pos, uint32_t distance) {
    uint32_t back = (distance + 1u) % WINDOW;
    return pos >= back ? pos - back : pos + WINDOW - back;
}

inline uint16_t next_distance(void) {
    if (!small_valid) {
        decode_status = ARJ_ERR_TABLE;  // no distance code in force
        return 0;
    }
    int k = lookup(small_table, SMALL_TABLE_BITS, DISTANCE_SYMBOLS, small_lengths);
    if (k < 0) {
        decode_status = ARJ_ERR_TABLE;  // code not reached within 16 bits
        return 0;
    }
    if (k == 0) return 0;
    uint32_t extra = getbits(static_cast<int16_t>(k - 1));
    return static_cast<uint16_t>((1u << (k - 1)) + extra);
}

int16_t read_block_header(void) {
    block_symbols_left = getbits(BLOCK_COUNT_BITS);
    int16_t status = read_small_lengths(LENGTH_CODE_SYMBOLS, SMALL_COUNT_BITS, LENGTH_RUN_POSITION);
    if (status != 0) return status;  // code-length code refused
    status = read_literal_lengths();
    if (status != 0) return status;  // literal/length code refused
    status = read_small_lengths(DISTANCE_SYMBOLS, SMALL_COUNT_BITS, NO_RUN_POSITION);
    if (status != 0) return status;  // distance code refused
    return ARJ_OK;
}

inline uint16_t next_symbol(void) {
    decode_status = 0;
    if (block_symbols_left == 0) {
        int16_t status = read_block_header();
        if (status == 0 && !literal_valid) status = ARJ_ERR_TABLE;  // block without literal/length code
        if (status != 0) {
            decode_status = status;
            return 0;
        }
    }
    block_symbols_left = static_cast<uint16_t>(block_symbols_left - 1u);
    int c = lookup(literal_table, LITERAL_TABLE_BITS, LITERAL_SYMBOLS, literal_lengths);
    if (c < 0) {
        decode_status = ARJ_ERR_TABLE;  // code not reached within 16 bits
        return 0;
    }
    return static_cast<uint16_t>(c);
}

// Method 4 register on locals: reg holds the bits, count how many.
inline void reg_refill(uint32_t &reg, int &count, int need) {
    if (count < need) {
        reg = (reg | (static_cast<uint32_t>(bitbuf) >> count)) & 0xFFFFu;
        fillbuf(static_cast<int16_t>(16 - count));
        count = 16;
    }
}

inline uint32_t reg_bits(uint32_t &reg, int &count, int k) {
    reg_refill(reg, count, k);
    uint32_t v = reg >> (16 - k);
    reg = (reg << k) & 0xFFFFu;
    count -= k;
    return v;
}

inline uint32_t reg_length(uint32_t &reg, int &count) {
    uint32_t value = 0;
    uint32_t step = 1;
    int k = 0;
    while (k < F_LENGTH_PREFIX_MAX) {
        if (reg_bits(reg, count, 1) == 0) break;
        value += step;
        step <<= 1;
        k++;
    }
    if (k > 0) value += reg_bits(reg, count, k);
    return value;
}

inline uint32_t reg_distance(uint32_t &reg, int &count) {
    uint32_t value = 0;
    uint32_t step = 1u << F_DISTANCE_BITS_MIN;
    int k = F_DISTANCE_BITS_MIN;
    while (k < F_DISTANCE_BITS_MAX) {
        if (reg_bits(reg, count, 1) == 0) break;
        value += step;
        step <<= 1;
        k++;
    }
    return value + reg_bits(reg, count, k);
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
    const uint32_t test_bit = 1u << (15 - index_bits);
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
    small_valid = false;
    int n = getbits(count_width);
    if (n == 0) {
        int v = getbits(count_width);
        if (v >= alphabet_size) return ARJ_ERR_TABLE;  // single value outside the alphabet
        std::memset(small_lengths, 0, static_cast<size_t>(alphabet_size));
        for (int k = 0; k < SMALL_TABLE_SIZE; k++) small_table[k] = static_cast<uint16_t>(v);
        small_valid = true;
        return ARJ_OK;
    }
    if (n > alphabet_size) return ARJ_ERR_TABLE;  // more lengths than symbols
    int i = 0;
    while (i < n) {
        int len = bitbuf >> (16 - LENGTH_FIELD_BITS);
        if (len == LENGTH_FIELD_ESCAPE) {
            for (uint32_t mask = 1u << (15 - LENGTH_FIELD_BITS); mask != 0 && (bitbuf & mask); mask >>= 1) len++;
        }
        fillbuf(static_cast<int16_t>(len < LENGTH_FIELD_ESCAPE ? LENGTH_FIELD_BITS : len - 3));
        if (len > MAX_CODE_LENGTH) return ARJ_ERR_TABLE;  // longer than bitbuf shows
        small_lengths[i++] = static_cast<uint8_t>(len);
        if (i == run_position) {
            int zeros = getbits(RUN_FIELD_BITS);
            if (zeros > alphabet_size - i) return ARJ_ERR_TABLE;  // run past the alphabet
            for (; zeros > 0; zeros--) small_lengths[i++] = 0;
        }
    }
    for (; i < alphabet_size; i++) small_lengths[i] = 0;
    int16_t status = build_code_table(alphabet_size, small_lengths, SMALL_TABLE_BITS, small_table);
    if (status != 0) return status;  // lengths do not form a code
    small_valid = has_codes(small_lengths, alphabet_size);
    return ARJ_OK;
}

int16_t read_literal_lengths(void) {
    literal_valid = false;
    int n = getbits(LITERAL_COUNT_BITS);
    if (n == 0) {
        int v = getbits(LITERAL_COUNT_BITS);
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
        if (c >= SHORT_RUN_BASE) {
            literal_lengths[i++] = static_cast<uint8_t>(c - LENGTH_SYMBOL_BIAS);
            continue;
        }
        int zeros = 1;
        if (c == 1) zeros = getbits(SHORT_RUN_BITS) + SHORT_RUN_BASE;
        else if (c == 2) zeros = getbits(LONG_RUN_BITS) + LONG_RUN_BASE;
        if (zeros > LITERAL_SYMBOLS - i) return ARJ_ERR_TABLE;  // run past the alphabet
        for (; zeros > 0; zeros--) literal_lengths[i++] = 0;
    }
    for (; i < LITERAL_SYMBOLS; i++) literal_lengths[i] = 0;
    int16_t status = build_code_table(LITERAL_SYMBOLS, literal_lengths, LITERAL_TABLE_BITS, literal_table);
    if (status != 0) return status;  // lengths do not form a code
    literal_valid = has_codes(literal_lengths, LITERAL_SYMBOLS);
    return ARJ_OK;
}

void decode_init(void) {
    block_symbols_left = 0;
    init_getbits();
}

uint16_t decode_symbol(void) {
    return next_symbol();
}

uint16_t decode_distance(void) {
    decode_status = 0;
    return next_distance();
}

int16_t decode(void) {
    uint8_t *window = static_cast<uint8_t *>(heap_alloc_zero(DECODE_WINDOW_SIZE));
    if (window == nullptr) return ARJ_ERR_MEMORY;  // no window
    decode_init();
    uint32_t pos = 0;
    int64_t produced = 0;
    const int64_t limit = origsize;
    while (produced < limit) {
        uint16_t c = next_symbol();
        if (decode_status != 0) break;
        if (c < LITERAL_LIMIT) {
            window[pos] = static_cast<uint8_t>(c);
            produced++;
            if (++pos == WINDOW) {
                arj_sink_write(window, static_cast<uint16_t>(WINDOW));
                pos = 0;
            }
            continue;
        }
        uint32_t len = static_cast<uint32_t>(c - MATCH_SYMBOL_BIAS);
        produced += len;
        uint16_t distance = next_distance();
        if (decode_status != 0) break;
        pos = copy_match(window, pos, match_source(pos, distance), len);
    }
    int16_t status = decode_status;
    if (status == 0 && pos > 0) arj_sink_write(window, static_cast<uint16_t>(pos));
    heap_free(window);
    window = nullptr;
    return status;  // ARJ_OK, or the table refusal that stopped the member
}

void f_refill(int16_t need) {
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    reg_refill(reg, count, need);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
}

uint16_t f_read_length(void) {
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = reg_length(reg, count);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);
}

uint16_t f_read_distance(void) {
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = reg_distance(reg, count);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);
}

int16_t decode_fast(void) {
    uint8_t *window = static_cast<uint8_t *>(heap_alloc_zero(DECODE_WINDOW_SIZE));
    if (window == nullptr) return ARJ_ERR_MEMORY;  // no window
    init_getbits();
    uint32_t reg = 0;
    int count = 0;
    uint32_t pos = 0;
    int64_t produced = 0;
    const int64_t limit = origsize;
    while (produced < limit) {
        uint32_t c = reg_length(reg, count);
        if (c == 0) {
            window[pos] = static_cast<uint8_t>(reg_bits(reg, count, LITERAL_BITS));
            produced++;
            if (++pos == WINDOW) {
                arj_sink_write(window, static_cast<uint16_t>(WINDOW));
                pos = 0;
            }
            continue;
        }
        uint32_t len = c + F_MATCH_BIAS;
        produced += len;
        uint32_t distance = reg_distance(reg, count);
        pos = copy_match(window, pos, match_source(pos, distance), len);
    }
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    if (pos > 0) arj_sink_write(window, static_cast<uint16_t>(pos));
    heap_free(window);
    window = nullptr;
    return ARJ_OK;  // origsize bytes produced
}

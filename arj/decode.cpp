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

#include "arj/arjread.h"
#include "arj/arjunpack.h"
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
constexpr int SHORT_RUN_SYMBOL = 1;         // code-length symbol: 3 to 18 zero lengths
constexpr int LONG_RUN_SYMBOL = 2;          // code-length symbol: 20 to 531 zero lengths
constexpr int SHORT_RUN_BITS = 4;
constexpr int SHORT_RUN_BASE = 3;
constexpr int LONG_RUN_BITS = 9;
constexpr int LONG_RUN_BASE = 20;
constexpr int LENGTH_SYMBOL_BIAS = 2;       // code-length symbols 3-18 are lengths 1-16
constexpr int LITERAL_BITS = 8;             // method 4 literal

// The bit input's state copied into locals for the length of a loop, so
// that the compiler can keep it in registers (the window's byte stores
// would otherwise force every global to be reloaded); written back before
// the loop calls the sink and when it ends.  The progress hook, called from
// inside a step, touches no extractor state.
struct bit_state {
    uint16_t buf;        // bitbuf
    uint8_t sub;         // subbitbuf
    int16_t count;       // bitcount
    int32_t left;        // compsize
    uint16_t countdown;  // input_countdown
    FILE *file;          // arcfile
};

inline void bits_load(bit_state &s) {
    s.buf = bitbuf;
    s.sub = subbitbuf;
    s.count = bitcount;
    s.left = compsize;
    s.countdown = input_countdown;
    s.file = arcfile;
}

inline void bits_store(const bit_state &s) {
    bitbuf = s.buf;
    subbitbuf = s.sub;
    bitcount = s.count;
    compsize = s.left;
    input_countdown = s.countdown;
}

// arj_take_byte on the local state.
inline uint8_t bits_take_byte(bit_state &s) {
    if (s.left == 0) return 0;
    s.left = static_cast<int32_t>(static_cast<uint32_t>(s.left) - 1u);
    int ch = getc_unlocked(s.file);
    s.countdown = static_cast<uint16_t>(s.countdown - 1u);
    if (s.countdown == 0) {
        arjhook_input4k();
        s.countdown = INPUT_HOOK_PERIOD;
    }
    return static_cast<uint8_t>(ch & 0xFF);
}

inline void bits_skip(bit_state &s, int n) {
    bit_advance(s.buf, s.sub, s.count, n, [&s] { return bits_take_byte(s); });
}

// getbits on the local state: the next n bits (0 to 16), first bit highest.
inline uint32_t bits_take(bit_state &s, int n) {
    uint32_t v = shr16(s.buf, BITBUF_BITS - n);
    bits_skip(s, n);
    return v;
}

inline void sink_full_window(bit_state &s, const uint8_t *window) {
    bits_store(s);
    arj_sink_write(window, static_cast<uint16_t>(WINDOW));
}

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
inline int lookup(bit_state &s, const uint16_t *table, int index_bits, int alphabet_size,
                  const uint8_t *lengths) {
    uint32_t bits = s.buf;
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

// Copies a match of len bytes from src to pos in the window, passing each
// full window to the sink; returns the new write position.  Bytes are
// copied forward one at a time in effect, so an overlapping match repeats
// its last distance + 1 bytes.
inline uint32_t copy_match(bit_state &s, uint8_t *window, uint32_t pos, uint32_t src, uint32_t len) {
    if (src < pos && pos < FAST_COPY_LIMIT) {
        // Fast copy.  Entry assumptions: src < pos < FAST_COPY_LIMIT and
        // len <= 256, so neither side reaches the end of the window.
        uint8_t *d = window + pos;
        const uint8_t *from = window + src;
        if (pos - src >= len) {
            std::memcpy(d, from, len);
        } else {
            for (uint32_t i = 0; i < len; i++) d[i] = from[i];
        }
        return pos + len;
    }
    // Wrapping copy, in pieces that end where the source or the write
    // position reaches the end of the window.
    while (len > 0) {
        uint32_t n = len;
        if (n > WINDOW - src) n = WINDOW - src;
        if (n > WINDOW - pos) n = WINDOW - pos;
        uint8_t *d = window + pos;
        const uint8_t *from = window + src;
        if (src < pos && pos - src < n) {
            for (uint32_t i = 0; i < n; i++) d[i] = from[i];  // overlapping: repeats
        } else {
            std::memmove(d, from, n);  // apart, or the source ahead: order does not matter
        }
        len -= n;
        src += n;
        pos += n;
        if (src == WINDOW) src = 0;
        if (pos == WINDOW) {
            sink_full_window(s, window);
            pos = 0;
        }
    }
    return pos;
}

// Window position distance + 1 bytes before pos.  Distances of the window
// size and above (damaged data) wrap around, so the source stays inside.
inline uint32_t match_source(uint32_t pos, uint32_t distance) {
    uint32_t back = distance + 1u;
    if (back >= WINDOW) back %= WINDOW;
    return pos >= back ? pos - back : pos + WINDOW - back;
}

int16_t small_lengths_from(bit_state &s, int alphabet_size, int count_width, int run_position) {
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
        int len = s.buf >> (BITBUF_BITS - LENGTH_FIELD_BITS);
        if (len == LENGTH_FIELD_ESCAPE) {
            for (uint32_t mask = 1u << (BITBUF_BITS - 1 - LENGTH_FIELD_BITS); mask != 0 && (s.buf & mask); mask >>= 1) len++;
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

int16_t literal_lengths_from(bit_state &s) {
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

int16_t block_header_from(bit_state &s) {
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

inline uint16_t next_symbol(bit_state &s) {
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

inline uint16_t next_distance(bit_state &s) {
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
inline void reg_refill(bit_state &s, uint32_t &reg, int &count, int need) {
    if (count < need) {
        reg = (reg | (static_cast<uint32_t>(s.buf) >> count)) & 0xFFFFu;
        bits_skip(s, BITBUF_BITS - count);
        count = BITBUF_BITS;
    }
}

inline uint32_t reg_bits(bit_state &s, uint32_t &reg, int &count, int k) {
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
inline int reg_prefix(bit_state &s, uint32_t &reg, int &count, int limit) {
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
inline uint32_t reg_length(bit_state &s, uint32_t &reg, int &count) {
    int k = reg_prefix(s, reg, count, F_LENGTH_PREFIX_MAX);
    if (k == 0) return 0;
    return (1u << k) - 1u + reg_bits(s, reg, count, k);
}

// Distance code: j one bits (value 512 * (2^j - 1)) and 9 + j plain bits.
inline uint32_t reg_distance(bit_state &s, uint32_t &reg, int &count) {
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
    bit_state s;
    bits_load(s);
    int16_t status = small_lengths_from(s, alphabet_size, count_width, run_position);
    bits_store(s);
    return status;  // 0, or the refusal of the lengths
}

int16_t read_literal_lengths(void) {
    bit_state s;
    bits_load(s);
    int16_t status = literal_lengths_from(s);
    bits_store(s);
    return status;  // 0, or the refusal of the lengths
}

void decode_init(void) {
    block_symbols_left = 0;
    init_getbits();
}

uint16_t decode_symbol(void) {
    bit_state s;
    bits_load(s);
    uint16_t c = next_symbol(s);
    bits_store(s);
    return c;
}

uint16_t decode_distance(void) {
    decode_status = 0;
    bit_state s;
    bits_load(s);
    uint16_t v = next_distance(s);
    bits_store(s);
    return v;
}

int16_t decode(void) {
    uint8_t *window = static_cast<uint8_t *>(heap_alloc_zero(DECODE_WINDOW_SIZE));
    if (window == nullptr) return ARJ_ERR_MEMORY;  // no window
    decode_init();
    bit_state s;
    bits_load(s);
    uint32_t pos = 0;
    int64_t produced = 0;
    const int64_t limit = origsize;
    int16_t status = ARJ_OK;
    uint32_t symbols_left = 0;  // of the current block; a header comes first
    bool distances_ok = false;  // small_valid of the current block
    while (produced < limit) {
        if (symbols_left == 0) {
            status = block_header_from(s);
            if (status != 0) break;
            symbols_left = block_symbols_left == 0 ? 1u << BLOCK_COUNT_BITS : block_symbols_left;
            distances_ok = small_valid;
        }
        symbols_left--;
        int c = lookup(s, literal_table, LITERAL_TABLE_BITS, LITERAL_SYMBOLS, literal_lengths);
        if (c < LITERAL_LIMIT) {
            if (c < 0) {
                status = ARJ_ERR_TABLE;  // code not reached within 16 bits
                break;
            }
            window[pos] = static_cast<uint8_t>(c);
            produced++;
            if (++pos == WINDOW) {
                sink_full_window(s, window);
                pos = 0;
            }
            continue;
        }
        uint32_t len = static_cast<uint32_t>(c - MATCH_SYMBOL_BIAS);
        produced += len;
        if (!distances_ok) {
            status = ARJ_ERR_TABLE;  // no distance code in force
            break;
        }
        int k = lookup(s, small_table, SMALL_TABLE_BITS, DISTANCE_SYMBOLS, small_lengths);
        if (k < 0) {
            status = ARJ_ERR_TABLE;  // code not reached within 16 bits
            break;
        }
        uint32_t distance = k <= 1 ? static_cast<uint32_t>(k) : (1u << (k - 1)) + bits_take(s, k - 1);
        pos = copy_match(s, window, pos, match_source(pos, distance), len);
    }
    bits_store(s);
    block_symbols_left = static_cast<uint16_t>(symbols_left & 0xFFFFu);
    decode_status = status;
    if (status == 0 && pos > 0) arj_sink_write(window, static_cast<uint16_t>(pos));
    heap_free(window);
    window = nullptr;
    return status;  // ARJ_OK, or the table refusal that stopped the member
}

void f_refill(int16_t need) {
    bit_state s;
    bits_load(s);
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    reg_refill(s, reg, count, need);
    bits_store(s);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
}

uint16_t f_read_length(void) {
    bit_state s;
    bits_load(s);
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = reg_length(s, reg, count);
    bits_store(s);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);
}

uint16_t f_read_distance(void) {
    bit_state s;
    bits_load(s);
    uint32_t reg = f_bitbuf;
    int count = f_bitcount;
    uint32_t v = reg_distance(s, reg, count);
    bits_store(s);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    return static_cast<uint16_t>(v);
}

int16_t decode_fast(void) {
    uint8_t *window = static_cast<uint8_t *>(heap_alloc_zero(DECODE_WINDOW_SIZE));
    if (window == nullptr) return ARJ_ERR_MEMORY;  // no window
    init_getbits();
    bit_state s;
    bits_load(s);
    uint32_t reg = 0;
    int count = 0;
    uint32_t pos = 0;
    int64_t produced = 0;
    const int64_t limit = origsize;
    while (produced < limit) {
        uint32_t c = reg_length(s, reg, count);
        if (c == 0) {
            window[pos] = static_cast<uint8_t>(reg_bits(s, reg, count, LITERAL_BITS));
            produced++;
            if (++pos == WINDOW) {
                sink_full_window(s, window);
                pos = 0;
            }
            continue;
        }
        uint32_t len = c + F_MATCH_BIAS;
        produced += len;
        uint32_t distance = reg_distance(s, reg, count);
        pos = copy_match(s, window, pos, match_source(pos, distance), len);
    }
    bits_store(s);
    f_bitbuf = static_cast<uint16_t>(reg);
    f_bitcount = static_cast<int16_t>(count);
    if (pos > 0) arj_sink_write(window, static_cast<uint16_t>(pos));
    heap_free(window);
    window = nullptr;
    return ARJ_OK;  // origsize bytes produced
}

// Method 4.  See decodefast.h for the codes.
//
// The step functions (f_refill, f_read_length, f_read_distance) keep the
// second register in f_bitbuf and f_bitcount and refill it from bitbuf
// through fillbuf; they are the reference.  The loop of decode_fast keeps
// the register and the bit input in one 64-bit word of arj_bit_reader
// (arj/bitin.h), reads a prefix by counting leading ones, and follows the
// register's count by table, so that the bytes the bit input takes are
// those the step functions take.
#include "arj/decodefast.h"

#include <bit>

#include "arj/arjstatus.h"
#include "arj/bitin.h"
#include "arj/window.h"

uint16_t f_bitbuf = 0;
int16_t f_bitcount = 0;

// The longest length code: 7 one bits (127) and 7 plain one bits (127).
static_assert(2 * ((1u << F_LENGTH_PREFIX_MAX) - 1u) + F_MATCH_BIAS == DECODE_MATCH_MAX,
              "length code 254 is the longest match");

namespace {

constexpr int LITERAL_BITS = 8;  // plain bits of a literal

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
inline void f_store(f_reader &f) { arj_bits_store_copy(f.r, f.count); }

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

// The loop of decode_fast, a window_loop (arj/window.h).
[[gnu::always_inline]] inline int16_t decode_fast_loop(uint8_t *line, window_rest &rest) {
    init_getbits();
    f_reader f;
    arj_bits_load_copy(f.r);
    f.count = 0;
    window_line l{line, line + WINDOW_HISTORY, 0, origsize};
    uint8_t *out = l.window;
    uint8_t *stop = window_stop(l);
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
            window_copy_match(out, window_match_back(distance), len);
            out += len;
        }
        if (out >= stop) {
            if (out < l.window + WINDOW_BYTES) break;  // origsize reached
            arj_bits_settle_copy(f.r, f.count);
            status = window_pass_on(l.window, WINDOW_BYTES, ZERO_BYTES_DECODE_FAST);
            if (status != ARJ_OK) break;  // damaged stream, or the output has failed
            out = window_advance(l, out);
            stop = window_stop(l);
        }
    }
    f_store(f);
    f_bitbuf = static_cast<uint16_t>((f.r.reg >> (BIT_READER_BITS - BITBUF_BITS)) & 0xFFFFu & ~(0xFFFFu >> f.count));
    f_bitcount = static_cast<int16_t>(f.count);
    rest = {l.window, static_cast<uint32_t>(out - l.window)};
    return status;
}

WINDOW_LOOP_BUILDS(decode_fast_loop, decode_fast_loop_plain, decode_fast_loop_bmi2)

}  // namespace

int16_t decode_fast(void) {
    return window_run(decode_fast_loop_plain, decode_fast_loop_bmi2, ZERO_BYTES_DECODE_FAST);  // the member decoded, or why not
}

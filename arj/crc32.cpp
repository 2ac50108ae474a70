// CRC-32: the tables and the kernels by carry-less multiplication.  See
// crc32.h for the register.
//
// The tables: slice k of crc32_table holds the register of byte n followed
// by k zero bytes, so eight bytes are fed at once by eight lookups that do
// not wait on one another, which gives the byte-by-byte register exactly.
//
// Folding, in the reflected form of the register.  A 16-byte lane read
// little-endian is a polynomial of degree below 128 whose first stream bit
// is the highest power; its low 64 bits L come before its high 64 bits H,
// so the lane is L x^64 + H.  Moving a lane d bits further down the stream
// multiplies it by x^d, and modulo the CRC polynomial P that is
//     L (x^(d+32) mod P) x^32 + H (x^(d-32) mod P) x^32,
// two 64 x 33-bit carry-less products whose sum stays below 128 bits.  The
// multipliers hold x^e mod P in 33 bits, reflected like the register but
// one bit further up (fold_k); the product of a reflected half and such a
// multiplier is the lane's 128-bit form times x^32.  The lane at distance
// d is then added (exclusive-or).  At the end one lane X remains, and the
// register is X x^32 mod P: 128 bits fold to 96 and to 64 with two more
// such products, and a Barrett reduction (the quotient from the 32 highest
// powers and floor(x^64 / P)) leaves the 32 bits.  The register entering
// the block is added to the block's first four bytes, as the tables do.
#include "arj/crc32.h"

#include "platform/heap.h"

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 takes the register that the AVX-512 intrinsics leave undefined
// on purpose (a broadcast's or an extract's unused merge source) for an
// uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#if !defined(__clang__)
#include <arm_acle.h>
#endif
#endif

uint32_t crc = 0;
uint32_t *crc32_table = nullptr;

namespace {

constexpr int BYTE_BITS = 8;     // bits per byte fed
constexpr int BYTE_MASK = 0xFF;  // low byte of the register

// One byte through a register: the plain table-driven step.
inline uint32_t crc_step(const uint32_t *table, uint32_t r, uint8_t b) {
    return table[(r ^ b) & BYTE_MASK] ^ (r >> 8);
}

// Four bytes as a little-endian number.
inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int crc32_alloc_table(void) {
    if (crc32_table == nullptr) {
        crc32_table = static_cast<uint32_t *>(heap_alloc_zero(CRC_SLICES * CRC_TABLE_SIZE * sizeof(uint32_t)));
    }
    return crc32_table != nullptr ? 1 : 0;  // whether the table exists
}

void crc32_free_table(void) {
    heap_free(crc32_table);
    crc32_table = nullptr;
}

void arj_make_crctable(void) {
    for (uint32_t n = 0; n < CRC_TABLE_SIZE; n++) {
        uint32_t r = n;
        for (int k = 0; k < BYTE_BITS; k++) r = (r & 1u) ? (r >> 1) ^ CRC_POLY : r >> 1;
        crc32_table[n] = r;
    }
    for (uint32_t k = 1; k < CRC_SLICES; k++) {
        const uint32_t *prev = crc32_table + (k - 1) * CRC_TABLE_SIZE;
        uint32_t *slice = crc32_table + k * CRC_TABLE_SIZE;
        for (uint32_t n = 0; n < CRC_TABLE_SIZE; n++) slice[n] = crc32_table[prev[n] & BYTE_MASK] ^ (prev[n] >> 8);
    }
}

// A block of at least CRCFOLD_MIN bytes goes through the carry-less
// multiplication kernel where the processor has one, its last bytes and
// shorter blocks through the tables.
void crc32_update(const uint8_t *buffer, uint16_t count) {
    const uint32_t *t = crc32_table;
    uint32_t r = crc;
    size_t fed = crcfold_span(count);
    if (fed != 0) r = crcfold_update(r, buffer, fed);
    uint32_t n = static_cast<uint32_t>(count - fed);
    const uint8_t *p = buffer + fed;
    for (; n >= CRC_SLICES; n -= CRC_SLICES, p += CRC_SLICES) {
        // The register meets the first four bytes; the last four enter
        // unchanged.  Byte i of the eight is moved on by 7 - i zero bytes.
        uint32_t lo = r ^ load_le32(p);
        uint32_t hi = load_le32(p + 4);
        r = t[7 * CRC_TABLE_SIZE + (lo & BYTE_MASK)] ^ t[6 * CRC_TABLE_SIZE + ((lo >> 8) & BYTE_MASK)] ^
            t[5 * CRC_TABLE_SIZE + ((lo >> 16) & BYTE_MASK)] ^ t[4 * CRC_TABLE_SIZE + (lo >> 24)] ^
            t[3 * CRC_TABLE_SIZE + (hi & BYTE_MASK)] ^ t[2 * CRC_TABLE_SIZE + ((hi >> 8) & BYTE_MASK)] ^
            t[1 * CRC_TABLE_SIZE + ((hi >> 16) & BYTE_MASK)] ^ t[hi >> 24];
    }
    for (; n > 0; n--, p++) r = crc_step(t, r, *p);
    crc = r;
}

namespace {

constexpr int PATH_UNSET = -1;  // no use yet: the first one selects the best path
int selected = PATH_UNSET;      // CRCFOLD_* in use

#if defined(__x86_64__)

constexpr int REG_BITS = 32;  // bits of the register

// x^e mod P in the register's reflected form: x^0 is bit 31, and each
// power of x more is one step of the table builder's shift.
constexpr uint32_t xpow_mod(uint32_t e) {
    uint32_t r = 1u << (REG_BITS - 1);
    for (uint32_t i = 0; i < e; i++) r = (r & 1u) ? (r >> 1) ^ CRC_POLY : r >> 1;
    return r;
}

// Multiplier that moves a 64-bit lane half on: x^e mod P as a reflected
// 33-bit number (x^32 in bit 0, always 0 here).
constexpr uint64_t fold_k(uint32_t e) {
    return static_cast<uint64_t>(xpow_mod(e)) << 1;
}

// The n low bits of v in reverse order.
constexpr uint64_t reflect(uint64_t v, int n) {
    uint64_t r = 0;
    for (int i = 0; i < n; i++) r |= ((v >> i) & 1u) << (n - 1 - i);
    return r;
}

constexpr int POLY_BITS = REG_BITS + 1;  // P with its x^32 term

// P as a reflected 33-bit number.
constexpr uint64_t poly_33 = (static_cast<uint64_t>(CRC_POLY) << 1) | 1u;

// floor(x^64 / P), reflected in 33 bits: long division of x^64 by P in
// the plain (unreflected) order.
constexpr uint64_t barrett_mu(void) {
    const uint64_t p = reflect(poly_33, POLY_BITS);
    const int dividend_top = 2 * REG_BITS;  // x^64
    uint64_t rem = 0;
    uint64_t q = 0;
    for (int i = dividend_top; i >= 0; i--) {
        rem = (rem << 1) | (i == dividend_top ? 1u : 0u);
        q <<= 1;
        if ((rem >> REG_BITS) & 1u) {
            rem ^= p;
            q |= 1u;
        }
    }
    return reflect(q, POLY_BITS);
}

constexpr int LANE_BITS = 128;
constexpr int LANES = 4;  // lanes folded side by side
constexpr uint32_t HALF_BITS = 64;

// Multipliers: a lane d bits on takes fold_k(d + 32) for its low half and
// fold_k(d - 32) for its high half.
constexpr uint32_t FOLD_WIDE = LANES * LANE_BITS;  // d of the four-lane loop
constexpr uint32_t FOLD_ONE = LANE_BITS;           // d of one lane onto the next
constexpr uint64_t K_WIDE_LO = fold_k(FOLD_WIDE + REG_BITS);
constexpr uint64_t K_WIDE_HI = fold_k(FOLD_WIDE - REG_BITS);
constexpr uint64_t K_ONE_LO = fold_k(FOLD_ONE + REG_BITS);
constexpr uint64_t K_ONE_HI = fold_k(FOLD_ONE - REG_BITS);
// The reduction: X x^32 = L x^96 + H x^32 takes L (x^96 mod P), the same
// multiplier as K_ONE_HI; the top 32 bits T of that 96-bit result then
// take T (x^64 mod P).
constexpr uint64_t K_96 = fold_k(HALF_BITS + REG_BITS);
constexpr uint64_t K_64 = fold_k(HALF_BITS);
constexpr uint64_t MU = barrett_mu();

static_assert(K_96 == K_ONE_HI, "one multiplier serves both");

#define CRCFOLD_X86 __attribute__((target("pclmul")))

// Entry assumptions of the x86-64 kernel: n >= CRCFOLD_MIN; it feeds the
// multiple of CRCFOLD_STEP below n.

CRCFOLD_X86 inline __m128i lane_load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Two 64-bit halves, hi in the upper one.
CRCFOLD_X86 inline __m128i halves(uint64_t hi, uint64_t lo) {
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// x moved on by the distance of k (its low half by k's low multiplier, its
// high half by k's high one), plus next.
CRCFOLD_X86 inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The four lanes x0 to x3 of the 64 bytes before p folded on to end
// (a multiple of CRCFOLD_STEP away), and the register of the whole.
CRCFOLD_X86 inline uint32_t crc_pclmul_from(__m128i x0, __m128i x1, __m128i x2, __m128i x3, const uint8_t *p,
                                            const uint8_t *end) {
    const __m128i k_wide = halves(K_WIDE_HI, K_WIDE_LO);
    const __m128i k_one = halves(K_ONE_HI, K_ONE_LO);
    const __m128i k_64 = halves(0, K_64);
    const __m128i k_barrett = halves(poly_33, MU);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    while (static_cast<size_t>(end - p) >= LANES * CRCFOLD_STEP) {
        x0 = fold(x0, k_wide, lane_load(p));
        x1 = fold(x1, k_wide, lane_load(p + CRCFOLD_STEP));
        x2 = fold(x2, k_wide, lane_load(p + 2 * CRCFOLD_STEP));
        x3 = fold(x3, k_wide, lane_load(p + 3 * CRCFOLD_STEP));
        p += LANES * CRCFOLD_STEP;
    }
    __m128i x = fold(fold(fold(x0, k_one, x1), k_one, x2), k_one, x3);
    for (; p != end; p += CRCFOLD_STEP) x = fold(x, k_one, lane_load(p));

    // 128 to 96 bits: L (x^96 mod P) + H, the low half by k_one's high.
    __m128i z96 = _mm_xor_si128(_mm_clmulepi64_si128(x, k_one, 0x10), _mm_srli_si128(x, 8));
    // 96 to 64: the first 32 bits T (the lowest) give T (x^64 mod P).
    __m128i z64 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(z96, low32), k_64, 0x00), _mm_srli_si128(z96, 4));
    // Barrett: quotient q from the first 32 bits, then z64 + q P, whose
    // last 32 bits are the register.
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(z64, low32), k_barrett, 0x00), low32);
    __m128i rem = _mm_xor_si128(z64, _mm_clmulepi64_si128(q, k_barrett, 0x10));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rem, 4)));
}

CRCFOLD_X86 uint32_t crc_pclmul(uint32_t r, const uint8_t *p, size_t n) {
    const uint8_t *end = p + (n & ~(CRCFOLD_STEP - 1));
    __m128i x0 = _mm_xor_si128(lane_load(p), _mm_cvtsi32_si128(static_cast<int>(r)));
    __m128i x1 = lane_load(p + CRCFOLD_STEP);
    __m128i x2 = lane_load(p + 2 * CRCFOLD_STEP);
    __m128i x3 = lane_load(p + 3 * CRCFOLD_STEP);
    return crc_pclmul_from(x0, x1, x2, x3, p + LANES * CRCFOLD_STEP, end);
}

int has_pclmul(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") ? 1 : 0;
}

// The wide kernel: four 64-byte registers of four lanes each, 256 bytes a
// step, every lane moved on by 2048 bits with the same two products as a
// 16-byte lane; then the registers folded on to one another by 512 bits
// (the next register's lanes lie 64 bytes further), and that register's
// four lanes go on as the four lanes of crc_pclmul.  Shorter blocks than
// two steps take crc_pclmul.
#define CRCFOLD_X86_WIDE __attribute__((target("pclmul,avx512f,avx512bw,avx512vl,vpclmulqdq")))
constexpr int WIDE_REGS = 4;                       // 64-byte registers folded side by side
constexpr size_t WIDE_BYTES = 64;                  // bytes of one register
constexpr uint32_t FOLD_WIDE4 = WIDE_REGS * WIDE_BYTES * 8;  // d of the wide loop
constexpr uint32_t FOLD_REG = WIDE_BYTES * 8;      // d of one register onto the next
static_assert(FOLD_REG == FOLD_WIDE, "a register onto the next moves as the four-lane loop");
constexpr uint64_t K_WIDE4_LO = fold_k(FOLD_WIDE4 + REG_BITS);
constexpr uint64_t K_WIDE4_HI = fold_k(FOLD_WIDE4 - REG_BITS);

CRCFOLD_X86_WIDE inline __m512i fold_wide(__m512i x, __m512i k, __m512i next) {
    __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // the three added
}

CRCFOLD_X86_WIDE inline __m512i wide_load(const uint8_t *p) { return _mm512_loadu_si512(p); }

CRCFOLD_X86_WIDE uint32_t crc_vpclmul(uint32_t r, const uint8_t *p, size_t n) {
    if (n < 2 * WIDE_REGS * WIDE_BYTES) return crc_pclmul(r, p, n);
    const uint8_t *end = p + (n & ~(CRCFOLD_STEP - 1));
    const __m512i k_wide4 = _mm512_broadcast_i32x4(halves(K_WIDE4_HI, K_WIDE4_LO));
    const __m512i k_reg = _mm512_broadcast_i32x4(halves(K_WIDE_HI, K_WIDE_LO));
    __m512i y0 = _mm512_xor_si512(wide_load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(r))));
    __m512i y1 = wide_load(p + WIDE_BYTES);
    __m512i y2 = wide_load(p + 2 * WIDE_BYTES);
    __m512i y3 = wide_load(p + 3 * WIDE_BYTES);
    p += WIDE_REGS * WIDE_BYTES;
    while (static_cast<size_t>(end - p) >= WIDE_REGS * WIDE_BYTES) {
        y0 = fold_wide(y0, k_wide4, wide_load(p));
        y1 = fold_wide(y1, k_wide4, wide_load(p + WIDE_BYTES));
        y2 = fold_wide(y2, k_wide4, wide_load(p + 2 * WIDE_BYTES));
        y3 = fold_wide(y3, k_wide4, wide_load(p + 3 * WIDE_BYTES));
        p += WIDE_REGS * WIDE_BYTES;
    }
    __m512i y = fold_wide(fold_wide(fold_wide(y0, k_reg, y1), k_reg, y2), k_reg, y3);
    return crc_pclmul_from(_mm512_extracti32x4_epi32(y, 0), _mm512_extracti32x4_epi32(y, 1),
                           _mm512_extracti32x4_epi32(y, 2), _mm512_extracti32x4_epi32(y, 3), p, end);
}

int has_vpclmul(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("vpclmulqdq")
               ? 1
               : 0;
}

#elif defined(__aarch64__) && !defined(__AARCH64EB__)

// The CRC32X instruction: eight bytes through the register, first byte
// lowest, exactly the table step eight times.
#if defined(__clang__)
#define CRCFOLD_ARM __attribute__((target("crc")))
CRCFOLD_ARM inline uint32_t crc_step64(uint32_t r, uint64_t v) {
    return __builtin_arm_crc32d(r, v);
}
#else
#define CRCFOLD_ARM __attribute__((target("+crc")))
CRCFOLD_ARM inline uint32_t crc_step64(uint32_t r, uint64_t v) {
    return __crc32d(r, v);
}
#endif

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Entry assumption: n >= CRCFOLD_MIN; feeds the multiple of CRCFOLD_STEP
// below n.
CRCFOLD_ARM uint32_t crc_armv8(uint32_t r, const uint8_t *p, size_t n) {
    const uint8_t *end = p + (n & ~(CRCFOLD_STEP - 1));
    for (; p != end; p += CRCFOLD_STEP) {
        r = crc_step64(r, load_le64(p));
        r = crc_step64(r, load_le64(p + 8));
    }
    return r;
}

int has_armv8_crc(void) {
#if defined(__APPLE__) || defined(__ARM_FEATURE_CRC32)
    return 1;
#elif defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0 ? 1 : 0;
#else
    return 0;
#endif
}

#endif

int current_path(void) {
    if (selected == PATH_UNSET) selected = crcfold_best();
    return selected;
}

}  // namespace

int crcfold_available(int path) {
    switch (path) {
    case CRCFOLD_TABLE: return 1;
#if defined(__x86_64__)
    case CRCFOLD_PCLMUL: return has_pclmul();
    case CRCFOLD_VPCLMUL: return has_vpclmul();
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
    case CRCFOLD_ARMV8: return has_armv8_crc();
#endif
    default: return 0;
    }
}

int crcfold_best(void) {
    if (crcfold_available(CRCFOLD_VPCLMUL)) return CRCFOLD_VPCLMUL;
    if (crcfold_available(CRCFOLD_PCLMUL)) return CRCFOLD_PCLMUL;
    if (crcfold_available(CRCFOLD_ARMV8)) return CRCFOLD_ARMV8;
    return CRCFOLD_TABLE;
}

int crcfold_select(int path) {
    if (!crcfold_available(path)) return -1;  // not on this processor
    selected = path;
    return 0;
}

int crcfold_selected(void) {
    return current_path();
}

size_t crcfold_span(size_t n) {
    if (n < CRCFOLD_MIN || current_path() == CRCFOLD_TABLE) return 0;
    return n & ~(CRCFOLD_STEP - 1);
}

uint32_t crcfold_update(uint32_t r, const uint8_t *p, size_t n) {
    if (n < CRCFOLD_MIN) return r;  // outside the kernels' entry assumptions
    switch (current_path()) {
#if defined(__x86_64__)
    case CRCFOLD_PCLMUL: return crc_pclmul(r, p, n);
    case CRCFOLD_VPCLMUL: return crc_vpclmul(r, p, n);
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
    case CRCFOLD_ARMV8: return crc_armv8(r, p, n);
#endif
    default: return r;  // the table path feeds nothing here
    }
}

// ARJ method 4 encoder; see m4enc.h for the codes.
//
// The parse is the lazy LZ77 parse of lzparse with the exact bit prices of
// the fixed codes: a literal costs 9 bits, a match its length code plus its
// distance code, so a match is taken when, and as long as, it saves bits
// over literals, and a near match can win over a slightly longer far one.
#include "tools/m4enc.h"

#include "tools/bitwrite.h"
#include "tools/lzparse.h"

namespace {

constexpr uint32_t LITERAL_BITS = 9;      // a 0 bit and the byte
constexpr uint32_t DIST_BIAS = 1u << M4ENC_DIST_BITS_MIN;  // value + 512 = 2^k + plain bits
constexpr size_t ITEMS_PER_ROUND = 65536;  // items parsed before they are written
constexpr uint32_t CHAIN = 256;
constexpr uint32_t NICE = 256;
constexpr uint32_t LAZY = 64;
constexpr uint32_t GOOD = 32;

// Highest set bit of v (v > 0).
unsigned top_bit(uint32_t v) {
    unsigned k = 0;
    while (v >> (k + 1))
        k++;
    return k;
}

uint32_t match_price(uint32_t len, uint32_t dist_value) {
    return m4enc_length_code(len).nbits + m4enc_distance_code(dist_value).nbits;
}

}  // namespace

m4enc_code m4enc_length_code(uint32_t len) {
    uint32_t c = len - 2;  // 0 = literal, 1..254 = match lengths 3..256
    if (c == 0)
        return m4enc_code{0, 1};
    unsigned k = top_bit(c + 1);  // 2^k - 1 <= c < 2^(k+1) - 1
    uint32_t ones = (1u << k) - 1;
    uint32_t rest = c - ones;
    if (k < M4ENC_LENGTH_ONES_MAX)
        return m4enc_code{(ones << (k + 1)) | rest, 2 * k + 1};  // ones, 0, k bits
    return m4enc_code{(ones << k) | rest, 2 * k};
}

m4enc_code m4enc_distance_code(uint32_t value) {
    unsigned k = top_bit(value + DIST_BIAS);  // 2^k - 512 <= value < 2^(k+1) - 512
    unsigned n1 = k - M4ENC_DIST_BITS_MIN;
    uint32_t ones = (1u << n1) - 1;
    uint32_t rest = value + DIST_BIAS - (1u << k);
    if (n1 < M4ENC_DIST_ONES_MAX)
        return m4enc_code{(ones << (k + 1)) | rest, n1 + 1 + k};  // ones, 0, k bits
    return m4enc_code{(ones << k) | rest, n1 + k};
}

std::vector<uint8_t> m4enc_compress(const uint8_t *data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size / 2 + 16);
    bitw_state bw;
    bitw_init(bw, &out);

    lzp_params par;
    par.max_distance = M4ENC_MAX_DISTANCE;
    par.max_chain = CHAIN;
    par.nice_len = NICE;
    par.max_lazy = LAZY;
    par.good_len = GOOD;
    par.price = match_price;
    par.literal_bits = LITERAL_BITS;
    lzp_state lz;
    lzp_init(lz, data, size, par);

    std::vector<lzp_item> items;
    items.reserve(ITEMS_PER_ROUND);
    for (;;) {
        items.clear();
        if (lzp_next(lz, &items, ITEMS_PER_ROUND) == 0)
            break;
        for (const lzp_item &it : items) {
            if (it.len == 0) {
                bitw_put(bw, it.val, LITERAL_BITS);  // the 0 bit, then the byte
                continue;
            }
            m4enc_code lc = m4enc_length_code(it.len);
            m4enc_code dc = m4enc_distance_code(it.val);
            bitw_put(bw, lc.bits, lc.nbits);
            bitw_put(bw, dc.bits, dc.nbits);
        }
    }
    bitw_flush(bw);
    return out;
}

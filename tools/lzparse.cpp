// LZ77 parser; see lzparse.h.
//
// head[h] holds the newest position whose first three bytes hash to h, and
// prev[p mod LZP_CHAIN_SIZE] the next older position with the same hash as
// p.  A chain is followed only while the candidate lies within the window;
// since the ring is larger than every window, an entry is never overwritten
// while it can still be reached.  Positions enter the chains lazily: a
// search first inserts every position before it, then itself, so a match
// never points at its own start.
#include "tools/lzparse.h"

#include <cstring>

namespace {

constexpr size_t CHAIN_MASK = LZP_CHAIN_SIZE - 1;
constexpr uint32_t HASH_MULT = 2654435761u;  // Knuth's multiplicative hash

struct lz_match {
    uint32_t len;   // 0 when there is no match
    uint32_t dist;  // distance value: bytes back - 1
};

uint32_t hash3(const uint8_t *p) {
    uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    return (v * HASH_MULT) >> (32 - LZP_HASH_BITS);
}

// Puts every position below end that has three bytes after it into the chains.
void insert_upto(lzp_state &s, size_t end) {
    size_t hashable = s.size >= LZP_MIN_MATCH ? s.size - (LZP_MIN_MATCH - 1) : 0;
    size_t stop = end < hashable ? end : hashable;
    for (size_t p = s.inserted; p < stop; p++) {
        uint32_t h = hash3(s.data + p);
        s.prev[p & CHAIN_MASK] = s.head[h];
        s.head[h] = p;
    }
    if (end > s.inserted)
        s.inserted = end;
}

// Length of the common prefix of a and b, at most limit bytes.
uint32_t common_length(const uint8_t *a, const uint8_t *b, uint32_t limit) {
    uint32_t n = 0;
    while (limit - n >= 8) {
        uint64_t wa, wb;
        std::memcpy(&wa, a + n, 8);
        std::memcpy(&wb, b + n, 8);
        if (wa != wb)
            break;
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        n++;
    return n;
}

// Bits a match saves over coding its bytes as literals (may be negative).
int64_t saving(const lzp_params &par, uint32_t len, uint32_t dist) {
    return static_cast<int64_t>(len) * par.literal_bits - static_cast<int64_t>(par.price(len, dist));
}

bool better(const lzp_params &par, const lz_match &a, const lz_match &b) {
    if (par.price != nullptr)
        return saving(par, a.len, a.dist) > saving(par, b.len, b.dist);
    return a.len > b.len;
}

// The best match at position p, examining at most chain candidates.
lz_match find_match(lzp_state &s, size_t p, uint32_t chain) {
    insert_upto(s, p);
    lz_match best{0, 0};
    size_t avail = s.size - p;
    if (avail < LZP_MIN_MATCH)
        return best;
    uint32_t maxlen = avail < LZP_MAX_MATCH ? static_cast<uint32_t>(avail) : LZP_MAX_MATCH;
    const lzp_params &par = s.par;
    const uint8_t *a = s.data + p;
    size_t window = static_cast<size_t>(par.max_distance) + 1;
    uint32_t best_len = LZP_MIN_MATCH - 1;
    int64_t best_saving = 0;
    size_t cand = s.head[hash3(a)];
    while (cand != LZP_NIL && chain > 0) {
        chain--;
        size_t back = p - cand;
        if (back > window)
            break;
        const uint8_t *b = s.data + cand;
        // Only a longer match can do better: a later candidate lies further
        // back, so with the same length it costs at least as much.
        if (b[best_len] == a[best_len] && b[0] == a[0] && b[1] == a[1]) {
            uint32_t len = common_length(a, b, maxlen);
            if (len > best_len) {
                uint32_t dist = static_cast<uint32_t>(back - 1);
                bool take = true;
                if (par.price != nullptr) {
                    int64_t sv = saving(par, len, dist);
                    take = sv > best_saving;
                    if (take)
                        best_saving = sv;
                }
                if (take) {
                    best = lz_match{len, dist};
                    best_len = len;
                    if (len >= par.nice_len || len == maxlen)
                        break;
                }
            }
        }
        cand = s.prev[cand & CHAIN_MASK];
    }
    insert_upto(s, p + 1);
    if (par.price == nullptr && best.len == LZP_MIN_MATCH && par.far_len3 != 0 &&
        best.dist > par.far_len3)
        best = lz_match{0, 0};
    return best;
}

void put_item(std::vector<lzp_item> *out, uint32_t len, uint32_t val) {
    out->push_back(lzp_item{static_cast<uint16_t>(len), static_cast<uint16_t>(val)});
}

}  // namespace

void lzp_init(lzp_state &s, const uint8_t *data, size_t size, const lzp_params &par) {
    s.data = data;
    s.size = size;
    s.par = par;
    if (s.par.max_distance > LZP_CHAIN_SIZE - 2)
        s.par.max_distance = static_cast<uint32_t>(LZP_CHAIN_SIZE - 2);
    if (s.par.max_chain == 0)
        s.par.max_chain = 1;
    s.pos = 0;
    s.inserted = 0;
    s.have_cur = false;
    s.cur_len = 0;
    s.cur_dist = 0;
    s.head.assign(size_t{1} << LZP_HASH_BITS, LZP_NIL);
    s.prev.assign(LZP_CHAIN_SIZE, LZP_NIL);
}

size_t lzp_next(lzp_state &s, std::vector<lzp_item> *out, size_t max_items) {
    const lzp_params &par = s.par;
    size_t n = 0;
    while (s.pos < s.size && n < max_items) {
        if (!s.have_cur) {
            lz_match m = find_match(s, s.pos, par.max_chain);
            s.cur_len = m.len;
            s.cur_dist = m.dist;
        }
        s.have_cur = false;
        if (s.cur_len < LZP_MIN_MATCH) {
            put_item(out, 0, s.data[s.pos]);
            s.pos++;
            n++;
            continue;
        }
        if (s.cur_len < par.max_lazy && s.pos + 1 < s.size) {
            uint32_t chain = s.cur_len >= par.good_len ? par.max_chain / 4 : par.max_chain;
            lz_match next = find_match(s, s.pos + 1, chain > 0 ? chain : 1);
            if (next.len >= LZP_MIN_MATCH && better(par, next, lz_match{s.cur_len, s.cur_dist})) {
                put_item(out, 0, s.data[s.pos]);
                s.pos++;
                n++;
                s.cur_len = next.len;
                s.cur_dist = next.dist;
                s.have_cur = true;
                continue;
            }
        }
        put_item(out, s.cur_len, s.cur_dist);
        s.pos += s.cur_len;
        n++;
    }
    return n;
}

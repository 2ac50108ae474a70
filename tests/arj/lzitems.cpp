// Hand-built members for the decoders' tests.  See lzitems.h.
#include "tests/arj/lzitems.h"

#include <gtest/gtest.h>

#include <random>

// The sink calls of a hook sequence, without the progress calls.
std::string writes(const std::string &sequence) {
    std::string w;
    size_t i = 0;
    while (i < sequence.size()) {
        size_t end = sequence.find(' ', i);
        if (end == std::string::npos) end = sequence.size();
        // Only words beginning with w survive, so open, close and p words drop out: "p w3 p w1
        // close" gives "w3 w1".
        if (sequence[i] == 'w') {
            if (!w.empty()) w += ' ';
            w.append(sequence, i, end - i);
        }
        // At the last word end equals the size, so i lands one past it and the loop stops.
        i = end + 1;
    }
    return w;
}

// The writer b must have been set up on this same out, as pack_blocks does. The flush has to come
// before the return, which copies out; otherwise the last bits could be lacking from the copy.
bytes flushed(bitw_state &b, bytes &out) {
    bitw_flush(b);
    return out;
}

// ---------------------------------------------------------------------
// Items and their plain expansion.

item lit(int byte) { return {byte, 0}; }
// The shortest match, 3, becomes symbol 256, the first one past the literals, and the longest,
// 256, becomes 509, the last index full_lit fills.
item match(uint32_t len, uint32_t distance) { return {static_cast<int>(len) + MATCH_SYMBOL_BIAS, distance}; }

// Bytes before the member's first byte read as 0 (the window starts zeroed).
bytes expand(const std::vector<item> &items) {
    bytes out;
    for (const item &it : items) {
        if (it.symbol < LITERAL_LIMIT) {
            out.push_back(static_cast<uint8_t>(it.symbol));
            continue;
        }
        uint32_t len = static_cast<uint32_t>(it.symbol - MATCH_SYMBOL_BIAS);
        // Copying byte by byte lets a match read what it has just written: after "abc", match(5,
        // 1) looks two bytes back each time and appends "bcbcb".
        for (uint32_t k = 0; k < len; k++) {
            size_t back = static_cast<size_t>(it.distance) + 1;
            out.push_back(out.size() >= back ? out[out.size() - back] : 0);
        }
    }
    return out;
}

// The generator's sequence is fixed by the C++ standard, so the same n and seed give the same
// items on every platform.
std::vector<item> random_literals(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<item> items;
    for (size_t i = 0; i < n; i++) items.push_back(lit(static_cast<int>(rng() & 0xFF)));
    return items;
}

// ---------------------------------------------------------------------
// Methods 1-3 writer: canonical codes from lengths, block headers and items.

// Canonical code words (Deflate's assignment) of a set of lengths.
std::vector<uint32_t> canonical(const lengths_t &len) {
    // Lengths index these arrays directly, so each must be at most 20.
    uint32_t count[21] = {};
    for (uint8_t l : len) count[l]++;
    // Symbols of length 0 have no code; counted, they would shift the first code of every length.
    count[0] = 0;
    uint32_t next[22] = {};
    uint32_t code = 0;
    for (int l = 1; l <= 20; l++) {
        // The first code of a length follows the last one of the length before, with a zero bit
        // appended. Lengths {2, 1, 3, 3} give first codes 0, 10 and 110 for lengths 1 to 3, so the
        // symbols get 10, 0, 110 and 111.
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<uint32_t> codes(len.size());
    for (size_t s = 0; s < len.size(); s++) {
        if (len[s] != 0) codes[s] = next[len[s]]++;
    }
    return codes;
}

void put_code(bitw_state &b, const lengths_t &len, const std::vector<uint32_t> &codes, size_t symbol) {
    // On failure the assertion returns from this function only: no bits are written and the caller
    // goes on. A symbol beyond the table makes at() throw.
    ASSERT_NE(len.at(symbol), 0) << "symbol " << symbol << " has no code";
    bitw_put(b, codes[symbol], len[symbol]);
}

// Rebuilds the whole code at each call, which suits single symbols; loops pass codes computed once
// to the other overload.
void put_code(bitw_state &b, const lengths_t &len, size_t symbol) { put_code(b, len, canonical(len), symbol); }

// Lengths 0 to 6 fit the 3-bit field. From 7 on the field is 111, then a one bit for each step
// above 7 and a closing zero, so 9 is written 111 110.
void put_small_length(bitw_state &b, unsigned l) {
    if (l < 7) {
        bitw_put(b, l, 3);
        return;
    }
    bitw_put(b, 7, 3);
    for (unsigned k = 7; k < l; k++) bitw_put(b, 1, 1);
    bitw_put(b, 0, 1);
}

// Count, then each length; after the third a zero run (code-length code).
void put_small(bitw_state &b, const lengths_t &len, int run_position) {
    bitw_put(b, static_cast<uint32_t>(len.size()), SMALL_COUNT_BITS);
    for (size_t i = 0; i < len.size();) {
        put_small_length(b, len[i]);
        i++;
        // i already counts the length just written. The 2-bit run field goes out here even when no
        // zero follows, since a reader expects it at this position. With position 3, lengths 4 4 4
        // 0 0 5 write a run of 2 and go on at the 5.
        if (static_cast<int>(i) == run_position) {
            unsigned z = 0;
            while (z < 3 && i + z < len.size() && len[i + z] == 0) z++;
            bitw_put(b, z, 2);
            i += z;
        }
    }
}

// The zero stands where the number of lengths would be, and the code's one value follows in place
// of the lengths. Width must therefore be that of the count field being replaced.
void put_single(bitw_state &b, unsigned value, unsigned width) {
    bitw_put(b, 0, width);
    bitw_put(b, value, width);
}

// Literal/length lengths written with the code-length code cl, zero runs
// as symbols 1 and 2 where cl has them.
void put_literal_lengths(bitw_state &b, const lengths_t &len, const lengths_t &cl) {
    const std::vector<uint32_t> codes = canonical(cl);
    bitw_put(b, static_cast<uint32_t>(len.size()), LITERAL_COUNT_BITS);
    for (size_t i = 0; i < len.size();) {
        if (len[i] != 0) {
            // Symbols 0 to 2 stand for zeros, so a length l is sent as symbol l + 2; length 9 goes
            // out as 11.
            put_code(b, cl, codes, len[i] + 2u);
            i++;
            continue;
        }
        size_t run = 0;
        while (i + run < len.size() && len[i + run] == 0) run++;
        // Symbol 2 covers runs of 20 to 531 in 9 bits, symbol 1 runs of 3 to 18 in 4 bits. A
        // longer run is clipped and its rest handled by the next pass: 600 zeros become 531 and
        // 69, while 19 become 18 and a single zero.
        if (run >= 20 && cl[2] != 0) {
            if (run > 531) run = 531;
            put_code(b, cl, codes, 2);
            bitw_put(b, static_cast<uint32_t>(run - 20), 9);
        } else if (run >= 3 && cl[1] != 0) {
            if (run > 18) run = 18;
            put_code(b, cl, codes, 1);
            bitw_put(b, static_cast<uint32_t>(run - 3), 4);
        } else {
            run = 1;
            put_code(b, cl, codes, 0);
        }
        i += run;
    }
}

// A code over every symbol, so any item can be written: code-length code
// 13 x 4 bits + 6 x 5 bits; literals and lengths 9 bits but the last two
// lengths 8; distances 15 x 4 bits + 2 x 5 bits.
lengths_t full_cl() {
    lengths_t l(LENGTH_CODE_SYMBOLS, 4);
    // 13/16 + 6/32 = 1: the code space is filled exactly, with no bit pattern left over.
    for (int s = 13; s < LENGTH_CODE_SYMBOLS; s++) l[static_cast<size_t>(s)] = 5;
    return l;
}
lengths_t full_lit() {
    lengths_t l(LITERAL_SYMBOLS, 9);
    // 508/512 + 2/256 = 1, again a complete code.
    l[508] = l[509] = 8;
    return l;
}
lengths_t full_dist() {
    lengths_t l(DISTANCE_SYMBOLS, 4);
    // 15/16 + 2/32 = 1, complete as well.
    l[15] = l[16] = 5;
    return l;
}

namespace {

unsigned bit_length(uint32_t v) {
    unsigned n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

}  // namespace

void put_items(bitw_state &b, const std::vector<item> &items, const lengths_t &lit_len, const lengths_t &dist_len) {
    const std::vector<uint32_t> lit_codes = canonical(lit_len), dist_codes = canonical(dist_len);
    for (const item &it : items) {
        put_code(b, lit_len, lit_codes, static_cast<size_t>(it.symbol));
        if (it.symbol < LITERAL_LIMIT) continue;
        // The distance symbol is the distance's bit length; the bits below its leading one follow
        // as they are. Distance 100 has 7 bits, so symbol 7 is followed by 100 - 64 = 36 in 6
        // bits. Distances 0 and 1 are fully given by their symbol.
        unsigned k = bit_length(it.distance);
        put_code(b, dist_len, dist_codes, k);
        if (k >= 2) bitw_put(b, it.distance - (1u << (k - 1)), k - 1);
    }
}

void put_block(bitw_state &b, const block &blk) {
    // A block of 65536 items is written with count 0, which a decoder takes as 65536. An empty
    // block therefore cannot be expressed, and more items than that would not fit the count.
    bitw_put(b, static_cast<uint32_t>(blk.items.size() & 0xFFFF), BLOCK_COUNT_BITS);
    // The code-length code goes first because the literal lengths after it are written with it.
    put_small(b, blk.cl, LENGTH_RUN_POSITION);
    put_literal_lengths(b, blk.lit, blk.cl);
    put_small(b, blk.dist, NO_RUN_POSITION);
    put_items(b, blk.items, blk.lit, blk.dist);
}

bytes pack_blocks(const std::vector<block> &blocks) {
    bytes out;
    bitw_state b;
    bitw_init(b, &out);
    // One writer serves all blocks, so a block starts at the very bit where the one before ended.
    for (const block &blk : blocks) put_block(b, blk);
    return flushed(b, out);
}

// ---------------------------------------------------------------------
// Method 4 writer.

void put_m4(bitw_state &b, const std::vector<item> &items) {
    for (const item &it : items) {
        if (it.symbol < LITERAL_LIMIT) {
            // A leading 0 marks a literal; every match starts with a 1, since k is at least 1
            // below.
            bitw_put(b, 0, 1);
            bitw_put(b, static_cast<uint32_t>(it.symbol), 8);
            continue;
        }
        uint32_t c = static_cast<uint32_t>(it.symbol - MATCH_SYMBOL_BIAS) - 2;  // 1 to 254
        // Class k holds c from 2^k - 1 to 2^(k+1) - 2. Length 10 gives c = 8, class 3 (7 to 14),
        // written 1110 and then 8 - 7 = 1 in 3 bits.
        unsigned k = 1;
        while (k < 7 && c > (2u << k) - 2) k++;
        for (unsigned i = 0; i < k; i++) bitw_put(b, 1, 1);
        // Seven ones are the longest prefix, so no zero is needed to end it.
        if (k < 7) bitw_put(b, 0, 1);
        bitw_put(b, c - ((1u << k) - 1), k);
        uint32_t d = it.distance;
        // Class j starts at 2^(9+j) - 512 and has 9 + j field bits. Distance 1000 falls in class 1
        // (512 to 1535): 10, then 488 in 10 bits. Class 4 ends at 15871, the farthest distance
        // that can be written.
        unsigned j = 0;
        while (j < 4 && d >= (1u << (10 + j)) - 512) j++;
        for (unsigned i = 0; i < j; i++) bitw_put(b, 1, 1);
        if (j < 4) bitw_put(b, 0, 1);
        bitw_put(b, d - ((1u << (9 + j)) - 512), 9 + j);
    }
}

bytes pack_m4(const std::vector<item> &items) {
    bytes out;
    bitw_state b;
    bitw_init(b, &out);
    put_m4(b, items);
    return flushed(b, out);
}

bytes sample(const std::string &kind, size_t n) {
    // Seeded from the arguments alone, so a repeated call gives the same data.
    std::mt19937 rng(static_cast<uint32_t>(n) * 31u + static_cast<uint32_t>(kind.size()));
    bytes b(n);
    if (kind == "random") {
        for (uint8_t &c : b) c = static_cast<uint8_t>(rng());
    } else if (kind == "text") {
        static const char *words[] = {"pixel ", "palette ", "block ", "dither ", "the ", "of ", "row\r\n", "image "};
        std::string s;
        while (s.size() < n) s += words[rng() % 8];
        // The last word may overshoot n and is cut here.
        b.assign(s.begin(), s.begin() + static_cast<long>(n));
    } else {  // runs and a picture-like ramp: long overlapping matches
        // Any other kind lands here too. 300 zeros open each 2100 bytes; elsewhere the value grows
        // by one every 3000 bytes, plus one in the first half of each 64.
        for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i / 300) % 7 == 0 ? 0 : (i / 3000) + (i % 64 < 32));
    }
    return b;
}

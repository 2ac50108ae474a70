// Decoders of methods 1 to 3 and 4: hand-built streams for the format's
// corners and damaged tables, and round trips through the project's
// encoders.
#include "arj/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/bitin.h"
#include "arj/arjunpack.h"
#include "tests/arj/hookrec.h"
#include "tests/arj/steprun.h"
#include "tools/arjwrite.h"
#include "tools/bitwrite.h"
#include "tools/m1enc.h"
#include "tools/m4enc.h"

namespace {

using bytes = std::vector<uint8_t>;
using lengths_t = std::vector<uint8_t>;

// The sink calls of a hook sequence, without the progress calls.
std::string writes(const std::string &sequence) {
    std::string w;
    size_t i = 0;
    while (i < sequence.size()) {
        size_t end = sequence.find(' ', i);
        if (end == std::string::npos) end = sequence.size();
        if (sequence[i] == 'w') {
            if (!w.empty()) w += ' ';
            w.append(sequence, i, end - i);
        }
        i = end + 1;
    }
    return w;
}

bytes flushed(bitw_state &b, bytes &out) {
    bitw_flush(b);
    return out;
}

// ---------------------------------------------------------------------
// Items and their plain expansion.

struct item {
    int symbol;         // 0-255 literal byte; else match length + 253 (methods 1-3)
    uint32_t distance;  // match: the source lies distance + 1 bytes back
};

item lit(int byte) { return {byte, 0}; }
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
        for (uint32_t k = 0; k < len; k++) {
            size_t back = static_cast<size_t>(it.distance) + 1;
            out.push_back(out.size() >= back ? out[out.size() - back] : 0);
        }
    }
    return out;
}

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
    uint32_t count[21] = {};
    for (uint8_t l : len) count[l]++;
    count[0] = 0;
    uint32_t next[22] = {};
    uint32_t code = 0;
    for (int l = 1; l <= 20; l++) {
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
    ASSERT_NE(len.at(symbol), 0) << "symbol " << symbol << " has no code";
    bitw_put(b, codes[symbol], len[symbol]);
}

void put_code(bitw_state &b, const lengths_t &len, size_t symbol) { put_code(b, len, canonical(len), symbol); }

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
        if (static_cast<int>(i) == run_position) {
            unsigned z = 0;
            while (z < 3 && i + z < len.size() && len[i + z] == 0) z++;
            bitw_put(b, z, 2);
            i += z;
        }
    }
}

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
            put_code(b, cl, codes, len[i] + 2u);
            i++;
            continue;
        }
        size_t run = 0;
        while (i + run < len.size() && len[i + run] == 0) run++;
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
    for (int s = 13; s < LENGTH_CODE_SYMBOLS; s++) l[static_cast<size_t>(s)] = 5;
    return l;
}
lengths_t full_lit() {
    lengths_t l(LITERAL_SYMBOLS, 9);
    l[508] = l[509] = 8;
    return l;
}
lengths_t full_dist() {
    lengths_t l(DISTANCE_SYMBOLS, 4);
    l[15] = l[16] = 5;
    return l;
}

unsigned bit_length(uint32_t v) {
    unsigned n = 0;
    while (v != 0) {
        n++;
        v >>= 1;
    }
    return n;
}

void put_items(bitw_state &b, const std::vector<item> &items, const lengths_t &lit_len, const lengths_t &dist_len) {
    const std::vector<uint32_t> lit_codes = canonical(lit_len), dist_codes = canonical(dist_len);
    for (const item &it : items) {
        put_code(b, lit_len, lit_codes, static_cast<size_t>(it.symbol));
        if (it.symbol < LITERAL_LIMIT) continue;
        unsigned k = bit_length(it.distance);
        put_code(b, dist_len, dist_codes, k);
        if (k >= 2) bitw_put(b, it.distance - (1u << (k - 1)), k - 1);
    }
}

struct block {
    std::vector<item> items;
    lengths_t cl = full_cl();
    lengths_t lit = full_lit();
    lengths_t dist = full_dist();
};

void put_block(bitw_state &b, const block &blk) {
    bitw_put(b, static_cast<uint32_t>(blk.items.size() & 0xFFFF), BLOCK_COUNT_BITS);
    put_small(b, blk.cl, LENGTH_RUN_POSITION);
    put_literal_lengths(b, blk.lit, blk.cl);
    put_small(b, blk.dist, NO_RUN_POSITION);
    put_items(b, blk.items, blk.lit, blk.dist);
}

bytes pack_blocks(const std::vector<block> &blocks) {
    bytes out;
    bitw_state b;
    bitw_init(b, &out);
    for (const block &blk : blocks) put_block(b, blk);
    return flushed(b, out);
}

// ---------------------------------------------------------------------
// Method 4 writer.

void put_m4(bitw_state &b, const std::vector<item> &items) {
    for (const item &it : items) {
        if (it.symbol < LITERAL_LIMIT) {
            bitw_put(b, 0, 1);
            bitw_put(b, static_cast<uint32_t>(it.symbol), 8);
            continue;
        }
        uint32_t c = static_cast<uint32_t>(it.symbol - MATCH_SYMBOL_BIAS) - 2;  // 1 to 254
        unsigned k = 1;
        while (k < 7 && c > (2u << k) - 2) k++;
        for (unsigned i = 0; i < k; i++) bitw_put(b, 1, 1);
        if (k < 7) bitw_put(b, 0, 1);
        bitw_put(b, c - ((1u << k) - 1), k);
        uint32_t d = it.distance;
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

// Runs a hand-built item list through both decoders and checks the bytes.
void expect_both(const std::vector<item> &items, const std::string &sequence) {
    bytes expected = expand(items);
    int32_t size = static_cast<int32_t>(expected.size());
    run_result r1 = run(pack_blocks({block{items}}), size, false);
    EXPECT_EQ(r1.status, ARJ_OK);
    EXPECT_TRUE(r1.out == expected) << "method 1";
    EXPECT_EQ(writes(r1.sequence), sequence) << "method 1";
    run_result r4 = run(pack_m4(items), size, true);
    EXPECT_EQ(r4.status, ARJ_OK);
    EXPECT_TRUE(r4.out == expected) << "method 4";
    EXPECT_EQ(writes(r4.sequence), sequence) << "method 4";
}

}  // namespace

TEST(decode_test, table_builder) {
    // Lengths 2, 1, 3, 3: codes 10, 0, 110, 111 laid out over 8 index bits.
    std::vector<uint16_t> table(256, 0xBEEF);
    const uint8_t small[4] = {2, 1, 3, 3};
    ASSERT_EQ(build_code_table(4, small, 8, table.data()), ARJ_OK);
    for (size_t i = 0; i < 256; i++) {
        uint16_t expected = i < 128 ? 1 : i < 192 ? 0 : i < 224 ? 2 : 3;
        ASSERT_EQ(table[i], expected) << "entry " << i;
    }
    // An empty set is accepted and changes nothing; the refusals leave the
    // table alone as well.
    struct row {
        const char *what;
        lengths_t lengths;
        int expected;
    } rows[] = {
        {"empty", {0, 0, 0, 0}, ARJ_OK},
        {"incomplete", {1, 1, 2}, ARJ_ERR_TABLE},
        {"over-full by 65536", {1, 1, 1, 1}, ARJ_ERR_TABLE},
        {"length 17", {1, 2, 17, 0}, ARJ_ERR_TABLE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint16_t> t(256, 0xBEEF);
        EXPECT_EQ(build_code_table(static_cast<int16_t>(r.lengths.size()), r.lengths.data(), 8, t.data()), r.expected);
        EXPECT_EQ(t, std::vector<uint16_t>(256, 0xBEEF));
    }
}

TEST(decode_test, single_value_forms) {
    const bytes three_a = {0x00, 0x03, 0x00, 0x00, 0x04, 0x10, 0x00};
    run_result r = run(three_a, 3, false);
    EXPECT_EQ(r.status, ARJ_OK);
    EXPECT_EQ(r.out, bytes(3, 0x41));
    EXPECT_EQ(r.sequence, "w3");
    // The same through the symbol interface: no bits per symbol.
    FILE *f = hookrec_stream(three_a);
    ASSERT_NE(f, nullptr);
    arcfile = f;
    compsize = static_cast<int32_t>(three_a.size());
    decode_init();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(decode_symbol(), 0x41);
        EXPECT_EQ(decode_status, 0);
    }
    EXPECT_EQ(block_symbols_left, 0);
    EXPECT_EQ(decode_distance(), 0);  // the single value 0
    std::fclose(f);
    arcfile = nullptr;

    // Block count 0 is 65536 symbols; the next header is all zero bits:
    // single values 0, so the last four bytes are 0x00.  Its 54 bits are
    // part of the member (the bit input gives only a few zero bytes of its
    // own past the data).
    bytes count0 = three_a;
    count0[1] = 0x00;
    count0.insert(count0.end(), 7, 0x00);
    r = run(count0, 65540, false);
    EXPECT_EQ(r.status, ARJ_OK);
    bytes expected(65536, 0x41);
    expected.insert(expected.end(), 4, 0x00);
    EXPECT_TRUE(r.out == expected);
    EXPECT_EQ(r.sequence, "w26624 w26624 w12292");
}

TEST(decode_test, method_4_examples) {
    const bytes five_a = {0x20, 0xD0, 0x00};  // literal 0x41, match of 4 at distance value 0
    for (int32_t orig : {5, 3}) {
        SCOPED_TRACE(orig);
        run_result r = run(five_a, orig, true);
        EXPECT_EQ(r.status, ARJ_OK);
        EXPECT_EQ(r.out, bytes(5, 0x41));  // a match is copied whole
    }
    // Zero bits decode as literals 0x00.  They are the member's own: past
    // its data the bit input supplies zero bits only as far as the decoder's
    // look-ahead reaches (method_4_zero_bits_past_the_data).
    run_result r = run({0x20, 0x80, 0x00, 0x00, 0x00}, 4, true);
    EXPECT_EQ(r.out, (bytes{0x41, 0, 0, 0}));
}

TEST(decode_test, zero_bits_past_the_data) {
    // Past the member's data the bit input supplies zero bytes only as far
    // as a sound stream's look-ahead needs them: 2 for methods 1 to 3, 3 for
    // method 4.  A stream that uses more is damaged and ends with a status
    // at its next sink write or its end, its current window not passed on;
    // a tiny member that claims 2^31 - 1 bytes is done at its first window.
    const bytes three_a = {0x00, 0x03, 0x00, 0x00, 0x04, 0x10, 0x00};  // a 54-bit header, symbols of 0 bits
    const bytes five_a = {0x20, 0xD0, 0x00};  // 22 bits; the last field refills the register at bit 13
    bytes count0 = three_a;
    count0[1] = 0x00;  // 65536 symbols, then a header from zero bits
    struct {
        const char *what;
        bytes packed;
        int32_t orig;
        bool fast;
        int status;
        const char *sequence;  // the sink calls
        int zero_bytes;        // taken past the data; -1: not checked
    } cases[] = {
        {"method 1, header ends in the last byte", three_a, 3, false, ARJ_OK, "w3", 2},
        {"method 1, the last byte cut", bytes(three_a.begin(), three_a.end() - 1), 3, false, ARJ_ERR_DATA_END, "", 3},
        {"method 4, last field at the data's end", five_a, 5, true, ARJ_OK, "w5", 3},
        {"method 4, the last byte cut", bytes(five_a.begin(), five_a.end() - 1), 5, true, ARJ_ERR_DATA_END, "", 4},
        {"method 1, runs on into a header of zero bits", count0, INT32_MAX, false, ARJ_ERR_DATA_END,
         "w26624 w26624", -1},
        {"method 4, runs on into literals of zero bits", {0x20, 0x80}, INT32_MAX, true, ARJ_ERR_DATA_END, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run(c.packed, c.orig, c.fast);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.sequence, c.sequence);
        if (c.zero_bytes >= 0) {
            EXPECT_EQ(input_zero_bytes, c.zero_bytes);
        }
    }
}

TEST(decode_test, method_4_codes) {
    // Every length value and the distance values at each class edge, read
    // back through the register at every bit alignment: p single 0 bits
    // (literal markers) shift what follows.
    std::vector<uint32_t> distances = {0, 1, 511, 512, 1000, 1535, 1536, 3583, 3584, 7679, 7680, 15871};
    for (int p = 0; p < 17; p++) {
        SCOPED_TRACE(p);
        bytes out;
        bitw_state b;
        bitw_init(b, &out);
        bitw_put(b, 0, static_cast<unsigned>(p));
        for (uint32_t c = 1; c <= 254; c++) {
            std::vector<item> one = {match(c + 2, distances[c % distances.size()])};
            put_m4(b, one);
        }
        bitw_flush(b);
        hookrec_reset();
        FILE *f = hookrec_stream(out);
        ASSERT_NE(f, nullptr);
        arcfile = f;
        compsize = static_cast<int32_t>(out.size());
        init_getbits();
        f_bitbuf = 0;
        f_bitcount = 0;
        for (int k = 0; k < p; k++) ASSERT_EQ(f_read_length(), 0);
        for (uint32_t c = 1; c <= 254; c++) {
            ASSERT_EQ(f_read_length(), c);
            ASSERT_EQ(f_read_distance(), distances[c % distances.size()]) << "length " << c;
        }
        EXPECT_EQ(compsize, 0);
        std::fclose(f);
        arcfile = nullptr;
    }
}

TEST(decode_test, empty_and_negative_sizes) {
    bytes m1 = pack_blocks({block{random_literals(10, 1)}});
    bytes m4 = pack_m4(random_literals(10, 1));
    for (int32_t orig : {0, INT32_MIN}) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(testing::Message() << "origsize " << orig << (fast ? " method 4" : " method 1"));
            run_result r = run(fast ? m4 : m1, orig, fast);
            EXPECT_EQ(r.status, ARJ_OK);
            EXPECT_EQ(r.sequence, "");
            EXPECT_EQ(r.taken, 2u);  // only the bit input's initial fill
        }
    }
}

TEST(decode_test, codes_through_the_tree) {
    // Complete codes with lengths 1 to 16 (two of 16): literal/length codes
    // of 13 to 16 bits and small codes of 9 to 16 bits need the tree.
    const lengths_t deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    block blk;
    blk.cl.assign(LENGTH_CODE_SYMBOLS, 0);
    blk.cl[0] = 1;  // one zero length
    for (int s = 3; s < LENGTH_CODE_SYMBOLS; s++) blk.cl[static_cast<size_t>(s)] = deep[static_cast<size_t>(s - 2)];
    blk.lit.assign(LITERAL_SYMBOLS, 0);
    const int symbols[17] = {'e', 300, 't', 256, 'a', 'o', 257, 'i', 258, 'n', 'X', 260, 'Y', 509, 'Z', 'Q', 270};
    for (int k = 0; k < 17; k++) blk.lit[static_cast<size_t>(symbols[k])] = deep[static_cast<size_t>(k)];
    blk.dist = deep;
    // Every literal/length symbol, every distance class 0-15, in a mix.
    std::mt19937 rng(7);
    const int literals[] = {'e', 't', 'a', 'o', 'i', 'n', 'X', 'Y', 'Z', 'Q'};
    const int matches[] = {300, 256, 257, 258, 260, 509, 270};
    for (int i = 0; i < 17000; i++) blk.items.push_back(lit(literals[rng() % 10]));
    for (int round = 0; round < 3; round++) {
        for (int k = 0; k <= 15; k++) {
            uint32_t distance = k == 0 ? 0 : (1u << (k - 1)) + static_cast<uint32_t>(rng() % (1u << (k - 1)));
            if (distance > 16999) distance = 16999;
            blk.items.push_back({matches[rng() % 7], distance});
            blk.items.push_back(lit(literals[rng() % 10]));
        }
    }
    bytes expected = expand(blk.items);
    run_result r = run(pack_blocks({blk}), static_cast<int32_t>(expected.size()), false);
    EXPECT_EQ(r.status, ARJ_OK);
    EXPECT_TRUE(r.out == expected);
}

TEST(decode_test, distances_and_overlaps) {
    std::vector<item> items = {lit('a'), lit('b'), lit('c'),
                               match(5, 1),    // distance symbol 1: two bytes back, overlapping
                               match(7, 0),    // repeats the last byte
                               match(3, 7),    // class 3
                               match(200, 2),  // long overlap
                               match(256, 100), match(256, 300)};
    expect_both(items, std::string("w").append(std::to_string(expand(items).size())));
    // A match reaching before the first byte copies the zeroed window.
    expect_both({lit('x'), match(4, 9)}, "w5");
}

TEST(decode_test, fast_copy_boundary_and_window_end) {
    // The same match at write positions 26366 (fast copy) and 26367
    // (wrapping copy), with and without overlap; a match across the end of
    // the window; a match whose source wraps past the window's end.
    struct row {
        const char *what;
        size_t literals;
        std::vector<item> tail;
        const char *sequence;
    } rows[] = {
        {"fast copy at 26366", 26366, {match(100, 500), match(50, 3)}, "w26516"},
        {"wrapping copy at 26367", 26367, {match(100, 500), match(50, 3)}, "w26517"},
        {"overlapping fast copy at 26366", 26366, {match(200, 3)}, "w26566"},
        {"overlapping wrapping copy at 26367", 26367, {match(200, 3)}, "w26567"},
        {"across the window end", 26600, {match(40, 1000)}, "w26624 w16"},
        {"across the window end, overlapping", 26620, {match(10, 1)}, "w26624 w6"},
        {"source wraps", 26624, {lit('q'), lit('r'), match(20, 5), match(30, 1)}, "w26624 w52"},
        // Past two windows the loops move their history back.
        {"across the second window's end", 53240, {match(40, 1000)}, "w26624 w26624 w32"},
        {"from the window before, after two", 53248, {lit('q'), match(256, 15000), match(100, 15871)},
         "w26624 w26624 w357"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<item> items = random_literals(r.literals, 3);
        items.insert(items.end(), r.tail.begin(), r.tail.end());
        expect_both(items, r.sequence);
    }
}

TEST(decode_test, window_sized_members) {
    for (size_t size : {size_t{26624}, size_t{26625}}) {
        SCOPED_TRACE(size);
        std::vector<item> items = random_literals(1000, 5);
        while (expand(items).size() < size) {
            size_t left = size - expand(items).size();
            items.push_back(left >= 256 ? match(256, 777) : left >= 3 ? match(static_cast<uint32_t>(left), 10)
                                                                      : lit('z'));
        }
        expect_both(items, size == 26624 ? "w26624" : "w26624 w1");
    }
}

TEST(decode_test, distances_beyond_the_window_wrap) {
    // Class 15 and 16 distance values of 26624 and more stay inside the
    // window: value v copies from (v + 1) mod 26624 bytes back.
    std::vector<item> base = random_literals(20000, 9);
    struct row {
        uint32_t damaged;
        uint32_t same_as;
    } rows[] = {{26624, 0}, {26629, 5}, {32767, 6143}, {53247, 26623}, {65535, 12287}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.damaged);
        std::vector<item> a = base, b = base;
        a.push_back(match(20, r.damaged));
        b.push_back(match(20, r.same_as));
        run_result ra = run(pack_blocks({block{a}}), 20020, false);
        EXPECT_EQ(ra.status, ARJ_OK);
        EXPECT_TRUE(ra.out == expand(b));
    }
}

TEST(decode_test, refused_tables) {
    using writer = std::function<void(bitw_state &)>;
    const lengths_t cl = full_cl(), lit_len = full_lit(), dist = full_dist();
    auto head = [](bitw_state &b) { bitw_put(b, 1000, BLOCK_COUNT_BITS); };
    auto good_cl = [cl](bitw_state &b) { put_small(b, cl, LENGTH_RUN_POSITION); };
    auto good_lit = [cl, lit_len](bitw_state &b) { put_literal_lengths(b, lit_len, cl); };
    lengths_t overfull_lit(LITERAL_SYMBOLS, 0);
    for (size_t s = 0; s < 256; s++) overfull_lit[s] = 7;  // 256 x 2^-7: twice a complete code
    struct row {
        const char *what;
        writer bits;
        int expected;
    } rows[] = {
        {"code-length count above 19", [&](bitw_state &b) { head(b); bitw_put(b, 20, 5); }, ARJ_ERR_TABLE},
        {"code-length length 17", [&](bitw_state &b) { head(b); put_small(b, {17, 1}, 3); }, ARJ_ERR_TABLE},
        {"code-length length 20", [&](bitw_state &b) { head(b); put_small(b, {1, 20}, 3); }, ARJ_ERR_TABLE},
        {"code-length single value 19", [&](bitw_state &b) { head(b); put_single(b, 19, 5); }, ARJ_ERR_TABLE},
        {"code-length set incomplete", [&](bitw_state &b) { head(b); put_small(b, {1, 2}, 3); }, ARJ_ERR_TABLE},
        {"code-length set over-full by 65536",
         [&](bitw_state &b) { head(b); put_small(b, {1, 1, 1, 1}, 3); }, ARJ_ERR_TABLE},
        {"code-length set empty, lengths to read",
         [&](bitw_state &b) { head(b); put_small(b, {0, 0, 0, 0}, 3); bitw_put(b, 5, 9); }, ARJ_ERR_TABLE},
        {"literal count 511", [&](bitw_state &b) { head(b); good_cl(b); bitw_put(b, 511, 9); }, ARJ_ERR_TABLE},
        {"literal single value 510",
         [&](bitw_state &b) { head(b); good_cl(b); put_single(b, 510, 9); }, ARJ_ERR_TABLE},
        {"literal zero run past 510",
         [&](bitw_state &b) {
             head(b); good_cl(b); bitw_put(b, 510, 9);
             put_code(b, cl, 2); bitw_put(b, 480, 9);  // 500 zeros
             put_code(b, cl, 2); bitw_put(b, 0, 9);    // 20 more
         }, ARJ_ERR_TABLE},
        {"literal set over-full by 65536",
         [&](bitw_state &b) { head(b); good_cl(b); put_literal_lengths(b, overfull_lit, cl); }, ARJ_ERR_TABLE},
        {"literal set empty",
         [&](bitw_state &b) { head(b); good_cl(b); put_literal_lengths(b, lengths_t(8, 0), cl); put_single(b, 0, 5); },
         ARJ_ERR_TABLE},
        {"distance lengths 1, 1, 2",
         [&](bitw_state &b) { head(b); good_cl(b); good_lit(b); put_small(b, {1, 1, 2}, -1); }, ARJ_ERR_TABLE},
        {"distance count 18", [&](bitw_state &b) { head(b); good_cl(b); good_lit(b); bitw_put(b, 18, 5); }, ARJ_ERR_TABLE},
        {"distance single value 17",
         [&](bitw_state &b) { head(b); good_cl(b); good_lit(b); put_single(b, 17, 5); }, ARJ_ERR_TABLE},
        {"distance length 17",
         [&](bitw_state &b) { head(b); good_cl(b); good_lit(b); put_small(b, {1, 17}, -1); }, ARJ_ERR_TABLE},
        {"distance set over-full by 65536",
         [&](bitw_state &b) { head(b); good_cl(b); good_lit(b); put_small(b, {1, 1, 1, 1}, -1); }, ARJ_ERR_TABLE},
        {"distance set empty, a match",
         [&](bitw_state &b) {
             head(b); good_cl(b); good_lit(b); put_small(b, {0, 0, 0}, -1);
             put_items(b, {lit('a'), match(3, 0)}, lit_len, dist);
         }, ARJ_ERR_TABLE},
        {"distance set empty, no match",
         [&](bitw_state &b) {
             bitw_put(b, 2, BLOCK_COUNT_BITS); good_cl(b); good_lit(b); put_small(b, {0, 0, 0}, -1);
             put_items(b, {lit('a'), lit('b')}, lit_len, dist);
         }, ARJ_OK},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes out;
        bitw_state b;
        bitw_init(b, &out);
        r.bits(b);
        run_result res = run(flushed(b, out), 2, false);
        EXPECT_EQ(res.status, r.expected);
        if (r.expected != ARJ_OK) {
            EXPECT_EQ(res.sequence, "");  // the partial window is not delivered
        }
    }
}

TEST(decode_test, a_later_empty_code_does_not_reuse_the_old_one) {
    // The first block's distance code would still decode the match, but the
    // second block's empty distance code is in force: refused.  The full
    // window before the failure has been delivered.
    block first{random_literals(26700, 11)};
    first.items.push_back(match(10, 50));
    bytes out;
    bitw_state b;
    bitw_init(b, &out);
    put_block(b, first);
    bitw_put(b, 2, BLOCK_COUNT_BITS);
    put_small(b, full_cl(), LENGTH_RUN_POSITION);
    put_literal_lengths(b, full_lit(), full_cl());
    put_small(b, {0, 0, 0, 0}, NO_RUN_POSITION);
    put_items(b, {lit('a'), match(5, 3)}, full_lit(), full_dist());
    run_result r = run(flushed(b, out), 30000, false);
    EXPECT_EQ(r.status, ARJ_ERR_TABLE);
    EXPECT_EQ(writes(r.sequence), "w26624");
    bytes expected = expand(first.items);
    expected.resize(26624);
    EXPECT_TRUE(r.out == expected);
}

TEST(decode_test, damaged_streams_end_with_a_status) {
    // Random bytes and mutated valid streams: every read stays inside the
    // arrays (checked by the sanitizer build), each run ends, and the loop
    // agrees with the reference on what it made of the damage.
    std::mt19937 rng(12345);
    bytes text;
    for (int i = 0; i < 6000; i++) text.push_back(static_cast<uint8_t>("the quick brown fox "[rng() % 20]));
    bytes m1 = m1enc_compress(text.data(), text.size(), nullptr);
    bytes m4 = m4enc_compress(text.data(), text.size());
    for (int trial = 0; trial < 300; trial++) {
        bool fast = trial % 2 == 1;
        bytes data = fast ? m4 : m1;
        if (trial % 3 == 0) {
            data.assign(200 + rng() % 400, 0);
            for (uint8_t &c : data) c = static_cast<uint8_t>(rng());
        } else {
            for (int k = 0; k < 3; k++) data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // Each ends with the very status and bytes of the step functions,
        // which read one field at a time through fillbuf.
        run_result r;
        EXPECT_EQ(compare_with_steps(data, 6000, fast, INPUT_HOOK_PERIOD, -1, &r), "") << "trial " << trial;
        EXPECT_TRUE(r.status == ARJ_OK || r.status == ARJ_ERR_DATA_END || (!fast && r.status == ARJ_ERR_TABLE))
            << "trial " << trial;
    }
}

namespace {

bytes sample(const std::string &kind, size_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n) * 31u + static_cast<uint32_t>(kind.size()));
    bytes b(n);
    if (kind == "random") {
        for (uint8_t &c : b) c = static_cast<uint8_t>(rng());
    } else if (kind == "text") {
        static const char *words[] = {"pixel ", "palette ", "block ", "dither ", "the ", "of ", "row\r\n", "image "};
        std::string s;
        while (s.size() < n) s += words[rng() % 8];
        b.assign(s.begin(), s.begin() + static_cast<long>(n));
    } else {  // runs and a picture-like ramp: long overlapping matches
        for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i / 300) % 7 == 0 ? 0 : (i / 3000) + (i % 64 < 32));
    }
    return b;
}

}  // namespace

TEST(decode_test, round_trips_through_the_encoders) {
    const size_t sizes[] = {1, 2047, 2048, 2049, 26623, 26624, 26625, 70001};
    for (const char *kind : {"random", "text", "runs"}) {
        for (size_t size : sizes) {
            bytes data = sample(kind, size);
            for (int method = 0; method <= 4; method++) {
                SCOPED_TRACE(testing::Message() << kind << ", " << size << " bytes, method " << method);
                hookrec_reset();
                FILE *f = hookrec_stream(arjw_archive(data, method));
                ASSERT_NE(f, nullptr);
                int status = arj_unpack_first(f);
                std::fclose(f);
                EXPECT_EQ(status, ARJ_OK);
                EXPECT_TRUE(hookrec_output() == data);
            }
        }
    }
}

TEST(decode_test, round_trips_with_small_blocks_and_far_distances) {
    bytes data = sample("text", 60000);
    bytes tail = sample("random", 30000);
    data.insert(data.end(), tail.begin(), tail.end());
    data.insert(data.end(), data.begin(), data.begin() + 5000);  // repeats from far back
    for (uint32_t block_symbols : {7u, 100u, 65535u}) {
        SCOPED_TRACE(block_symbols);
        m1enc_options opt;
        opt.max_block_symbols = block_symbols;
        opt.max_distance = 26623;
        bytes packed = m1enc_compress(data.data(), data.size(), &opt);
        run_result r = run(packed, static_cast<int32_t>(data.size()), false, 0);
        EXPECT_EQ(r.status, ARJ_OK);
        EXPECT_TRUE(r.out == data);
        // Progress: the first call at the 2050th byte taken, then every 2048.
        size_t calls = r.taken >= 2050 ? 1 + (r.taken - 2050) / 2048 : 0;
        size_t seen = static_cast<size_t>(std::count(r.sequence.begin(), r.sequence.end(), 'p'));
        EXPECT_EQ(seen, calls);
    }
    bytes packed4 = m4enc_compress(data.data(), data.size());
    run_result r4 = run(packed4, static_cast<int32_t>(data.size()), true, 0);
    EXPECT_EQ(r4.status, ARJ_OK);
    EXPECT_TRUE(r4.out == data);
    EXPECT_EQ(r4.taken, packed4.size());
}

TEST(decode_test, loops_match_the_step_functions) {
    // The decoders' loops (their own bit reader, packed tables, block
    // copies) against the step functions on the same members, whole and
    // damaged: status, bytes, sink and progress calls in order, bytes taken
    // and the bit input's state left behind.
    std::mt19937 rng(77);
    bytes text = sample("text", 90000);
    bytes runs = sample("runs", 60000);
    bytes noise = sample("random", 30000);
    bytes mixed = text;
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), runs.begin(), runs.end());
    mixed.insert(mixed.end(), text.begin(), text.begin() + 20000);  // far repeats
    m1enc_options small_blocks;
    small_blocks.max_block_symbols = 100;
    small_blocks.max_distance = 26623;
    struct member {
        const char *what;
        bytes packed;
        int32_t orig;
        bool fast;
    };
    std::vector<member> members;
    for (const bytes *data : {&text, &runs, &noise, &mixed}) {
        int32_t n = static_cast<int32_t>(data->size());
        members.push_back({"method 1", m1enc_compress(data->data(), data->size(), nullptr), n, false});
        members.push_back({"method 4", m4enc_compress(data->data(), data->size()), n, true});
    }
    members.push_back({"small blocks, far distances", m1enc_compress(mixed.data(), mixed.size(), &small_blocks),
                       static_cast<int32_t>(mixed.size()), false});
    // Any bit string is a method-4 stream: random bytes give every prefix
    // and field width at every register count; the shorter ones run out
    // of data and go on with zero bits.
    for (size_t size : {size_t{1}, size_t{7}, size_t{5000}, size_t{40000}}) {
        bytes random_bits(size);
        for (uint8_t &b : random_bits) b = static_cast<uint8_t>(rng());
        members.push_back({"random bits", random_bits, 70000, true});
    }
    for (size_t i = 0, n = members.size(); i < n; i++) {
        for (int k = 0; k < 4; k++) {
            member damaged = members[i];
            damaged.what = "damaged";
            for (int flips = 0; flips < 3; flips++) {
                damaged.packed[rng() % damaged.packed.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            if (k == 3) damaged.packed.resize(damaged.packed.size() / 2);  // zero bits after the data
            members.push_back(damaged);
        }
    }
    for (const member &m : members) {
        for (uint16_t countdown : {uint16_t{0}, uint16_t{1}, INPUT_HOOK_PERIOD}) {
            SCOPED_TRACE(testing::Message() << m.what << (m.fast ? ", method 4" : ", method 1")
                                            << ", countdown " << countdown);
            EXPECT_EQ(compare_with_steps(m.packed, m.orig, m.fast, countdown), "");
        }
    }
}

TEST(decode_test, both_builds_of_the_loops_agree) {
    // The loops run as BMI2 code where the processor has it; the plain code
    // must give the same bytes, calls and state (on a processor without
    // BMI2 both runs are the plain code).  The bit input's state left
    // behind is held too: it fixes the bytes taken from the archive and
    // when the next progress call comes.
    bytes text = sample("text", 70000);
    bytes noise = sample("random", 30000);
    text.insert(text.end(), noise.begin(), noise.end());
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "method 4" : "method 1");
        bytes packed = fast ? m4enc_compress(text.data(), text.size()) : m1enc_compress(text.data(), text.size(), nullptr);
        bytes damaged = packed;
        damaged[damaged.size() / 3] ^= 0x10;
        for (const bytes *member : {&packed, &damaged}) {
            decode_code = DECODE_CODE_PLAIN;
            run_result plain = run(*member, static_cast<int32_t>(text.size()), fast, 0);
            uint16_t plain_state[] = {bitbuf, subbitbuf, static_cast<uint16_t>(bitcount), input_countdown, f_bitbuf,
                                      static_cast<uint16_t>(f_bitcount)};
            decode_code = DECODE_CODE_AUTO;
            run_result chosen = run(*member, static_cast<int32_t>(text.size()), fast, 0);
            uint16_t chosen_state[] = {bitbuf, subbitbuf, static_cast<uint16_t>(bitcount), input_countdown, f_bitbuf,
                                       static_cast<uint16_t>(f_bitcount)};
            EXPECT_EQ(plain.status, chosen.status);
            EXPECT_TRUE(plain.out == chosen.out);
            EXPECT_EQ(plain.sequence, chosen.sequence);
            EXPECT_EQ(plain.taken, chosen.taken);
            EXPECT_TRUE(std::equal(std::begin(plain_state), std::end(plain_state), std::begin(chosen_state)));
        }
    }
}

TEST(decode_test, method_4_loop_stops_anywhere) {
    // The loop's one-word register against the step functions, stopped
    // after every item of the first few hundred: the bytes taken and both
    // registers must agree at each stop, not only where a window is full.
    std::mt19937 rng(4);
    bytes random_bits(400);
    for (uint8_t &b : random_bits) b = static_cast<uint8_t>(rng());
    bytes text = sample("text", 3000);
    for (const bytes &packed : {random_bits, m4enc_compress(text.data(), text.size())}) {
        for (int32_t orig = 1; orig <= 1500; orig++) {
            SCOPED_TRACE(testing::Message() << packed.size() << " bytes packed, " << orig << " produced");
            ASSERT_EQ(compare_with_steps(packed, orig, true, INPUT_HOOK_PERIOD), "");
        }
    }
}

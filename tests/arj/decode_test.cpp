// The decoder of methods 1 to 3: the table builder, the single-value
// forms, codes through the tree, refused tables, and round trips through
// the project's encoder with small blocks and far distances.
#include "arj/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/bitin.h"
#include "arj/window.h"
#include "tests/arj/hookrec.h"
#include "tests/arj/lzitems.h"
#include "tests/arj/steprun.h"
#include "tools/bitwrite.h"
#include "tools/m1enc.h"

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
}

TEST(decode_test, the_loop_leaves_its_block_to_the_step_functions) {
    // The loop reads a block header with codes through the tree and stops
    // at origsize three symbols before the block's end; the step functions
    // then go on in that block from the state it left, with its codes: a
    // 16-bit literal, a match whose length and distance codes have 16 bits,
    // and a literal.
    const lengths_t deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    block blk;
    blk.cl.assign(LENGTH_CODE_SYMBOLS, 0);
    blk.cl[0] = 1;
    for (int s = 3; s < LENGTH_CODE_SYMBOLS; s++) blk.cl[static_cast<size_t>(s)] = deep[static_cast<size_t>(s - 2)];
    blk.lit.assign(LITERAL_SYMBOLS, 0);
    const int symbols[17] = {'e', 300, 't', 256, 'a', 'o', 257, 'i', 258, 'n', 'X', 260, 'Y', 509, 'Z', 'Q', 270};
    for (int k = 0; k < 17; k++) blk.lit[static_cast<size_t>(symbols[k])] = deep[static_cast<size_t>(k)];
    blk.dist = deep;
    std::mt19937 rng(3);
    const int literals[] = {'e', 't', 'a', 'o', 'i', 'n', 'X', 'Y', 'Z', 'Q'};
    for (int i = 0; i < 3000; i++) blk.items.push_back(lit(literals[rng() % 10]));
    blk.items.push_back(match(270 - MATCH_SYMBOL_BIAS, 20000 % 2999));
    const uint32_t far = (1u << 14) + 77;  // class 15: a 16-bit distance code
    std::vector<item> tail = {lit('Q'), match(300 - MATCH_SYMBOL_BIAS, far), lit('Z')};
    int32_t orig = static_cast<int32_t>(expand(blk.items).size());
    blk.items.insert(blk.items.end(), tail.begin(), tail.end());
    bytes packed = pack_blocks({blk});

    start_member(packed, orig, INPUT_HOOK_PERIOD);
    EXPECT_EQ(decode(), ARJ_OK);
    EXPECT_EQ(block_symbols_left, 3);
    EXPECT_EQ(decode_symbol(), 'Q');
    EXPECT_EQ(decode_symbol(), 300);
    EXPECT_EQ(decode_distance(), far);
    EXPECT_EQ(decode_symbol(), 'Z');
    EXPECT_EQ(decode_status, 0);
    EXPECT_EQ(block_symbols_left, 0);
    end_member(packed, ARJ_OK);
}

TEST(decode_test, the_fast_stretch_meets_every_edge) {
    // The loop runs stretches of turns only where the block holds three
    // symbols a turn, the window 258 bytes a turn (two literals and the
    // longest match) and the input block its loads; the items at the
    // edges go one at a time.  Members whose blocks and items put those
    // edges everywhere: blocks of 1 to 8 symbols, a block ending exactly
    // at a window's end, turns of the most bytes and turns of a few bytes
    // (many stretches, each shorter than the last) up to a window's end,
    // three literals a turn against the margin, members whose origsize
    // ends within a turn of items that follow (which the loop must leave
    // alone); each against the step functions and against its items.
    auto turn_of = [](int literals, uint32_t len) {
        std::vector<item> t;
        for (int i = 0; i < literals; i++) t.push_back(lit('a' + i));
        if (len != 0) t.push_back(match(len, static_cast<uint32_t>(literals) + 40u));
        return t;
    };
    struct row {
        const char *what;
        std::vector<uint32_t> block_symbols;  // symbols of each block, the last one repeated to the end
        int literals;                          // literals before each match
        uint32_t len;                          // match bytes (0: literals only)
        size_t turns;
        size_t cut;                            // bytes of the items past origsize
    } rows[] = {
        {"blocks of 1 to 8 symbols, longest matches", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 256, 400, 0},
        {"a block ends at a window's end", {104, 3}, 0, 256, 300, 0},
        {"two literals and the longest match a turn", {65535}, 2, 256, 400, 0},
        {"three literals a turn", {65535}, 3, 0, 20000, 0},
        {"turns of four bytes across windows' ends", {65535}, 1, 3, 40000, 0},
        {"blocks of 3k + 1 symbols, short matches", {301, 4}, 2, 17, 3000, 0},
        {"origsize within the last match", {65535}, 2, 256, 400, 100},
        {"origsize a turn before the items' end", {65535}, 2, 256, 400, 258 * 5 + 1},
        {"origsize among literals", {65535}, 3, 0, 20000, 4000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<item> all;
        for (size_t t = 0; t < r.turns; t++) {
            std::vector<item> turn = turn_of(r.literals, r.len);
            all.insert(all.end(), turn.begin(), turn.end());
        }
        std::vector<block> blocks;
        size_t at = 0;
        for (size_t b = 0; at < all.size(); b++) {
            size_t n = r.block_symbols[b < r.block_symbols.size() ? b : r.block_symbols.size() - 1];
            block blk;
            blk.items.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + n)));
            at += blk.items.size();
            blocks.push_back(blk);
        }
        bytes packed = pack_blocks(blocks);
        // The items' bytes up to origsize, and the rest of the match that
        // reaches it: a member ends after the item that completes it.
        bytes expected = expand(all);
        int32_t orig = static_cast<int32_t>(expected.size() - r.cut);
        for (uint16_t countdown : {uint16_t{1}, INPUT_HOOK_PERIOD}) {
            run_result got;
            EXPECT_EQ(compare_with_steps(packed, orig, false, countdown, -1, &got), "");
            EXPECT_EQ(got.status, ARJ_OK);
            ASSERT_GE(got.out.size(), static_cast<size_t>(orig));
            EXPECT_LT(got.out.size(), static_cast<size_t>(orig) + DECODE_MATCH_MAX);
            ASSERT_LE(got.out.size(), expected.size());
            EXPECT_TRUE(std::equal(got.out.begin(), got.out.end(), expected.begin()));
        }
    }
}

// The window both decoders write into and the run of their loops: zero
// bits past the data, empty members, overlapping and far matches at the
// window's edges, damaged streams, the loops against the step functions,
// both builds of the loops, and round trips through the encoders.
#include "arj/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "arj/arjunpack.h"
#include "arj/bitin.h"
#include "arj/decode.h"
#include "arj/decodefast.h"
#include "tests/arj/hookrec.h"
#include "tests/arj/lzitems.h"
#include "tests/arj/steprun.h"
#include "tools/arjwrite.h"
#include "tools/m1enc.h"
#include "tools/m4enc.h"

namespace {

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

TEST(window_test, zero_bits_past_the_data) {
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

TEST(window_test, empty_and_negative_sizes) {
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

TEST(window_test, distances_and_overlaps) {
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

TEST(window_test, near_matches_of_every_length_form) {
    // Each distance from 0 to 40 (1 to 41 bytes back: a repeated pattern
    // of each width, the 8-byte and the 16-byte steps and their edges),
    // with lengths from 3 to 18, around each step's multiples, and up to
    // the longest, a literal after each.
    const uint32_t lengths[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                20, 21, 23, 24, 25, 31, 32, 33, 40, 48, 49, 64, 100, 255, 256};
    for (uint32_t distance = 0; distance <= 40; distance++) {
        SCOPED_TRACE(testing::Message() << "distance " << distance);
        std::vector<item> items = random_literals(50, distance + 7);
        for (uint32_t len : lengths) {
            items.push_back(match(len, distance));
            items.push_back(lit(static_cast<int>('a' + len % 26)));
        }
        expect_both(items, std::string("w").append(std::to_string(expand(items).size())));
    }
}

TEST(window_test, fast_copy_boundary_and_window_end) {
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

TEST(window_test, window_sized_members) {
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

TEST(window_test, damaged_streams_end_with_a_status) {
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

TEST(window_test, round_trips_through_the_encoders) {
    const size_t sizes[] = {1, 2047, 2048, 2049, 26623, 26624, 26625, 70001};
    for (const char *kind : {"random", "text", "runs"}) {
        for (size_t size : sizes) {
            bytes data = sample(kind, size);
            for (int method = 0; method <= 4; method++) {
                SCOPED_TRACE(testing::Message() << kind << ", " << size << " bytes, method " << method);
                hookrec_reset();
                FILE *f = hookrec_stream(arjw_archive(data, method));
                ASSERT_NE(f, nullptr);
                int status = hookrec_unpack(f);
                std::fclose(f);
                EXPECT_EQ(status, ARJ_OK);
                EXPECT_TRUE(hookrec_output() == data);
            }
        }
    }
}

TEST(window_test, loops_match_the_step_functions) {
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

TEST(window_test, both_builds_of_the_loops_agree) {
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

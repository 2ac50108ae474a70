// The decoder of method 4: hand-built streams for its codes at every bit
// alignment, and its loop against the step functions stopped anywhere.
#include "arj/decodefast.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/bitin.h"
#include "arj/window.h"
#include "tests/arj/hookrec.h"
#include "tests/arj/lzitems.h"
#include "tests/arj/steprun.h"
#include "tools/bitwrite.h"
#include "tools/m4enc.h"

TEST(decodefast_test, method_4_examples) {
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

TEST(decodefast_test, method_4_codes) {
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

TEST(decodefast_test, method_4_loop_stops_anywhere) {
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

TEST(decodefast_test, method_4_turns_meet_the_window_edges) {
    // The loop reads a run of literals, then one item, at once, and where
    // the window before held mostly long runs, longer runs alone.  Runs of
    // a set of lengths before each form of item it takes apart (a match
    // from its table, far or from close behind, one of a long length
    // prefix, a literal), over three windows, shifted by 0 to 8 literals,
    // so that runs and items cross the window edges at many offsets;
    // origsize also cuts the member in the middle of a run.
    std::mt19937 rng(9);
    const item forms[] = {match(5, 700),   match(16, 40),     match(4, 2),   match(3, 0),
                          match(200, 3000), match(17, 15871), match(256, 20), lit(0x5A)};
    const std::vector<int> short_runs = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<int> long_runs = {6, 7, 12, 13, 5, 30, 18, 41};
    for (const std::vector<int> *runs : {&short_runs, &long_runs}) {
        for (int shift = 0; shift <= 8; shift++) {
            std::vector<item> items;
            for (int k = 0; k < shift; k++) items.push_back(lit(static_cast<int>(rng() & 0xFFu)));
            while (expand(items).size() < size_t{3 * DECODE_WINDOW_SIZE}) {
                for (int run : *runs) {
                    for (const item &form : forms) {
                        for (int k = 0; k < run; k++) items.push_back(lit(static_cast<int>(rng() & 0xFFu)));
                        items.push_back(form);
                    }
                }
            }
            bytes packed = pack_m4(items);
            int32_t size = static_cast<int32_t>(expand(items).size());
            for (int32_t orig : {size, DECODE_WINDOW_SIZE + 1 + shift, 2 * DECODE_WINDOW_SIZE - shift}) {
                SCOPED_TRACE(testing::Message() << (runs == &long_runs ? "long" : "short") << " runs, shift " << shift
                                                << ", " << orig << " produced");
                run_result r;
                ASSERT_EQ(compare_with_steps(packed, orig, true, INPUT_HOOK_PERIOD, -1, &r), "");
                if (orig == size) {
                    EXPECT_TRUE(r.out == expand(items));
                }
            }
        }
    }
}

TEST(decodefast_test, round_trip_with_far_distances) {
    bytes data = sample("text", 60000);
    bytes tail = sample("random", 30000);
    data.insert(data.end(), tail.begin(), tail.end());
    data.insert(data.end(), data.begin(), data.begin() + 5000);  // repeats from far back
    bytes packed4 = m4enc_compress(data.data(), data.size());
    run_result r4 = run(packed4, static_cast<int32_t>(data.size()), true, 0);
    EXPECT_EQ(r4.status, ARJ_OK);
    EXPECT_TRUE(r4.out == data);
    EXPECT_EQ(r4.taken, packed4.size());
}

// The bit input: fillbuf and getbits on their own, the progress calls,
// and the decoders' 64-bit reader against fillbuf.
#include "arj/bitin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/arj/hookrec.h"
#include "tests/arj/teststream.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

namespace {

// Starts the bit input on a member of compsize bytes held in a file.
struct bit_input {
    test_stream s;
    bit_input(const bytes &file, int32_t size, uint16_t countdown) : s(file) {
        hookrec_reset();
        arcfile = s.f;
        compsize = size;
        input_countdown = countdown;
        init_getbits();
    }
    ~bit_input() { arcfile = nullptr; }
};

}  // namespace

TEST(bitin_test, bit_input_examples) {
    {
        bit_input in({0xA5, 0x0F}, 2, INPUT_HOOK_PERIOD);
        EXPECT_EQ(getbits(4), 0xA);
        EXPECT_EQ(getbits(4), 0x5);
        uint16_t before_buf = bitbuf;
        int16_t before_count = bitcount;
        EXPECT_EQ(getbits(0), 0);
        EXPECT_EQ(bitbuf, before_buf);
        EXPECT_EQ(bitcount, before_count);
        EXPECT_EQ(compsize, 0);
        EXPECT_EQ(getbits(4), 0x0);
        EXPECT_EQ(getbits(4), 0xF);
        EXPECT_EQ(getbits(16), 0);  // zero bits after the member
    }
    {
        bit_input in({0xA5, 0x0F}, 2, INPUT_HOOK_PERIOD);
        EXPECT_EQ(getbits(16), 0xA50F);
    }
    {
        bit_input in({0x12, 0x34, 0x56, 0x78, 0x9A}, 5, INPUT_HOOK_PERIOD);
        fillbuf(20);
        EXPECT_EQ(bitbuf, 0x6789);
        fillbuf(17);
        EXPECT_EQ(bitbuf, 0x4000);  // 37 bits consumed: 0x9A's last 3 bits, 010
    }
    {
        bit_input in({0x77}, 0, INPUT_HOOK_PERIOD);
        EXPECT_EQ(bitbuf, 0);
        EXPECT_EQ(getbits(16), 0);
        EXPECT_EQ(std::ftell(in.s.f), 0);  // nothing read
    }
    {
        bit_input in({0xC3, 0x77}, 1, INPUT_HOOK_PERIOD);
        EXPECT_EQ(bitbuf, 0xC300);
        EXPECT_EQ(compsize, 0);
    }
    {
        bit_input in({0x12, 0x34}, 4, INPUT_HOOK_PERIOD);  // two bytes past the end of the file
        EXPECT_EQ(getbits(16), 0x1234);
        EXPECT_EQ(getbits(16), 0xFFFF);
        EXPECT_EQ(compsize, 0);
        EXPECT_EQ(getbits(16), 0);
    }
    EXPECT_EQ(hookrec_count(HOOK_INPUT4K), 0u);
}

TEST(bitin_test, fillbuf_advances_exactly_n_bits) {
    // Every step size from 0 to 20 against a reference bit string.
    bytes data(64);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    auto bit_at = [&](size_t pos) -> unsigned {
        return pos / 8 < data.size() ? (data[pos / 8] >> (7 - pos % 8)) & 1u : 0u;
    };
    for (int16_t n = 0; n <= 20; n++) {
        SCOPED_TRACE(n);
        bit_input in(data, static_cast<int32_t>(data.size()), INPUT_HOOK_PERIOD);
        size_t consumed = 0;
        for (int step = 0; step < 20; step++) {
            fillbuf(n);
            consumed += static_cast<size_t>(n);
            unsigned expect = 0;
            for (size_t b = 0; b < 16; b++) expect = (expect << 1) | bit_at(consumed + b);
            ASSERT_EQ(bitbuf, expect) << "after " << consumed << " bits";
        }
    }
}

TEST(bitin_test, progress_every_2048_bytes_taken) {
    struct row {
        const char *what;
        int32_t size;
        uint16_t countdown;  // before init_getbits
        size_t calls;
    } rows[] = {
        {"first member, 2049 bytes", 2049, 0, 0},
        {"first member, 2050 bytes", 2050, 0, 1},
        {"first member, 4098 bytes", 4098, 0, 2},
        {"later member, countdown 1: call in the initial fill", 2, 1, 1},
        {"later member, countdown 3", 2049, 3, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bit_input in(bytes(static_cast<size_t>(r.size), 0x5A), r.size, r.countdown);
        while (compsize > 0) fillbuf(8);
        for (int i = 0; i < 10; i++) fillbuf(16);  // zero bits are not counted
        EXPECT_EQ(hookrec_count(HOOK_INPUT4K), r.calls);
    }
}

TEST(bitin_test, bit_reader_matches_fillbuf) {
    // The decoders' bit reader against fillbuf on the same bytes and the
    // same steps of 0 to 20 bits: after every step the stored state, the
    // bytes taken and the progress calls agree.  Members that end early,
    // run past the end of the file, and start at every kind of countdown.
    struct row {
        const char *what;
        size_t file_size;
        int32_t size;
        uint16_t countdown;
    } rows[] = {
        {"first member", 6000, 6000, 0},
        {"later member, countdown 1", 6000, 6000, 1},
        {"later member, countdown 2048", 6000, 6000, 2048},
        {"zero bits after the member", 6000, 300, 700},
        {"compsize past the end of the file", 900, 1500, 5},
        {"empty member", 10, 0, 3},
    };
    struct snapshot {
        uint16_t buf;
        uint8_t sub;
        int16_t count;
        int32_t left;
        uint16_t countdown;
        size_t calls;
        bool operator==(const snapshot &) const = default;
    };
    auto snap = [] {
        return snapshot{bitbuf, subbitbuf, bitcount, compsize, input_countdown, hookrec_count(HOOK_INPUT4K)};
    };
    std::mt19937 rng(2024);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes data(r.file_size);
        for (uint8_t &c : data) c = static_cast<uint8_t>(rng());
        std::vector<int> steps(4000);
        for (int &n : steps) n = static_cast<int>(rng() % 21);
        std::vector<snapshot> reference;
        {
            bit_input in(data, r.size, r.countdown);
            reference.push_back(snap());
            for (int n : steps) {
                fillbuf(static_cast<int16_t>(n));
                reference.push_back(snap());
            }
        }
        bit_input in(data, r.size, r.countdown);
        arj_bit_reader reader;
        arj_bits_load(reader);
        arj_bits_store(reader);
        ASSERT_EQ(snap(), reference[0]);
        for (size_t i = 0; i < steps.size(); i++) {
            arj_bits_skip(reader, steps[i]);
            arj_bits_store(reader);
            ASSERT_EQ(snap(), reference[i + 1]) << "step " << i;
            if (i % 7 == 0) arj_bits_load(reader);  // a reload gives the same reader
        }
    }
}

TEST(bitin_test, bit_reader_across_input_blocks) {
    // Members of several input blocks: the reader refills the block while
    // it holds bytes fillbuf has not taken yet.  Long runs of steps between
    // stores (as between two sink writes), then the state, the bytes taken
    // and the progress calls agree with fillbuf's, and at the end (after
    // arj_input_done, as when a decoder ends) the file position too.  The
    // file may end inside the member (0xFF bytes); zero bits follow it.
    struct row {
        const char *what;
        size_t file_size;
        int32_t size;
    } rows[] = {
        {"three blocks and a bit", 3 * INPUT_BLOCK_SIZE + 77, 3 * INPUT_BLOCK_SIZE + 77},
        {"file ends in the second block", INPUT_BLOCK_SIZE + 5000, 2 * INPUT_BLOCK_SIZE + 300},
        {"member ends a block exactly", 2 * INPUT_BLOCK_SIZE + 40, 2 * INPUT_BLOCK_SIZE},
    };
    std::mt19937 rng(99);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes data(r.file_size);
        for (uint8_t &c : data) c = static_cast<uint8_t>(rng());
        std::vector<int> steps(static_cast<size_t>(r.size) * 8 / 10 + 100);
        for (int &n : steps) n = static_cast<int>(rng() % 21);
        struct state {
            uint16_t buf;
            uint8_t sub;
            int16_t count;
            int32_t left;
            uint16_t countdown;
            size_t calls;
            long file_pos;
            bool operator==(const state &) const = default;
        };
        auto now = [](FILE *f) {
            return state{bitbuf, subbitbuf, bitcount, compsize, input_countdown, hookrec_count(HOOK_INPUT4K), std::ftell(f)};
        };
        std::vector<state> want;
        {
            bit_input in(data, r.size, 0);
            for (size_t i = 0; i < steps.size(); i++) {
                fillbuf(static_cast<int16_t>(steps[i]));
                if (i + 1 == steps.size()) arj_input_done();
                if (i % 4999 == 0 || i + 1 == steps.size()) want.push_back(now(in.s.f));
            }
        }
        // Read one byte at a time, the file would stand after the last byte
        // taken, or at its end.
        size_t taken = static_cast<size_t>(r.size - want.back().left);
        EXPECT_EQ(want.back().file_pos, static_cast<long>(std::min(taken, r.file_size)));
        bit_input in(data, r.size, 0);
        arj_bit_reader reader;
        arj_bits_load(reader);
        size_t k = 0;
        for (size_t i = 0; i < steps.size(); i++) {
            arj_bits_skip(reader, steps[i]);
            if (i % 4999 == 0 || i + 1 == steps.size()) {
                arj_bits_store(reader);
                if (i + 1 == steps.size()) arj_input_done();
                state got = now(in.s.f);
                if (i + 1 != steps.size()) got.file_pos = want[k].file_pos;  // read ahead until the end
                ASSERT_EQ(got, want[k]) << "step " << i;
                k++;
                arj_bits_load(reader);
            }
        }
    }
}

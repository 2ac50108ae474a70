// Header search, header reader, name fix-ups, CRC-32 and bit input.
#include "arj/arjread.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/arj/hookrec.h"
#include "tests/support/faultstream.h"
#include "tools/arjwrite.h"

namespace {

using bytes = std::vector<uint8_t>;

// The work arrays and CRC table for one test.
struct work_arrays {
    work_arrays() {
        EXPECT_EQ(arj_alloc_arrays(), 1);
        arj_make_crctable();
    }
    // Runs also when an ASSERT leaves the test early, so the shared arrays are given back before
    // the next test or row allocates its own.
    ~work_arrays() { arj_free_arrays(); }
};

// A stream that is closed (and removed) with the test.
struct test_stream {
    // Owned here and closed once by the destructor; a copy of the struct would close the same FILE
    // twice, so pass s.f along instead.
    FILE *f;
    explicit test_stream(const bytes &b) : f(hookrec_stream(b)) { EXPECT_NE(f, nullptr); }
    ~test_stream() { std::fclose(f); }
};

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

arjw_member member_named(const std::string &name) {
    arjw_member m;
    m.name = name;
    m.compsize = 1234;
    m.origsize = 5678;
    m.crc = 0x89ABCDEF;
    return m;
}

bytes valid_header(void) { return arjw_header(member_named("A.D8")); }

}  // namespace

TEST(arjread_test, name_copy) {
    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    arj_copy_name(dest, "ABCDEFGHIJ", 8);
    EXPECT_STREQ(dest, "ABCDEFG");
    arj_copy_name(dest, "AB", 8);
    EXPECT_STREQ(dest, "AB");
    std::memset(dest, 'x', sizeof dest);
    arj_copy_name(dest, "AB", 1);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(dest[1], 'x');
    arj_copy_name(dest, "AB", 0);
    EXPECT_EQ(dest[1], 'x');
}

TEST(arjread_test, readers_at_end_of_file) {
    test_stream s({0x11, 0x22, 0x33});
    uint8_t buf[8];
    EXPECT_EQ(arj_read_block(buf, 1, 2, s.f), 2);
    EXPECT_EQ(arj_read_block(buf, 1, 5, s.f), 1);  // stops at the end of the file
    EXPECT_EQ(buf[0], 0x33);
    std::rewind(s.f);
    EXPECT_EQ(arj_read_block(buf, 2, 2, s.f), 1);  // one whole item of two bytes
    std::rewind(s.f);
    EXPECT_EQ(arj_read_u16(s.f), 0x2211);
    EXPECT_EQ(arj_read_u16(s.f), 0xFF33);  // missing byte counts as 0xFF
    std::rewind(s.f);
    EXPECT_EQ(arj_read_u32(s.f), 0xFF332211u);
}

TEST(arjread_test, header_search) {
    arjw_member bad = member_named("BAD");
    bad.bad_header_crc = true;
    bytes to40 = arjw_header(bad);
    to40.resize(40, 0);
    bytes good = valid_header();
    bytes oversize = {0x60, 0xEA, 0x29, 0x0A};  // body size 2601: passed over
    oversize.resize(40, 0);
    struct row {
        const char *what;
        bytes file;
        // Where the stream stands before the search. Starting at 1 passes the first of two
        // headers, so the second is found, and its offset still counts from the start of the file.
        long start;
        int32_t expected;
    } rows[] = {
        {"valid at 0", valid_header(), 0, 0},
        {"bad CRC at 0, valid at 40", cat(to40, valid_header()), 0, 40},
        {"body size 2601 at 0, valid at 40", cat(oversize, valid_header()), 0, 40},
        {"0x60 before the magic", cat({0x60}, valid_header()), 0, 1},
        {"search starts at the stream position", cat(valid_header(), valid_header()), 1,
         static_cast<int32_t>(valid_header().size())},
        {"magic at 24999", cat(bytes(24999, 0), valid_header()), 0, 24999},
        {"magic at 25000", cat(bytes(25000, 0), valid_header()), 0, -ARJ_ERR_NO_HEADER},
        {"25000 bytes without header", bytes(25000, 0), 0, -ARJ_ERR_NO_HEADER},
        {"short file without header", bytes(24999, 0), 0, -ARJ_ERR_READ},
        {"end of file inside the body", bytes(good.begin(), good.begin() + 20), 0, -ARJ_ERR_READ},
        {"empty file", {}, 0, -ARJ_ERR_READ},
        {"body size 0 with stored CRC 0", {0x60, 0xEA, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        work_arrays arrays;
        test_stream s(r.file);
        std::fseek(s.f, r.start, SEEK_SET);
        EXPECT_EQ(arj_find_header(s.f), r.expected);
        // On failure the test leaves the stream position open.
        if (r.expected >= 0) {
            EXPECT_EQ(std::ftell(s.f), r.expected);
        }
    }
}

TEST(arjread_test, header_read_statuses) {
    bytes good = valid_header();
    size_t body_end = 4 + (good[2] | (good[3] << 8));  // offset of the body CRC
    arjw_member big = member_named("BIG");
    big.comment = std::string(ARJ_HDR_MAX - ARJ_HDR_FIXED - 4 - 1, 'c');  // body of exactly 2600
    bytes b2600 = arjw_header(big);
    arjw_member big1 = big;
    big1.comment += 'c';
    bytes b2601 = arjw_header(big1);
    arjw_member bad = member_named("A.D8");
    bad.bad_header_crc = true;
    arjw_member ext = member_named("A.D8");
    ext.ext_headers = {bytes{1, 2, 3}};
    bytes ext_bytes = arjw_header(ext);
    struct row {
        const char *what;
        bytes file;
        int first;
        int expected;
    } rows[] = {
        {"valid", good, 0, ARJ_OK},
        {"body of 2600 bytes", b2600, 0, ARJ_OK},
        {"body of 2601 bytes", b2601, 0, ARJ_ERR_BAD_HEADER},
        {"no magic, main header", cat({0x61}, good), 1, ARJ_ERR_NO_HEADER},
        {"no magic, member header", cat({0x61}, good), 0, ARJ_ERR_BAD_HEADER},
        {"end of file at the header", {}, 0, ARJ_ERR_BAD_HEADER},
        {"body size 0", arjw_end_header(), 0, ARJ_ERR_END_HEADER},
        {"end of file in the size field", bytes(good.begin(), good.begin() + 3), 0, ARJ_ERR_READ},
        {"end of file in the body", bytes(good.begin(), good.begin() + 10), 0, ARJ_ERR_READ},
        {"end of file in the body CRC", bytes(good.begin(), good.begin() + body_end + 2), 0,
         ARJ_ERR_HEADER_CRC},
        {"body CRC mismatch", arjw_header(bad), 0, ARJ_ERR_HEADER_CRC},
        {"end of file where the extended size is", bytes(good.begin(), good.begin() + body_end + 4), 0,
         ARJ_ERR_READ},
        {"extended size cut off", bytes(good.begin(), good.begin() + body_end + 5), 0, ARJ_ERR_READ},
        {"extended header cut off", bytes(ext_bytes.begin(), ext_bytes.end() - 4), 0, ARJ_ERR_READ},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        work_arrays arrays;
        test_stream s(r.file);
        EXPECT_EQ(arj_read_header(r.first, s.f), r.expected);
    }
}

TEST(arjread_test, header_fields_extra_and_extended_headers) {
    work_arrays arrays;
    arjw_member m = member_named("NAME.D8");
    m.archiver_version = 7;
    m.version_needed = 2;
    m.host_system = 0;
    m.flags = 0x04;
    m.method = 3;
    m.file_type = 1;
    m.compsize = 0x80000001u;
    // The four extra bytes sit between the fixed part and the name, so the name moves from offset
    // 30 to 34.
    m.extra = {'X', 'Y', 'Z', 'W'};  // first_hdr_size 34
    m.comment = "comment";
    m.ext_headers = {bytes{1, 2, 3, 4, 5}};
    bytes file = cat(arjw_header(m), {0xD0, 0xD1});
    test_stream s(file);
    ASSERT_EQ(arj_read_header(0, s.f), ARJ_OK);
    EXPECT_EQ(first_hdr_size, 34);
    EXPECT_EQ(archiver_version, 7);
    EXPECT_EQ(version_needed, 2);
    EXPECT_EQ(host_system, 0);
    EXPECT_EQ(hdr_flags, 0x04);
    EXPECT_EQ(pack_method, 3);
    EXPECT_EQ(file_type, 1);
    EXPECT_EQ(compsize, INT32_MIN + 1);
    EXPECT_EQ(origsize, 5678);
    EXPECT_EQ(member_crc, 0x89ABCDEFu);
    EXPECT_STREQ(filename, "NAME.D8");
    EXPECT_EQ(hdr_filename, header + 34);
    // The stream stands at the member's data.
    EXPECT_EQ(std::ftell(s.f), static_cast<long>(file.size() - 2));
}

TEST(arjread_test, name_fix_ups) {
    struct row {
        const char *what;
        std::string name;
        uint8_t host;
        uint8_t flags;
        // Clearing bit 7 has to come before the slash conversion: 0xAF becomes 0x2F, a slash, and
        // only then a backslash. The other way round the result would be A/B.
        std::string expected;
    } rows[] = {
        {"DOS keeps high characters", "A\xE9/B", 0, 0, "A\xE9/B"},
        {"other host clears bit 7", "A\xE9/B", 2, 0, "Ai/B"},
        {"clearing before conversion", "A\xAF" "B", 2, 0x10, "A\\B"},
        {"flag 0x10 converts slashes", "D/E/F", 0, 0x10, "D\\E\\F"},
        {"600 characters", std::string(600, 'n'), 0, 0, std::string(511, 'n')},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        work_arrays arrays;
        arjw_member m = member_named(r.name);
        m.host_system = r.host;
        m.flags = r.flags;
        test_stream s(arjw_header(m));
        ASSERT_EQ(arj_read_header(0, s.f), ARJ_OK);
        EXPECT_EQ(std::string(filename), r.expected);
    }
}

namespace {

// Starts the bit input on a member of compsize bytes held in a file.
struct bit_input {
    test_stream s;
    // The order counts: the call record is emptied first so that calls during the initial fill are
    // seen, and arcfile, compsize and input_countdown are set before init_getbits, which takes the
    // first bytes through them. The size may be smaller or larger than the file, to reach the zero
    // bits and the 0xFF bytes.
    bit_input(const bytes &file, int32_t size, uint16_t countdown) : s(file) {
        hookrec_reset();
        arcfile = s.f;
        compsize = size;
        input_countdown = countdown;
        init_getbits();
    }
    // The body runs before s is destroyed, so arcfile is already null when the file is closed.
    ~bit_input() { arcfile = nullptr; }
};

}  // namespace

TEST(arjread_test, bit_input_examples) {
    {
        bit_input in({0xA5, 0x0F}, 2, INPUT_HOOK_PERIOD);
        // Bits come high end first: 0xA5 gives 0xA, then 0x5.
        EXPECT_EQ(getbits(4), 0xA);
        EXPECT_EQ(getbits(4), 0x5);
        uint16_t before_buf = bitbuf;
        int16_t before_count = bitcount;
        EXPECT_EQ(getbits(0), 0);
        EXPECT_EQ(bitbuf, before_buf);
        EXPECT_EQ(bitcount, before_count);
        // compsize counts down the bytes taken from the file, not the bits handed out: both bytes
        // are taken by now, though the bits of 0x0F are still to come.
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
        // Twenty bits are the five hex digits 1 to 5, so the next sixteen are 6789. A step may be
        // larger than the 16-bit buffer.
        fillbuf(20);
        EXPECT_EQ(bitbuf, 0x6789);
        fillbuf(17);
        EXPECT_EQ(bitbuf, 0x4000);  // 37 bits consumed: 0x9A's last 3 bits, 010
    }
    {
        // The 0x77 in the file belongs to no member: with compsize 0 the input gives zero bits
        // without moving the stream.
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
        // Bytes missing from the file inside the member read as 0xFF and still count down
        // compsize; only once compsize is 0 do zero bits follow.
        EXPECT_EQ(getbits(16), 0xFFFF);
        EXPECT_EQ(compsize, 0);
        EXPECT_EQ(getbits(16), 0);
    }
    // Each bit_input resets the record, so this counts the calls of the last member alone.
    EXPECT_EQ(hookrec_count(HOOK_INPUT4K), 0u);
}

TEST(arjread_test, fillbuf_advances_exactly_n_bits) {
    // Every step size from 0 to 20 against a reference bit string.
    bytes data(64);
    // Since 37 is odd, the 64 values are all different: 11, 48, 85 and so on. A skipped or
    // repeated byte therefore shows.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    // Gives one bit of the data, the high bit of a byte first, and 0 behind the end. Bit 10 lies
    // in byte 1, which is 48 or 0x30; shifted right by 5 it gives 1.
    auto bit_at = [&](size_t pos) -> unsigned {
        return pos / 8 < data.size() ? (data[pos / 8] >> (7 - pos % 8)) & 1u : 0u;
    };
    for (int16_t n = 0; n <= 20; n++) {
        SCOPED_TRACE(n);
        bit_input in(data, static_cast<int32_t>(data.size()), INPUT_HOOK_PERIOD);
        size_t consumed = 0;
        // The largest run is 20 steps of 20 bits, 400 of the 512 bits, so even with the 16 bits
        // looked at beyond it the end of the data is not reached.
        for (int step = 0; step < 20; step++) {
            fillbuf(n);
            consumed += static_cast<size_t>(n);
            unsigned expect = 0;
            // Builds the next 16 bits, the first one highest, which is what bitbuf must hold after
            // a step.
            for (size_t b = 0; b < 16; b++) expect = (expect << 1) | bit_at(consumed + b);
            ASSERT_EQ(bitbuf, expect) << "after " << consumed << " bits";
        }
    }
}

TEST(arjread_test, progress_every_2048_bytes_taken) {
    struct row {
        const char *what;
        int32_t size;
        uint16_t countdown;  // before init_getbits
        // The rows expect the two bytes of the initial fill to run against the old countdown and a
        // new period of 2048 to begin after them. So 2050 = 2 + 2048 bytes give one call and 4098
        // = 2 + 4096 give two, while a countdown of 1 is used up in the fill. With 3, 2 + 2047
        // bytes give none.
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

TEST(arjread_test, bit_reader_matches_fillbuf) {
    // The decoders' bit reader against fillbuf on the same bytes and the
    // same steps of 0 to 20 bits: after every step the stored state, the
    // bytes taken and the progress calls agree.  Members that end early,
    // run past the end of the file, and start at every kind of countdown.
    struct row {
        const char *what;
        // May differ from size both ways: 6000 bytes for a member of 300, 900 for one of 1500.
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
        // The defaulted comparison covers all members, so a field added here is compared too,
        // provided snap fills it.
        bool operator==(const snapshot &) const = default;
    };
    auto snap = [] {
        return snapshot{bitbuf, subbitbuf, bitcount, compsize, input_countdown, hookrec_count(HOOK_INPUT4K)};
    };
    // The seed is fixed and the numbers are cut down with a remainder, not a distribution: the
    // standard lays down the generator's output but not a distribution's, so the data is the same
    // with any library.
    std::mt19937 rng(2024);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes data(r.file_size);
        for (uint8_t &c : data) c = static_cast<uint8_t>(rng());
        // Steps average 10 bits, so 4000 of them use about 5000 bytes: the members of 6000 bytes
        // last for the whole run, the shorter ones are run well past their end.
        std::vector<int> steps(4000);
        for (int &n : steps) n = static_cast<int>(rng() % 21);
        std::vector<snapshot> reference;
        {
            // This run has a scope of its own: both inputs work on the same global variables, so
            // the reference must be over before the reader's input begins.
            bit_input in(data, r.size, r.countdown);
            // Entry 0 is the state after the initial fill, entry i + 1 the state after step i.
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
            // Has to follow a store: steps taken since the last store would be lost by a load.
            if (i % 7 == 0) arj_bits_load(reader);  // a reload gives the same reader
        }
    }
}

TEST(arjread_test, bit_reader_across_input_blocks) {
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
        // Steps average 10 bits, so size * 8 / 10 of them use up the member, and the further 100
        // run about 1000 bits on into the zero bits.
        std::vector<int> steps(static_cast<size_t>(r.size) * 8 / 10 + 100);
        for (int &n : steps) n = static_cast<int>(rng() % 21);
        struct state {
            uint16_t buf;
            uint8_t sub;
            int16_t count;
            int32_t left;
            uint16_t countdown;
            size_t calls;
            // The one field beyond those of the snapshot above; it can be compared only after
            // arj_input_done.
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
                // Must come before the last state is taken: input blocks are read ahead, and only
                // after this call does ftell give the place after the last byte taken.
                if (i + 1 == steps.size()) arj_input_done();
                // Records step 0, then every 4999th and the last one. The second run must use the
                // same condition, or k would no longer point to the matching state.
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
                // The reader's state goes back to the globals first, so the input is ended on
                // current values.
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

TEST(arjread_test, a_stored_member_backs_what_the_file_holds) {
    // What a stored member can surely deliver: its compsize where the file
    // holds that much from the data on, else the file's rest; nothing from
    // a stream whose size is not known.
    bytes file(5000, 0x11);
    struct {
        long pos;
        uint32_t compsize;
        // The smaller of compsize and what the file holds from pos on: 5000 - 100 = 4900, so 4901
        // is cut to 4900. With pos at the end (5000) or behind it (6000) it is 0.
        uint32_t backed;
    } cases[] = {
        {100, 4900, 4900}, {100, 1000, 1000}, {100, 4901, 4900}, {100, 0x7FFFFFF0u, 4900}, {5000, 10, 0}, {6000, 10, 0},
    };
    for (const auto &c : cases) {
        test_stream s(file);
        arcfile = s.f;
        // Seeking past the end of a file succeeds, so the row with 6000 gets as far as the call.
        ASSERT_EQ(std::fseek(s.f, c.pos, SEEK_SET), 0);
        compsize = static_cast<int32_t>(c.compsize);
        EXPECT_EQ(arj_stored_in_file(), c.backed) << c.pos << " " << c.compsize;
    }
    // Opened without test_stream, so it is closed by hand below. The size of this stream is not
    // known, so the answer must be 0 although 5000 bytes are there and compsize is 100.
    FILE *f = faultstream_open(file, faultstream_plan{});
    arcfile = f;
    compsize = 100;
    EXPECT_EQ(arj_stored_in_file(), 0u);
    std::fclose(f);
    // The stream is closed, so the global must not go on pointing to it.
    arcfile = nullptr;
}

// Header search, header reader, name fix-ups and the readers of the
// archive stream.
#include "arj/arjhdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arj/crc32.h"
#include "tests/arj/hookrec.h"
#include "tests/arj/teststream.h"
#include "tools/arjwrite.h"

namespace {

using bytes = std::vector<uint8_t>;

// The work arrays and CRC table for one test.
struct work_arrays {
    // The header reader fills these arrays and checks bodies against the CRC table, so an instance
    // must exist before arj_find_header or arj_read_header runs. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    work_arrays() {
        EXPECT_EQ(arj_alloc_arrays(), 1);
        arj_make_crctable();
    }
    // Runs also when an ASSERT leaves the test early, so a failing row does not keep its arrays.
    ~work_arrays() { arj_free_arrays(); }
};


// Takes a by value, so the caller's array stays as it was and can serve several rows.
bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sizes and the CRC belong to no real data; they are just values that a header test can
// recognize when they are read back.
arjw_member member_named(const std::string &name) {
    arjw_member m;
    m.name = name;
    m.compsize = 1234;
    m.origsize = 5678;
    m.crc = 0x89ABCDEF;
    return m;
}

bytes valid_header(void) { return arjw_header(member_named("A.D8")); }

// A valid header whose comment makes its body body bytes long.
bytes big_header(size_t body) {
    arjw_member m = member_named("BIG");
    // After the fixed part the body holds "BIG" with its terminator (4 bytes) and the comment with
    // its own (1), so the comment fills the rest. A body below ARJ_HDR_FIXED + 5 would wrap the
    // unsigned subtraction.
    m.comment = std::string(body - ARJ_HDR_FIXED - 4 - 1, 'c');
    return arjw_header(m);
}

}  // namespace

TEST(arjhdr_test, name_copy) {
    char dest[8];
    // The x fill makes a missing terminator or a write too far visible.
    std::memset(dest, 'x', sizeof dest);
    // The size counts the terminator, so 8 leaves room for seven letters.
    arj_copy_name(dest, "ABCDEFGHIJ", 8);
    EXPECT_STREQ(dest, "ABCDEFG");
    arj_copy_name(dest, "AB", 8);
    EXPECT_STREQ(dest, "AB");
    std::memset(dest, 'x', sizeof dest);
    arj_copy_name(dest, "AB", 1);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(dest[1], 'x');
    // A size of 0 must not wrap round to a huge count: the B would then land in dest[1].
    arj_copy_name(dest, "AB", 0);
    EXPECT_EQ(dest[1], 'x');
}

TEST(arjhdr_test, readers_at_end_of_file) {
    test_stream s({0x11, 0x22, 0x33});
    uint8_t buf[8];
    EXPECT_EQ(arj_read_block(buf, 1, 2, s.f), 2);
    // Two of the three bytes are gone, so one item is left of the five asked for.
    EXPECT_EQ(arj_read_block(buf, 1, 5, s.f), 1);  // stops at the end of the file
    EXPECT_EQ(buf[0], 0x33);
    std::rewind(s.f);
    EXPECT_EQ(arj_read_block(buf, 2, 2, s.f), 1);  // one whole item of two bytes
    // Besides going back to the start, this clears the end-of-file state that the short read left.
    std::rewind(s.f);
    // Low byte first: 0x11 and 0x22 give 0x2211.
    EXPECT_EQ(arj_read_u16(s.f), 0x2211);
    EXPECT_EQ(arj_read_u16(s.f), 0xFF33);  // missing byte counts as 0xFF
    std::rewind(s.f);
    EXPECT_EQ(arj_read_u32(s.f), 0xFF332211u);
}

// From a start at 0, a magic at 24999 is the last one found. A file that ends before that limit
// gives ARJ_ERR_READ, while one that reaches it gives ARJ_ERR_NO_HEADER; both come back negated,
// since 0 is a valid offset.
TEST(arjhdr_test, header_search) {
    arjw_member bad = member_named("BAD");
    bad.bad_header_crc = true;
    bytes to40 = arjw_header(bad);
    // Whatever length the writer made, the next header now starts at offset 40.
    to40.resize(40, 0);
    bytes good = valid_header();
    // The size is stored low byte first: 0x29 + 0x0A * 256 = 41 + 2560 = 2601.
    bytes oversize = {0x60, 0xEA, 0x29, 0x0A};  // body size 2601: passed over
    oversize.resize(40, 0);
    struct row {
        const char *what;
        bytes file;
        long start;
        int32_t expected;
    } rows[] = {
        {"valid at 0", valid_header(), 0, 0},
        {"bad CRC at 0, valid at 40", cat(to40, valid_header()), 0, 40},
        {"body size 2601 at 0, valid at 40", cat(oversize, valid_header()), 0, 40},
        {"body of 2600 bytes at 0", big_header(ARJ_HDR_MAX), 0, 0},
        {"body of 2600 bytes at 30", cat(bytes(30, 0), big_header(ARJ_HDR_MAX)), 0, 30},
        {"body of 2601 bytes at 0, valid after it", cat(big_header(ARJ_HDR_MAX + 1u), valid_header()), 0,
         static_cast<int32_t>(big_header(ARJ_HDR_MAX + 1u).size())},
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
        // The result counts from the start of the file, not from where the search began.
        EXPECT_EQ(arj_find_header(s.f), r.expected);
        if (r.expected >= 0) {
            // The stream is back at the magic, where arj_read_header has to start.
            EXPECT_EQ(std::ftell(s.f), r.expected);
        }
    }
}

TEST(arjhdr_test, header_read_statuses) {
    bytes good = valid_header();
    // Magic and size take 4 bytes before the body. The rows cut relative to this offset: + 2 falls
    // inside the CRC, + 4 just after it, and + 5 leaves one byte of the two-byte extended size.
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
    // The list of extended headers closes with a two-byte size of 0, so the row that drops the
    // last 4 bytes cuts into this header as well.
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
        // The same missing magic is ARJ_ERR_NO_HEADER with first set and ARJ_ERR_BAD_HEADER
        // without it.
        EXPECT_EQ(arj_read_header(r.first, s.f), r.expected);
    }
}

TEST(arjhdr_test, header_fields_extra_and_extended_headers) {
    work_arrays arrays;
    arjw_member m = member_named("NAME.D8");
    m.archiver_version = 7;
    m.version_needed = 2;
    m.host_system = 0;
    m.flags = 0x04;
    m.method = 3;
    m.file_type = 1;
    // With the top bit set, the value reads back negative from the signed compsize: 0x80000001 is
    // INT32_MIN + 1.
    m.compsize = 0x80000001u;
    m.extra = {'X', 'Y', 'Z', 'W'};  // first_hdr_size 34
    m.comment = "comment";
    m.ext_headers = {bytes{1, 2, 3, 4, 5}};
    // Two bytes stand in for the member's data, so the final position shows that the extended
    // header and the end of its list were consumed.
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
    // The extra bytes count as part of the first header, so the name begins after them. The
    // pointer leads into the header array and is valid no longer than that array.
    EXPECT_EQ(hdr_filename, header + 34);
    // The stream stands at the member's data.
    EXPECT_EQ(std::ftell(s.f), static_cast<long>(file.size() - 2));
}

// Bit 7 goes first, then the slashes: 0xAF becomes 0x2F, a slash, and only then a backslash. In
// the other order the slash would stay. A name of 600 characters keeps 511.
TEST(arjhdr_test, name_fix_ups) {
    struct row {
        const char *what;
        std::string name;
        uint8_t host;
        uint8_t flags;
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
        // filename is worth comparing only after a successful read, so a failure ends the test
        // here.
        ASSERT_EQ(arj_read_header(0, s.f), ARJ_OK);
        EXPECT_EQ(std::string(filename), r.expected);
    }
}

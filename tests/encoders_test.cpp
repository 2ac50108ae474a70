// The project's ARJ writer and its method 1-3 and method 4 encoders, checked
// against hand-computed bytes and read back by the strict reference reader
// of tests/support/refdecode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/refdecode.h"
#include "tools/arjwrite.h"
#include "tools/m1enc.h"
#include "tools/m4enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// Advances the caller's state in place, with the product wrapping modulo 2^32, and returns its
// upper 24 bits. The low bits of such a generator repeat after very few steps, so they are
// dropped. The same seed gives the same data on any platform, which the size limits in the tests
// below rely on.
uint32_t lcg_next(uint32_t &s) {
    s = s * 1103515245u + 12345u;
    return s >> 8;
}

// Keeps the low byte of each draw, which is bits 8 to 15 of the state. Those depend only on the
// state modulo 2^16, so the sequence starts over after 65536 bytes; a longer buffer would contain
// its own repeat.
bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(lcg_next(seed));
    return b;
}

// Words from a small vocabulary, with spaces and line breaks.
bytes text_like(size_t n, uint32_t seed) {
    static const char *const words[] = {"the",   "picture", "of",     "a",     "palette",
                                        "block", "colour",  "header", "and",   "pixel",
                                        "row",   "is",      "stream", "width", "height"};
    bytes b;
    // The last word may run past n, so the buffer is cut back afterwards and can end in the middle
    // of a word.
    while (b.size() < n) {
        // The 15 must stay equal to the number of entries in words.
        const char *w = words[lcg_next(seed) % 15];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(lcg_next(seed) % 9 == 0 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// Rows of a smooth picture with some noise, one palette index per pixel.
bytes image_like(size_t n, uint32_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) {
        size_t x = i % 320, y = i / 320;
        // About one pixel in five gets noise of 0 to 2, and the second draw happens only for
        // those. Without noise a value holds for 8 columns and 4 rows: pixel 3210 is x 10, y 10,
        // so 1 + 2 = 3.
        uint32_t noise = lcg_next(seed) % 5 == 0 ? lcg_next(seed) % 3 : 0;
        b[i] = static_cast<uint8_t>((x / 8 + y / 4 + noise) % 64);
    }
    return b;
}

bytes str(const char *s) { return bytes(s, s + std::strlen(s)); }

// Writes the nbits low bits of the code, highest first, so bits 5 with nbits 3 gives "101". The
// countdown tests i before decrementing it, which lets an unsigned index stop after bit 0.
std::string bit_string(m4enc_code c) {
    std::string s;
    for (unsigned i = c.nbits; i-- > 0;)
        s += ((c.bits >> i) & 1u) ? '1' : '0';
    return s;
}

// Decodes a stream with the reference reader and checks it against data:
// same bytes, no byte more in the stream than the items need.
void expect_round_trip(const bytes &data, const bytes &packed, bool method4,
                       refdecode_stats *st, const std::string &what) {
    bytes out;
    int rc = method4 ? refdecode_m4(packed, data.size(), &out, st)
                     : refdecode_m1(packed, data.size(), &out, st);
    // A failed ASSERT leaves only this helper; the calling test goes on and may still look at st.
    ASSERT_EQ(rc, REFDECODE_OK) << what;
    ASSERT_EQ(out, data) << what;
    // Rounds the bits used up to whole bytes: 22 bits need 3 bytes, so a fourth byte in the stream
    // would fail here.
    EXPECT_EQ((st->bits_used + 7) / 8, packed.size()) << what;
}

}  // namespace

TEST(encoders_test, crc32_check_values) {
    const char *check = "123456789";
    EXPECT_EQ(arjw_crc32(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
    EXPECT_EQ(arjw_crc32(nullptr, 0), 0u);
    const uint8_t zero = 0;
    // A register that started at zero would not change on a zero byte; this value shows that the
    // starting value counts.
    EXPECT_EQ(arjw_crc32(&zero, 1), 0xD202EF8Du);
}

TEST(encoders_test, header_layout) {
    arjw_member h;
    h.flags = ARJW_FLAG_SLASHES;
    h.method = 1;
    h.file_type = ARJW_FILE_TEXT;
    h.timestamp = 0x11223344;
    h.compsize = 0x55667788;
    h.origsize = 0x01020304;
    h.crc = 0xA1B2C3D4;
    h.extra = {0xEE, 0xFF};
    h.name = "A";
    h.comment = "c";
    h.ext_headers = {{1, 2, 3}};

    // 36 bytes: 30 fixed ones, 2 of extra data, then name and comment with a zero after each. The
    // leading 32 is the size of the first header, which covers the fixed and extra bytes but not
    // the strings. Numbers are stored low byte first.
    const bytes body = {32,   6,    1,    0,    0x10, 1,    1,    0,     // sizes, versions, flags
                        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,  // time, compsize
                        0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1,  // origsize, crc
                        0,    0,    0x20, 0,    0,    0,                 // name pos, mode, host
                        0xEE, 0xFF, 'A',  0,    'c',  0};
    bytes expect = {0x60, 0xEA, static_cast<uint8_t>(body.size()), 0};
    expect.insert(expect.end(), body.begin(), body.end());
    uint32_t bc = arjw_crc32(body.data(), body.size());
    for (int i = 0; i < 4; i++)
        expect.push_back(static_cast<uint8_t>(bc >> (8 * i)));
    const uint8_t ext[] = {1, 2, 3};
    uint32_t ec = arjw_crc32(ext, 3);
    // An extended header is a 16-bit size, the data and a CRC over the data alone. A size of zero
    // then closes the list.
    expect.insert(expect.end(), {3, 0, 1, 2, 3});
    for (int i = 0; i < 4; i++)
        expect.push_back(static_cast<uint8_t>(ec >> (8 * i)));
    expect.insert(expect.end(), {0, 0});
    EXPECT_EQ(arjw_header(h), expect);

    // Overrides change their field only; the CRC still covers the body.
    arjw_member o = h;
    // These overrides alter stored values only, so the header must keep its length although
    // body_size now claims 2601 bytes.
    o.bad_header_crc = true;
    o.first_hdr_size = 30;
    o.body_size = 2601;
    bytes got = arjw_header(o);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_EQ(got[2] | got[3] << 8, 2601);
    EXPECT_EQ(got[4], 30);
    const size_t crc_at = 4 + body.size();
    // The top byte is widened before its shift, since a byte promoted to int could overflow there.
    uint32_t stored = got[crc_at] | got[crc_at + 1] << 8 | got[crc_at + 2] << 16 |
                      static_cast<uint32_t>(got[crc_at + 3]) << 24;
    // The CRC is taken over the body as written, with the 30 in it, so the mismatch comes from
    // bad_header_crc and not from the changed size byte.
    EXPECT_NE(stored, arjw_crc32(&got[4], body.size()));
    // Puts back the two bytes of the body size, the first header size and the CRC. Equality after
    // that proves that nothing else moved.
    std::memcpy(&got[2], &expect[2], 3);
    std::memcpy(&got[crc_at], &expect[crc_at], 4);
    EXPECT_EQ(got, expect);

    EXPECT_EQ(arjw_end_header(), (bytes{0x60, 0xEA, 0, 0}));
}

TEST(encoders_test, archives_read_back) {
    // Covers empty input, a single byte, data that packs well and data that does not. Only the
    // text must come out smaller, and not with method 0.
    const struct {
        bytes data;
        bool compressible;
    } sets[] = {{{}, false}, {{0x41}, false}, {text_like(70000, 1), true}, {random_bytes(3000, 2), false}};
    for (int method = 0; method <= 4; method++) {
        for (const auto &set : sets) {
            const bytes &data = set.data;
            std::string what = "method " + std::to_string(method) + ", " +
                               std::to_string(data.size()) + " bytes";
            bytes arc = arjw_archive(data, method);
            std::vector<refdecode_header> hs;
            std::vector<bytes> ms;
            ASSERT_EQ(refdecode_archive(arc, &hs, &ms), REFDECODE_OK) << what;
            // The headers include the main one but the data list does not, so member i has its
            // data in ms[i] and its header in hs[i + 1].
            ASSERT_EQ(hs.size(), 2u) << what;
            EXPECT_EQ(hs[0].file_type, ARJW_FILE_MAIN) << what;
            EXPECT_EQ(hs[0].name, str("ARCHIVE.ARJ")) << what;
            EXPECT_EQ(hs[1].name, str("PICTURE.D8")) << what;
            EXPECT_EQ(hs[1].method, method) << what;
            EXPECT_EQ(hs[1].fields[1], 6) << what;  // archiver version: method 4 needs > 1
            EXPECT_EQ(ms[0], data) << what;
            if (method != 0 && set.compressible) {
                EXPECT_LT(hs[1].compsize, data.size()) << what;
            }
        }
    }
    EXPECT_TRUE(arjw_archive({1, 2, 3}, 5).empty());

    // Several members, each with its own method, one with raw packed bytes
    // and sizes as given.
    arjw_member a, b, c;
    a.name = "ONE.D8";
    a.method = 1;
    a.data = text_like(5000, 3);
    b.name = "TWO.D8";
    b.method = 4;
    b.data = image_like(9000, 4);
    c.name = "THREE";
    c.method = 4;
    // The packed bytes go in untouched: a literal 0x41 and a match of 4 one byte back, which
    // unpack to the five bytes in data.
    c.raw_packed = true;
    c.packed = {0x20, 0xD0, 0x00};
    c.data = {0x41, 0x41, 0x41, 0x41, 0x41};
    bytes arc = arjw_archive(arjw_main_header(), {a, b, c});
    std::vector<refdecode_header> hs;
    std::vector<bytes> ms;
    ASSERT_EQ(refdecode_archive(arc, &hs, &ms), REFDECODE_OK);
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[0], a.data);
    EXPECT_EQ(ms[1], b.data);
    EXPECT_EQ(ms[2], c.data);
    EXPECT_EQ(hs[3].compsize, 3u);

    // The packed bytes still unpack correctly; only the stored CRC is wrong, so the reader must
    // report that and no other error.
    c.auto_crc = false;
    c.crc = 0;
    arc = arjw_archive(arjw_main_header(), {c});
    EXPECT_EQ(refdecode_archive(arc, &hs, &ms), REFDECODE_BAD_CRC);
}

TEST(encoders_test, symbol_mapping) {
    struct {
        uint32_t value;
        unsigned sym;
    } dist[] = {{0, 0},     {1, 1},     {2, 2},      {3, 2},      {4, 3},      {7, 3},
                {8, 4},     {255, 8},   {256, 9},    {16383, 14}, {16384, 15}, {26622, 15},
                {32767, 15}, {32768, 16}, {65535, 16}};
    // The symbol is the number of significant bits in the value: 255 needs 8 and 256 needs 9,
    // while 0 has symbol 0.
    for (const auto &d : dist)
        EXPECT_EQ(m1enc_distance_symbol(d.value), d.sym) << d.value;
    // Lengths follow the 256 literals in one alphabet, so the symbol is the length plus 253, which
    // makes 510 symbols.
    EXPECT_EQ(m1enc_length_symbol(3), 256u);
    EXPECT_EQ(m1enc_length_symbol(256), 509u);

    // A run of k ones and a zero announce k more bits, counted from 2^k + 1. Length 8 is 110 and
    // 11: 5 + 3. Seven ones are the longest run and need no closing zero, so 256 is 129 + 127.
    struct {
        uint32_t len;
        const char *bits;
    } lens[] = {{2, "0"},
                {3, "100"},
                {4, "101"},
                {5, "11000"},
                {8, "11011"},
                {9, "1110000"},
                {128, "1111110111111"},
                {129, "11111110000000"},
                {256, "11111111111111"}};
    for (const auto &l : lens)
        EXPECT_EQ(bit_string(m4enc_length_code(l.len)), l.bits) << l.len;

    // The prefixes 0, 10, 110, 1110 and 1111 carry 9, 10, 11, 12 and 13 bits, each range starting
    // where the one before ends. The last covers 7680 to 7680 + 8191 = 15871. The rows are the two
    // ends of each range.
    struct {
        uint32_t value;
        const char *bits;
    } dists[] = {{0, "0000000000"},
                 {511, "0111111111"},
                 {512, "100000000000"},
                 {1535, "101111111111"},
                 {1536, "11000000000000"},
                 {3583, "11011111111111"},
                 {3584, "1110000000000000"},
                 {7679, "1110111111111111"},
                 {7680, "11110000000000000"},
                 {15871, "11111111111111111"}};
    for (const auto &d : dists)
        EXPECT_EQ(bit_string(m4enc_distance_code(d.value)), d.bits) << d.value;
}

TEST(encoders_test, code_lengths_limited_and_complete) {
    std::vector<std::vector<uint32_t>> cases;
    std::vector<uint32_t> fib(40);
    fib[0] = fib[1] = 1;
    for (size_t i = 2; i < fib.size(); i++)
        fib[i] = fib[i - 1] + fib[i - 2];
    cases.push_back(fib);                               // Huffman depth 39
    std::vector<uint32_t> big_one(510, 1);
    big_one[300] = 4000000000u;                         // one symbol dominates
    cases.push_back(big_one);
    std::vector<uint32_t> pow2(24);
    for (size_t i = 0; i < pow2.size(); i++)
        pow2[i] = 1u << i;
    cases.push_back(pow2);
    cases.push_back({0, 7, 0, 0, 1});                   // two symbols, gaps
    std::vector<uint32_t> sparse(510, 0);
    uint32_t f = 1;
    // From the 21st value on f wraps modulo 2^32, so the frequencies no longer rise steadily,
    // though none becomes zero. Their sum needs more than 32 bits.
    for (size_t i = 0; i < 510; i += 17, f = f * 3 + 1)
        sparse[i] = f;                                  // every 17th, growing fast
    cases.push_back(sparse);

    for (size_t ci = 0; ci < cases.size(); ci++) {
        const std::vector<uint32_t> &freq = cases[ci];
        // Starting from 99 makes an entry that the call leaves unwritten fail the limit check.
        std::vector<uint8_t> len(freq.size(), 99);
        m1enc_code_lengths(freq.data(), freq.size(), 16, len.data());
        // A code of length n takes 2^(16 - n) of 65536 slots. Lengths 3, 3, 2, 1 take 8192 + 8192
        // + 16384 + 32768, exactly all of them. A smaller sum would leave bit patterns unused, and
        // a larger one could not be decoded.
        uint64_t kraft = 0;
        for (size_t i = 0; i < freq.size(); i++) {
            EXPECT_LE(len[i], 16) << ci;
            EXPECT_EQ(len[i] == 0, freq[i] == 0) << ci << " symbol " << i;
            if (len[i] != 0)
                kraft += uint64_t{1} << (16 - len[i]);
            for (size_t j = 0; j < freq.size(); j++)
                if (freq[j] > freq[i] && freq[i] != 0) {
                    EXPECT_LE(len[j], len[i]) << ci << ": more frequent, longer";
                }
        }
        EXPECT_EQ(kraft, uint64_t{1} << 16) << ci;
    }

    // An unconstrained case keeps plain Huffman lengths.
    const uint32_t small[] = {1, 1, 2, 4};
    uint8_t l4[4];
    m1enc_code_lengths(small, 4, 16, l4);
    EXPECT_EQ(std::vector<uint8_t>(l4, l4 + 4), (std::vector<uint8_t>{3, 3, 2, 1}));
}

// The shortest streams, in single-value form and with one match, bit for bit.
TEST(encoders_test, smallest_streams_exact) {
    // Three literals 'A': count 3; code-length code, literal code (value 65)
    // and distance code all in single-value form, so the items cost nothing.
    EXPECT_EQ(m1enc_compress(str("AAA").data(), 3, nullptr),
              (bytes{0x00, 0x03, 0x00, 0x00, 0x04, 0x10, 0x00}));
    // Literal 'A' (0 01000001), match of 4 (10 1) at distance value 0.
    EXPECT_EQ(m4enc_compress(str("AAAAA").data(), 5), (bytes{0x20, 0xD0, 0x00}));
    // Empty input gives no bytes at all, not a block with a count of zero, and the data pointer
    // may then be null.
    EXPECT_TRUE(m1enc_compress(nullptr, 0, nullptr).empty());
    EXPECT_TRUE(m4enc_compress(nullptr, 0).empty());
}

TEST(encoders_test, streams_read_back) {
    // The bounds are fractions of the input size. A method 4 literal costs 9 bits, so random data
    // may grow by an eighth, hence 1.13. The tiny inputs get wide bounds because the method 1
    // tables outweigh them.
    struct {
        const char *name;
        bytes data;
        double m1_max;  // largest compressed fraction expected
        double m4_max;
    } sets[] = {
        {"text", text_like(200000, 5), 0.40, 0.50},
        {"image", image_like(150000, 6), 0.30, 0.35},
        {"random", random_bytes(40000, 7), 1.01, 1.13},
        {"zeros", bytes(100000, 0), 0.01, 0.02},
        {"short runs", str("abcabcabcabcXabcabcaaaaaaaaab"), 2.0, 2.0},
        {"two bytes", str("ab"), 10.0, 10.0},
    };
    for (const auto &s : sets) {
        refdecode_stats st;
        bytes p1 = m1enc_compress(s.data.data(), s.data.size(), nullptr);
        expect_round_trip(s.data, p1, false, &st, std::string("m1 ") + s.name);
        EXPECT_LE(static_cast<double>(p1.size()), s.m1_max * static_cast<double>(s.data.size()))
            << s.name;
        // Must come before the method 4 round trip, which uses the same st.
        EXPECT_LE(st.max_distance_value, M1ENC_DEFAULT_MAX_DISTANCE);
        bytes p4 = m4enc_compress(s.data.data(), s.data.size());
        expect_round_trip(s.data, p4, true, &st, std::string("m4 ") + s.name);
        EXPECT_LE(static_cast<double>(p4.size()), s.m4_max * static_cast<double>(s.data.size()))
            << s.name;
    }
}

TEST(encoders_test, m1_block_and_distance_limits) {
    // Text with short-period repeats, so that even distance values 0 and 1
    // find matches.
    bytes text = text_like(30000, 8);
    // Plants runs of x at 500, 2500 and so on, and xy pairs at 1500, 3500 and so on. Distance
    // value 0 means one byte back, so only runs match there; the pairs need value 1.
    for (size_t at = 500; at + 8 < text.size(); at += 1000)
        std::memcpy(&text[at], at % 2000 == 500 ? "xxxxxxxx" : "xyxyxyxy", 8);
    struct {
        uint32_t max_block;
        uint32_t max_distance;
    } opts[] = {{1, 26622}, {2, 26622}, {7, 100}, {1000, 0}, {1000, 1}, {65535, 300}};
    for (const auto &o : opts) {
        m1enc_options opt;
        opt.max_block_symbols = o.max_block;
        opt.max_distance = o.max_distance;
        bytes p = m1enc_compress(text.data(), text.size(), &opt);
        refdecode_stats st;
        std::string what = "block " + std::to_string(o.max_block) + " distance " +
                           std::to_string(o.max_distance);
        expect_round_trip(text, p, false, &st, what);
        EXPECT_LE(st.max_block_count, o.max_block) << what;
        EXPECT_LE(st.max_distance_value, o.max_distance) << what;
        EXPECT_GT(st.matches, 0u) << what;
        // A block of one symbol gives its three codes a single value each at most, hence three
        // single-value codes per block.
        if (o.max_block == 1) {  // every code of every block in single-value form
            EXPECT_EQ(st.single_value_codes, 3 * st.blocks) << what;
        }
    }

    // A repeat from exactly max_distance + 1 bytes back is found, and not
    // one byte further.
    const uint32_t reach[] = {M1ENC_DEFAULT_MAX_DISTANCE, M1ENC_DISTANCE_LIMIT, 5000};
    for (uint32_t r : reach) {
        // With r + 1 random bytes written twice, the second copy lies r + 1 back, which is
        // distance value r.
        bytes d = random_bytes(r + 1, 9);
        bytes twice = d;
        twice.insert(twice.end(), d.begin(), d.end());
        m1enc_options opt;
        opt.max_distance = r;
        refdecode_stats st;
        bytes p = m1enc_compress(twice.data(), twice.size(), &opt);
        expect_round_trip(twice, p, false, &st, "reach");
        EXPECT_EQ(st.max_distance_value, r);
        EXPECT_LT(p.size(), d.size() + d.size() / 10) << r;
        // One less puts the copy out of reach, and random bytes offer little else to match. For r
        // = 5000 the 10002 bytes must pack to more than 9502, where the full reach had to stay
        // below 5501.
        opt.max_distance = r - 1;
        p = m1enc_compress(twice.data(), twice.size(), &opt);
        EXPECT_GT(p.size(), twice.size() - twice.size() / 20) << r;
    }
}

TEST(encoders_test, m4_distance_reach) {
    bytes d = random_bytes(M4ENC_MAX_DISTANCE + 1, 10);
    bytes twice = d;
    twice.insert(twice.end(), d.begin(), d.end());
    refdecode_stats st;
    bytes p = m4enc_compress(twice.data(), twice.size());
    expect_round_trip(twice, p, true, &st, "m4 reach");
    EXPECT_EQ(st.max_distance_value, M4ENC_MAX_DISTANCE);
    // The first half costs about 9/8 of its size as literals, which leaves the rest of the allowed
    // 1.2 for the matches that copy the second half.
    EXPECT_LT(p.size(), d.size() + d.size() / 5);
    // One byte further and the copy is out of reach.
    bytes far = random_bytes(M4ENC_MAX_DISTANCE + 2, 10);
    bytes twice_far = far;
    twice_far.insert(twice_far.end(), far.begin(), far.end());
    p = m4enc_compress(twice_far.data(), twice_far.size());
    expect_round_trip(twice_far, p, true, &st, "m4 beyond reach");
    // Without the long matches nearly every byte is a 9-bit literal, so the stream must come out
    // larger than its input.
    EXPECT_GT(p.size(), twice_far.size());
}

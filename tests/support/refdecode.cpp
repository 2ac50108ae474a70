// Reference reader; see refdecode.h.  Everything here is deliberately the
// slow, obvious way: one bit at a time, canonical codes decoded by walking
// the lengths, the CRC-32 computed bit by bit.
#include "tests/support/refdecode.h"

#include <array>

namespace {

// A distance value v means v + 1 bytes back, so the largest value accepted is 26623.
constexpr size_t WINDOW = 26624;
constexpr unsigned MAX_LEN = 16;

struct bit_reader {
    const std::vector<uint8_t> *in;
    uint64_t pos = 0;   // next bit
    bool short_read = false;
};

// Takes bits from the top of each byte down: in 0x60, position 1 is shifted by 6 and gives 1. Past
// the end it yields zeros and raises short_read, so callers may finish an item before they test
// the flag, and loops that count 1 bits still stop.
unsigned get_bit(bit_reader &br) {
    if (br.pos >= br.in->size() * 8) {
        br.short_read = true;
        br.pos++;
        return 0;
    }
    unsigned bit = ((*br.in)[br.pos / 8] >> (7 - br.pos % 8)) & 1u;
    br.pos++;
    return bit;
}

// The first bit read becomes the highest. With n 0 nothing is consumed and the result is 0, which
// the callers with variable widths rely on.
uint32_t get_bits(bit_reader &br, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v = (v << 1) | get_bit(br);
    return v;
}

// A canonical code, or a single value that costs no bits.
struct ref_code {
    bool single = false;
    unsigned value = 0;
    // Indexed by code length; count[0] stays 0, as symbols of length 0 have no code.
    std::array<unsigned, MAX_LEN + 1> count{};
    std::vector<unsigned> symbols;  // by length, then by symbol
};

// Builds the code; false unless it is complete.
bool build(const std::vector<unsigned> &lens, ref_code &c) {
    c = ref_code{};
    for (unsigned l : lens) {
        if (l > MAX_LEN)
            return false;
        if (l != 0)
            c.count[l]++;
    }
    // left is the number of codes still free at the current length: it doubles with each added bit
    // and loses those assigned. Lengths 1, 2, 2 give 2 - 1 = 1, then 2 - 2 = 0, which is complete.
    // Below zero there are more codes than room; above zero at the end some bit patterns mean
    // nothing, as when all lengths are 0.
    long left = 1;
    for (unsigned l = 1; l <= MAX_LEN; l++) {
        left = left * 2 - static_cast<long>(c.count[l]);
        if (left < 0)
            return false;
    }
    if (left != 0)
        return false;
    for (unsigned l = 1; l <= MAX_LEN; l++)
        for (unsigned s = 0; s < lens.size(); s++)
            if (lens[s] == l)
                c.symbols.push_back(s);
    return true;
}

// first is the lowest code of length l and index is where that length's symbols begin in
// c.symbols. With lengths 1, 2, 2 and the bits 1 1, length 1 fails as 1 - 0 is not below 1; then
// first is 2, index 1 and code 3, which gives symbols[2]. After a failed length code is at least
// first + count, so the unsigned difference cannot wrap at the next one.
unsigned decode_sym(bit_reader &br, const ref_code &c) {
    if (c.single)
        return c.value;
    unsigned code = 0, first = 0, index = 0;
    for (unsigned l = 1; l <= MAX_LEN; l++) {
        code |= get_bit(br);
        if (code - first < c.count[l])
            return c.symbols[index + code - first];
        index += c.count[l];
        first = (first + c.count[l]) << 1;
        code <<= 1;
    }
    return 0;  // unreachable for a complete code
}

// The single-value form after a count of 0: a width-bit value that every
// lookup yields; it must lie inside the alphabet.
bool read_single(bit_reader &br, unsigned width, unsigned nsym, ref_code &c, refdecode_stats &st) {
    c = ref_code{};
    c.single = true;
    c.value = get_bits(br, width);
    st.single_value_codes++;
    // The width can hold more than the alphabet: 5 bits reach 31 where only 19 or 17 symbols
    // exist, and 9 bits reach 511 where there are 510.
    return c.value < nsym;
}

// Reads the lengths of a small code, used both for the code that packs the literal lengths and for
// the distance code. Symbols from n on keep length 0. A run_position of -1 turns the zero run off,
// because i is at least 1 when it is compared.
bool read_small(bit_reader &br, unsigned nsym, int run_position, ref_code &c,
                refdecode_stats &st) {
    unsigned n = get_bits(br, 5);
    if (n == 0) return read_single(br, 5, nsym, c, st);
    if (n > nsym)
        return false;
    std::vector<unsigned> lens(nsym, 0);
    unsigned i = 0;
    while (i < n) {
        unsigned v = get_bits(br, 3);
        // Lengths from 7 up go on in unary: 7 followed by the bits 1 1 0 is length 9.
        if (v == 7) {
            while (get_bit(br) == 1) {
                if (++v > MAX_LEN)
                    return false;
            }
        }
        lens[i++] = v;
        // After the third length (run_position 3) two bits tell how many symbols to skip with
        // length 0. The skip may pass n, which merely ends the loop, but not the alphabet.
        if (static_cast<int>(i) == run_position) {
            unsigned z = get_bits(br, 2);
            if (i + z > nsym)
                return false;
            i += z;
        }
    }
    return build(lens, c);
}

// Needs cl already built, since the lengths are themselves coded with it. The 510 symbols are 256
// literal bytes and 254 match lengths.
bool read_literal(bit_reader &br, const ref_code &cl, ref_code &c, refdecode_stats &st) {
    const unsigned nsym = 510;
    unsigned n = get_bits(br, 9);
    if (n == 0) return read_single(br, 9, nsym, c, st);
    if (n > nsym)
        return false;
    std::vector<unsigned> lens(nsym, 0);
    unsigned i = 0;
    while (i < n) {
        unsigned s = decode_sym(br, cl);
        unsigned zeros = 0;
        // Symbol 0 stands for one zero length, 1 for a run of 3 to 18, and 2 for a run of 20 to
        // 531.
        if (s == 0)
            zeros = 1;
        else if (s == 1)
            zeros = get_bits(br, 4) + 3;
        else if (s == 2)
            zeros = get_bits(br, 9) + 20;
        if (s <= 2) {
            if (zeros > n - i)
                return false;  // strict: runs stay inside the count
            i += zeros;
        } else {
            // Symbols 3 to 18 are the lengths 1 to 16, so the result never exceeds MAX_LEN.
            lens[i++] = s - 2;
        }
    }
    return build(lens, c);
}

// Works on the reflected polynomial, lowest bit first; empty input gives 0.
uint32_t crc32_bitwise(const std::vector<uint8_t> &d) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : d) {
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

uint32_t le32(const uint8_t *p) {
    // Each byte is widened to unsigned before the shift, so a high top byte never reaches a sign
    // bit. The caller makes sure that four bytes are there.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

unsigned le16(const uint8_t *p) { return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8; }

}  // namespace

// Blocks follow one another until origsize bytes are out; left counts the symbols the current
// block still owes. On an error *out keeps what was decoded so far and bits_used stays 0.
int refdecode_m1(const std::vector<uint8_t> &in, size_t origsize, std::vector<uint8_t> *out,
                 refdecode_stats *stp) {
    refdecode_stats local;
    refdecode_stats &st = stp != nullptr ? *stp : local;
    st = refdecode_stats{};
    out->clear();
    bit_reader br{&in};
    ref_code cl, lit, dist;
    uint32_t left = 0;
    while (out->size() < origsize) {
        if (left == 0) {
            left = get_bits(br, 16);
            if (left == 0)
                left = 65536;
            st.blocks++;
            if (left > st.max_block_count)
                st.max_block_count = left;
            // The order is that of the stream, and cl must be read before the literal code that
            // depends on it.
            if (!read_small(br, 19, 3, cl, st) || !read_literal(br, cl, lit, st) ||
                !read_small(br, 17, -1, dist, st))
                return REFDECODE_BAD_TABLE;
        }
        left--;
        unsigned s = decode_sym(br, lit);
        if (s < 256) {
            out->push_back(static_cast<uint8_t>(s));
            st.literals++;
        } else {
            // Symbol 256 is length 3 and symbol 509 is length 256.
            size_t len = s - 253;
            unsigned k = decode_sym(br, dist);
            // k is the bit length of the value: 0 gives 0, 1 gives 1, and 5 gives 16 plus four
            // more bits, hence 16 to 31.
            size_t v = k == 0 ? 0 : (size_t{1} << (k - 1)) + get_bits(br, k - 1);
            if (v + 1 > out->size() || v >= WINDOW)
                return REFDECODE_BAD_DISTANCE;
            if (v > st.max_distance_value)
                st.max_distance_value = static_cast<uint32_t>(v);
            if (len > origsize - out->size())
                return REFDECODE_OVERRUN;
            // Copied byte by byte because source and target may overlap: with v 0 and len 3 the
            // last byte is repeated three times. The vector grows with each push, so the same
            // expression moves along the source.
            for (size_t j = 0; j < len; j++)
                out->push_back((*out)[out->size() - v - 1]);
            st.matches++;
        }
        // Tested after the whole item, so a cut stream may be reported as a bad table or distance
        // if the zeros supplied past the end lead there first.
        if (br.short_read)
            return REFDECODE_SHORT;
    }
    st.bits_used = br.pos;
    // Every block's count must be used up by the data: the last block
    // claims exactly the symbols that follow it.
    return left == 0 ? REFDECODE_OK : REFDECODE_OVERRUN;
}

int refdecode_m4(const std::vector<uint8_t> &in, size_t origsize, std::vector<uint8_t> *out,
                 refdecode_stats *stp) {
    refdecode_stats local;
    refdecode_stats &st = stp != nullptr ? *stp : local;
    st = refdecode_stats{};
    out->clear();
    bit_reader br{&in};
    while (out->size() < origsize) {
        // Up to seven 1 bits choose the width k, and c becomes 2^k - 1 plus k more bits. With k 2
        // that is 3 to 6; with k 7 no closing 0 is read and c reaches 254, a length of 256.
        unsigned k = 0;
        uint32_t c = 0, step = 1;
        while (k < 7 && get_bit(br) == 1) {
            c += step;
            step <<= 1;
            k++;
        }
        c += get_bits(br, k);
        if (c == 0) {
            out->push_back(static_cast<uint8_t>(get_bits(br, 8)));
            st.literals++;
        } else {
            size_t len = c + 2;
            // The distance works the same way from 9 bits: kd 9 covers 0 to 511, kd 10 covers 512
            // to 1535, and kd 13 ends at 15871.
            unsigned kd = 9;
            uint32_t d = 0, dstep = 512;
            while (kd < 13 && get_bit(br) == 1) {
                d += dstep;
                dstep <<= 1;
                kd++;
            }
            d += get_bits(br, kd);
            if (d + 1 > out->size())
                return REFDECODE_BAD_DISTANCE;
            if (d > st.max_distance_value)
                st.max_distance_value = d;
            if (len > origsize - out->size())
                return REFDECODE_OVERRUN;
            for (size_t j = 0; j < len; j++)
                out->push_back((*out)[out->size() - d - 1]);
            st.matches++;
        }
        if (br.short_read)
            return REFDECODE_SHORT;
    }
    st.bits_used = br.pos;
    return REFDECODE_OK;
}

int refdecode_header_at(const std::vector<uint8_t> &arc, size_t pos, refdecode_header *h) {
    *h = refdecode_header{};
    if (pos > arc.size() || arc.size() - pos < 4 || arc[pos] != 0x60 || arc[pos + 1] != 0xEA)
        return REFDECODE_BAD_ARCHIVE;
    size_t n = le16(&arc[pos + 2]);
    if (n == 0) {
        h->data_pos = pos + 4;
        h->end_header = true;
        return REFDECODE_OK;
    }
    // The body needs its 30 fixed bytes and a CRC of 4 bytes after it. The subtraction cannot
    // wrap, as four bytes from pos on were found above.
    if (n < 30 || arc.size() - pos - 4 < n + 4)
        return REFDECODE_BAD_ARCHIVE;
    std::vector<uint8_t> body(arc.begin() + static_cast<long>(pos + 4),
                              arc.begin() + static_cast<long>(pos + 4 + n));
    if (crc32_bitwise(body) != le32(&arc[pos + 4 + n]))
        return REFDECODE_BAD_ARCHIVE;
    for (size_t i = 0; i < 30; i++)
        h->fields[i] = body[i];
    h->method = body[5];
    h->file_type = body[6];
    h->compsize = le32(&body[12]);
    h->origsize = le32(&body[16]);
    h->crc = le32(&body[20]);
    // The first body byte is the offset at which the name starts; the name has to end with a zero
    // inside the body.
    size_t i = body[0];
    while (i < n && body[i] != 0)
        h->name.push_back(body[i++]);
    if (i >= n)
        return REFDECODE_BAD_ARCHIVE;
    // Skips the 4 bytes of mark and size, the body and its CRC: a body of 40 at pos 0 leads to 48.
    // Extended headers follow, each with a 2-byte size, data and CRC, until a size of 0.
    size_t p = pos + 8 + n;
    for (;;) {
        if (p > arc.size() || arc.size() - p < 2)
            return REFDECODE_BAD_ARCHIVE;
        size_t m = le16(&arc[p]);
        p += 2;
        if (m == 0)
            break;
        if (arc.size() - p < m + 4)
            return REFDECODE_BAD_ARCHIVE;
        std::vector<uint8_t> ext(arc.begin() + static_cast<long>(p),
                                 arc.begin() + static_cast<long>(p + m));
        if (crc32_bitwise(ext) != le32(&arc[p + m]))
            return REFDECODE_BAD_ARCHIVE;
        p += m + 4;
    }
    h->data_pos = p;
    return REFDECODE_OK;
}

// The main header is headers[0] and has no data, so on success members[i] belongs to headers[i +
// 1]. On an error both vectors keep what was gathered before it.
int refdecode_archive(const std::vector<uint8_t> &arc, std::vector<refdecode_header> *headers,
                      std::vector<std::vector<uint8_t>> *members) {
    headers->clear();
    members->clear();
    refdecode_header h;
    int rc = refdecode_header_at(arc, 0, &h);
    if (rc != REFDECODE_OK || h.end_header)
        return REFDECODE_BAD_ARCHIVE;
    headers->push_back(h);
    size_t pos = h.data_pos;
    for (;;) {
        rc = refdecode_header_at(arc, pos, &h);
        if (rc != REFDECODE_OK)
            return rc;
        if (h.end_header)  // it must close the archive exactly
            return h.data_pos == arc.size() ? REFDECODE_OK : REFDECODE_BAD_ARCHIVE;
        headers->push_back(h);
        if (arc.size() - h.data_pos < h.compsize)
            return REFDECODE_BAD_ARCHIVE;
        std::vector<uint8_t> packed(arc.begin() + static_cast<long>(h.data_pos),
                                    arc.begin() + static_cast<long>(h.data_pos + h.compsize));
        std::vector<uint8_t> data;
        if (h.method == 0)
            data = packed;
        else if (h.method <= 3)
            rc = refdecode_m1(packed, h.origsize, &data, nullptr);
        else if (h.method == 4)
            rc = refdecode_m4(packed, h.origsize, &data, nullptr);
        else
            rc = REFDECODE_BAD_ARCHIVE;
        if (rc != REFDECODE_OK)
            return rc;
        // The size is compared too, since a stored member is copied without regard to origsize.
        if (data.size() != h.origsize || crc32_bitwise(data) != h.crc)
            return REFDECODE_BAD_CRC;
        members->push_back(data);
        pos = h.data_pos + h.compsize;
    }
}

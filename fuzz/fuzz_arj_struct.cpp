// Fuzz target: ARJ archives mutated by their structure.  The test is the
// one of fuzz_arj (the archive through the extractor and the loader, then
// the decoder); the custom mutator parses the input as main header, first
// member header, member data and the rest, changes one part (a header
// field, the body size, the name, the extra bytes, the extended headers, the
// member's data, or the member's unpacked bytes packed again with the
// project's encoders) and writes the archive back with every header CRC
// recomputed, so that the changes get past the header search and the header
// checks.  In half of the runs the member's data CRC is set to what the
// extractor computes for the new data, so that the data check passes too
// and the block decoder sees what the loader built.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/crc32.h"
#include "d8/decomp8.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/refdecode.h"
#include "tools/arjwrite.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

using bytes = std::vector<uint8_t>;

// Offsets of the fixed fields in a header body.
constexpr size_t OFF_FIRST_HDR_SIZE = 0;
constexpr size_t OFF_ARCHIVER = 1;
constexpr size_t OFF_NEEDED = 2;
constexpr size_t OFF_HOST = 3;
constexpr size_t OFF_FLAGS = 4;
constexpr size_t OFF_METHOD = 5;
constexpr size_t OFF_FILE_TYPE = 6;
constexpr size_t OFF_COMPSIZE = 12;
constexpr size_t OFF_ORIGSIZE = 16;
constexpr size_t OFF_CRC = 20;
constexpr size_t REPACK_MAX = 1 << 15;  // unpacked bytes the re-packing takes on

struct header {
    bytes body;
    std::vector<bytes> exts;  // extended headers' contents
};

// The input seen as an archive.  Whatever does not parse stays in tail.
struct archive {
    header main;
    bool has_member = false;
    header member;
    bytes data;  // the member's data: compsize bytes, or what the file holds of them
    bytes tail;  // everything after the data
};

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put16(bytes &out, size_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void put32(bytes &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One header at pos: magic, a body size from 1 to ARJ_HDR_MAX, the body,
// its CRC (not checked), extended headers up to a size of 0.
bool parse_header(const uint8_t *p, size_t n, size_t &pos, header &h) {
    if (pos + 4 > n || p[pos] != ARJ_MAGIC_FIRST || p[pos + 1] != ARJ_MAGIC_SECOND) return false;
    size_t size = p[pos + 2] | static_cast<size_t>(p[pos + 3]) << 8;
    if (size == 0 || size > ARJ_HDR_MAX || pos + 4 + size + 4 > n) return false;
    h.body.assign(p + pos + 4, p + pos + 4 + size);
    size_t q = pos + 4 + size + 4;
    for (;;) {
        if (q + 2 > n) return false;
        size_t m = p[q] | static_cast<size_t>(p[q + 1]) << 8;
        q += 2;
        if (m == 0) break;
        if (q + m + 4 > n) return false;
        h.exts.emplace_back(p + q, p + q + m);
        q += m + 4;
    }
    pos = q;
    return true;
}

// The fixed fields as the header reader sees them: a body shorter than 30
// bytes leaves the rest of its buffer as the main header's body left it.
bytes member_fields(const archive &a) {
    bytes f(ARJ_HDR_FIXED, 0);
    for (size_t i = 0; i < f.size() && i < a.main.body.size(); i++) f[i] = a.main.body[i];
    for (size_t i = 0; i < f.size() && i < a.member.body.size(); i++) f[i] = a.member.body[i];
    return f;
}

bool parse(const uint8_t *p, size_t n, archive &a) {
    size_t pos = 0;
    if (!parse_header(p, n, pos, a.main)) return false;
    size_t at = pos;
    if (parse_header(p, n, pos, a.member)) {
        a.has_member = true;
        bytes f = member_fields(a);
        size_t comp = le32(f.data() + OFF_COMPSIZE);
        size_t take = comp < n - pos ? comp : n - pos;
        a.data.assign(p + pos, p + pos + take);
        pos += take;
    } else {
        a.member = header{};
        pos = at;
    }
    a.tail.assign(p + pos, p + n);
    return true;
}

void put_header(bytes &out, const header &h, bool good_crc) {
    out.push_back(ARJ_MAGIC_FIRST);
    out.push_back(ARJ_MAGIC_SECOND);
    put16(out, h.body.size());
    out.insert(out.end(), h.body.begin(), h.body.end());
    uint32_t c = arjw_crc32(h.body.data(), h.body.size());
    put32(out, good_crc ? c : c ^ 1u);
    for (const bytes &e : h.exts) {
        put16(out, e.size());
        out.insert(out.end(), e.begin(), e.end());
        put32(out, arjw_crc32(e.data(), e.size()));
    }
    put16(out, 0);
}

bytes serialise(const archive &a, bool good_crcs) {
    bytes out;
    put_header(out, a.main, good_crcs);
    if (a.has_member) {
        put_header(out, a.member, good_crcs);
        out.insert(out.end(), a.data.begin(), a.data.end());
    }
    out.insert(out.end(), a.tail.begin(), a.tail.end());
    return out;
}

// A small random number generator seeded by the fuzzer, so that a run
// repeats from its seed.
struct rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(s >> 33);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// Writes a field of the member: into its body, into the main header's body
// where the member's body is too short and the reader would take the
// main header's leftover bytes, or into a body grown to hold it.
void set_field(archive &a, rng &r, size_t off, uint32_t value, size_t width) {
    bytes *body = &a.member.body;
    if (off + width > body->size()) {
        if (r.below(2) == 0 && off + width <= a.main.body.size()) {
            body = &a.main.body;
        } else {
            bytes f = member_fields(a);
            if (body->size() < off + width) {
                for (size_t i = body->size(); i < off + width; i++) body->push_back(i < f.size() ? f[i] : 0);
            }
        }
    }
    for (size_t i = 0; i < width; i++) (*body)[off + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// A size near the data's own, or one of the values that break sizes.
uint32_t some_size(rng &r, size_t own) {
    static const uint32_t special[] = {0, 1, 2, 3, 255, 256, 2047, 2048, 2049, 26623, 26624, 26625, 65535, 65536,
                                       0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    switch (r.below(4)) {
    case 0: return static_cast<uint32_t>(own);
    case 1: return static_cast<uint32_t>(own) + r.below(64) - 32;
    case 2: return special[r.below(sizeof special / sizeof special[0])];
    default: return r.next() >> r.below(32);
    }
}

// Mutates bytes with the fuzzer's byte-level mutations, up to max bytes.
void mutate_bytes(bytes &b, size_t max) {
    if (b.empty()) b.push_back(0);
    size_t size = b.size();
    if (max < size) max = size;
    b.resize(max + 1);  // room for growth; never empty
    size = LLVMFuzzerMutate(b.data(), size, max);
    b.resize(size);
}

// The member's unpacked bytes, when the strict reference reader accepts
// its data.
bool unpack(const archive &a, bytes *out) {
    bytes f = member_fields(a);
    uint32_t orig = le32(f.data() + OFF_ORIGSIZE);
    if (orig > REPACK_MAX) return false;
    int method = f[OFF_METHOD];
    if (method == 0) {
        *out = a.data;
        return true;
    }
    if (method > 4) return false;
    refdecode_stats st;
    int s = method == 4 ? refdecode_m4(a.data, orig, out, &st) : refdecode_m1(a.data, orig, out, &st);
    return s == REFDECODE_OK;
}

void repack(archive &a, rng &r, size_t max) {
    bytes plain;
    if (!unpack(a, &plain)) plain.clear();
    mutate_bytes(plain, plain.size() + 256 < REPACK_MAX ? plain.size() + 256 : REPACK_MAX);
    if (plain.size() > max) plain.resize(max);
    int method = static_cast<int>(r.below(5));
    a.data = arjw_pack(plain, method);
    set_field(a, r, OFF_METHOD, static_cast<uint32_t>(method), 1);
    set_field(a, r, OFF_COMPSIZE, static_cast<uint32_t>(a.data.size()), 4);
    set_field(a, r, OFF_ORIGSIZE, static_cast<uint32_t>(plain.size()), 4);
    set_field(a, r, OFF_CRC, arjw_crc32(plain.data(), plain.size()), 4);
}

// Body size cut (an 11-byte header takes its sizes from the main header) or
// grown.
void resize_body(header &h, rng &r) {
    size_t size;
    switch (r.below(3)) {
    case 0: size = 1 + r.below(ARJ_HDR_FIXED + 4); break;
    case 1: size = h.body.size() + 1 + r.below(16); break;
    default: size = 1 + r.below(static_cast<uint32_t>(h.body.size() + 8)); break;
    }
    if (size > ARJ_HDR_MAX) size = ARJ_HDR_MAX;
    while (h.body.size() < size) h.body.push_back(static_cast<uint8_t>(r.below(3) == 0 ? r.next() : 0));
    h.body.resize(size);
}

// The name and comment (after first_hdr_size), or the extra bytes before
// them, with first_hdr_size following the change.
void mutate_names(header &h, rng &r, bool extra) {
    if (h.body.empty()) return;
    size_t fhs = h.body[OFF_FIRST_HDR_SIZE];
    if (fhs > h.body.size()) fhs = h.body.size();
    size_t fixed = ARJ_HDR_FIXED < fhs ? ARJ_HDR_FIXED : fhs;
    bytes head(h.body.begin(), h.body.begin() + static_cast<ptrdiff_t>(fixed));
    bytes mid(h.body.begin() + static_cast<ptrdiff_t>(fixed), h.body.begin() + static_cast<ptrdiff_t>(fhs));
    bytes names(h.body.begin() + static_cast<ptrdiff_t>(fhs), h.body.end());
    if (extra) {
        mutate_bytes(mid, mid.size() + 32);
        if (fixed + mid.size() > 255) mid.resize(255 - fixed);
        if (!head.empty() && r.below(4) != 0) head[OFF_FIRST_HDR_SIZE] = static_cast<uint8_t>(fixed + mid.size());
    } else {
        mutate_bytes(names, names.size() + 32 < 600 ? names.size() + 32 : 600);
    }
    bytes body = head;
    body.insert(body.end(), mid.begin(), mid.end());
    body.insert(body.end(), names.begin(), names.end());
    if (body.empty()) body.push_back(0);
    if (body.size() > ARJ_HDR_MAX) body.resize(ARJ_HDR_MAX);
    h.body = body;
}

void mutate_exts(header &h, rng &r) {
    switch (r.below(3)) {
    case 0:
        if (h.exts.size() < 4) h.exts.push_back(bytes(1 + r.below(8), static_cast<uint8_t>(r.next())));
        break;
    case 1:
        if (!h.exts.empty()) h.exts.erase(h.exts.begin() + static_cast<ptrdiff_t>(r.below(static_cast<uint32_t>(h.exts.size()))));
        break;
    default:
        if (!h.exts.empty()) {
            bytes &e = h.exts[r.below(static_cast<uint32_t>(h.exts.size()))];
            mutate_bytes(e, e.size() + 16);
            if (e.empty()) e.push_back(0);
        }
        break;
    }
}

void mutate_member_header(archive &a, rng &r) {
    bytes f = member_fields(a);
    switch (r.below(12)) {
    case 0: set_field(a, r, OFF_COMPSIZE, some_size(r, a.data.size()), 4); break;
    case 1: set_field(a, r, OFF_ORIGSIZE, some_size(r, le32(f.data() + OFF_ORIGSIZE)), 4); break;
    case 2: set_field(a, r, OFF_METHOD, r.below(7), 1); break;
    case 3: set_field(a, r, OFF_FLAGS, f[OFF_FLAGS] ^ (1u << r.below(8)), 1); break;
    case 4: set_field(a, r, OFF_FIRST_HDR_SIZE, r.below(2) ? r.below(ARJ_HDR_FIXED + 8) : r.below(256), 1); break;
    case 5: set_field(a, r, OFF_HOST, r.below(3) ? 0 : r.below(12), 1); break;
    case 6: set_field(a, r, OFF_FILE_TYPE, r.below(4), 1); break;
    case 7: set_field(a, r, r.below(2) ? OFF_ARCHIVER : OFF_NEEDED, r.below(8), 1); break;
    case 8: resize_body(a.member, r); break;
    case 9: mutate_names(a.member, r, r.below(2) == 0); break;
    case 10: mutate_exts(a.member, r); break;
    default: {
        // Any byte of the header body.
        mutate_bytes(a.member.body, a.member.body.size() + 8);
        if (a.member.body.empty()) a.member.body.push_back(0);
        break;
    }
    }
}

void mutate_main_header(archive &a, rng &r) {
    switch (r.below(4)) {
    case 0: {
        // The fields a short member header takes from here.
        size_t off = OFF_COMPSIZE + 4 * r.below(3);
        if (a.main.body.size() < off + 4) a.main.body.resize(off + 4, 0);
        uint32_t v = some_size(r, a.data.size());
        for (size_t i = 0; i < 4; i++) a.main.body[off + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
        break;
    }
    case 1: resize_body(a.main, r); break;
    case 2: mutate_exts(a.main, r); break;
    default:
        mutate_bytes(a.main.body, a.main.body.size() + 8);
        if (a.main.body.empty()) a.main.body.push_back(0);
        break;
    }
}

// The CRC-32 that the extractor computes over the member's data as
// delivered, or the header's own value when the run gave nothing.
uint32_t delivered_crc(const bytes &arc, uint32_t otherwise) {
    FILE *f = fuzz_stream(arc.data(), arc.size());
    if (f == nullptr) return otherwise;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    crc = CRC_PRESET;
    if (d8_read_arj(&img, f) == D8_OK) d8_free(&img);
    return crc ^ CRC_PRESET;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_run_archive(data, size);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    rng r{seed * 0x9E3779B97F4A7C15u + 1};
    archive a;
    if (!parse(data, size, a) || r.below(32) == 0) {
        // Not an archive here (or now and then anyway): plain byte mutations.
        return LLVMFuzzerMutate(data, size, max_size);
    }
    if (!a.has_member) {
        // A member made from the tail's bytes.
        a.has_member = true;
        a.member.body.assign(ARJ_HDR_FIXED, 0);
        a.member.body[OFF_FIRST_HDR_SIZE] = ARJ_HDR_FIXED;
        a.member.body.push_back(0);
        a.member.body.push_back(0);
        a.data = a.tail;
        a.tail.clear();
        set_field(a, r, OFF_COMPSIZE, static_cast<uint32_t>(a.data.size()), 4);
    }
    size_t room = max_size > 64 ? max_size - 64 : 1;
    uint32_t what = r.below(20);
    if (what < 7) {
        mutate_bytes(a.data, room);
        if (r.below(2)) set_field(a, r, OFF_COMPSIZE, static_cast<uint32_t>(a.data.size()), 4);
    } else if (what < 10) {
        repack(a, r, room);
    } else if (what < 16) {
        mutate_member_header(a, r);
    } else if (what < 18) {
        mutate_main_header(a, r);
    } else {
        if (r.below(2)) mutate_bytes(a.tail, 64);
        else a.tail = arjw_end_header();
    }
    bool good_crcs = r.below(64) != 0;
    bytes out = serialise(a, good_crcs);
    if ((seed & 1u) != 0 && good_crcs && out.size() <= max_size) {
        // The data CRC the extractor will find, written where the reader
        // takes it from.
        bytes fields = member_fields(a);
        uint32_t c = delivered_crc(out, le32(fields.data() + OFF_CRC));
        if (a.member.body.size() >= OFF_CRC + 4 || a.main.body.size() < OFF_CRC + 4) {
            set_field(a, r, OFF_CRC, c, 4);
        } else {
            for (size_t i = 0; i < 4; i++) a.main.body[OFF_CRC + i] = static_cast<uint8_t>((c >> (8 * i)) & 0xFF);
        }
        out = serialise(a, good_crcs);
    }
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

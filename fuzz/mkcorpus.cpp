// Writes the seed corpora of the fuzz targets, made with the project's own
// encoders: DIR/<target>/<n> for the targets plain, arj, arj_struct,
// decode, decode_fast, main, decode_diff, block_diff, bmp, stream_diff, api, count,
// plan and png.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/arjwrite.h"
#include "tools/bmpwrite.h"
#include "tools/d8enc.h"
#include "tools/m1enc.h"
#include "tools/m4enc.h"

namespace {

using bytes = std::vector<uint8_t>;

void put(const std::string &dir, int n, const bytes &b) {
    std::string path = dir + "/" + std::to_string(n);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkcorpus DIR\n");
        return 2;
    }
    std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    const char *targets[] = {"plain", "arj", "arj_struct", "decode", "decode_fast", "main", "decode_diff", "block_diff", "bmp", "stream_diff", "api", "count", "plan", "png"};
    for (const char *t : targets) mkdir((root + "/" + t).c_str(), 0755);

    std::vector<bytes> d8s = {
        d8enc_type16(d8enc_test_picture(16, 8, 0)), d8enc_type32(d8enc_test_picture(16, 8, 1)), d8enc_type32(d8enc_test_picture(7, 5, 2)),
        d8enc_type16(d8enc_test_picture(3, 2, 3)),  d8enc_type32(d8enc_test_picture(40, 12, 4)),
    };
    d8enc_fields f;
    f.type = 32;
    f.width = 8;
    f.height = 4;
    f.code = {0x85, 0x85, 0x00, 0x8A, 0x8A, 0x7F};
    f.pixels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    d8s.push_back(d8enc_build(f));  // a run past the band and a short stream
    f.trailing = {1};
    d8s.push_back(d8enc_build(f));

    int n = 0;
    for (const bytes &d : d8s) {
        put(root + "/plain", n, d);
        put(root + "/main", n, d);
        // The streamed conversion against the whole image: mask positions,
        // then the container (plain, and archives of methods 0, 1 and 4).
        int k = 0;
        for (int container : {255, 0, 1, 4}) {
            bytes diff = {static_cast<uint8_t>(n * 13), static_cast<uint8_t>(container)};
            diff.insert(diff.end(), d.begin(), d.end());
            put(root + "/stream_diff", 4 * n + k, diff);
            put(root + "/api", 4 * n + k, diff);  // the public calls and the counts take the same input
            put(root + "/count", 4 * n + k++, diff);
        }
        n++;
    }
    n = 0;
    for (const bytes &d : d8s) {
        for (int method = 0; method <= 4; method++) {
            bytes a = arjw_archive(d, method);
            put(root + "/arj", n, a);
            put(root + "/arj_struct", n, a);
            put(root + "/main", 100 + n, a);
            n++;
        }
    }
    arjw_member m;
    m.name = "X.D8";
    m.data = d8s[0];
    m.ext_headers = {{1, 2, 3}};
    m.extra = {9, 9, 9, 9};
    m.host_system = 2;
    m.flags = 0x10;
    put(root + "/arj", n, arjw_archive(arjw_main_header(), {m, m}));
    put(root + "/arj_struct", n++, arjw_archive(arjw_main_header(), {m, m}));
    m.bad_header_crc = true;
    put(root + "/arj", n++, arjw_archive(arjw_main_header(), {m}));
    // Larger pictures, so that the structure-aware target's members cross
    // windows and progress periods.
    for (int method = 0; method <= 4; method++) {
        put(root + "/arj_struct", n++, arjw_archive(d8enc_type32(d8enc_test_picture(200, 120, method)), method));
        put(root + "/arj_struct", n++, arjw_archive(d8enc_type16(d8enc_test_picture(120, 100, method)), method));
    }

    // Headers that claim gigabytes the file does not hold: a method-1
    // member claiming an origsize of 2^31 - 1 whose D8 header claims a 2 GiB
    // pixel stream, with 40,000 real pixel bytes; a stored member whose
    // compsize of 2 GiB runs past the end of the file, with the same D8
    // claim; a stored member whose D8 header is bad, followed by 64 KiB of
    // zeros that nothing needs to read, and the same as a plain file.
    {
        d8enc_fields claim;
        claim.type = D8ENC_TYPE_RAW;
        claim.width = 32767;
        claim.height = 32767;
        claim.auto_sizes = false;
        claim.pixel_size = 0x7FF00000u;
        claim.palette.assign(16, 7);
        claim.palette_size = 16;
        claim.pixels.assign(40000, 3);
        arjw_member packed;
        packed.name = "PICTURE.D8";
        packed.method = 1;
        packed.data = d8enc_build(claim);
        packed.auto_sizes = false;
        packed.compsize = static_cast<uint32_t>(arjw_pack(packed.data, 1).size());
        packed.origsize = 0x7FFFFFFFu;
        put(root + "/arj_struct", n++, arjw_archive(arjw_main_header(), {packed}));
        arjw_member stored;
        stored.name = "PICTURE.D8";
        stored.auto_sizes = false;
        stored.compsize = 0x7FFFFFF0u;
        stored.origsize = 0x7FFFFFF0u;
        claim.palette.clear();
        claim.palette_size = 0;
        claim.pixels.assign(1900, 5);
        stored.data = d8enc_build(claim);
        bytes past = arjw_archive(arjw_main_header(), {stored});
        past.resize(2048);
        put(root + "/arj_struct", n++, past);
        bytes bad = d8s[0];
        bad[0] = 'X';
        bad.resize(bad.size() + 65536, 0);
        put(root + "/arj_struct", n++, arjw_archive(bad, 0));
        bytes bad_plain = {'X', 'd', 'b', 'G'};  // a bad header, then zeros
        bad_plain.resize(16384, 0);
        put(root + "/plain", 50, bad_plain);
    }

    n = 0;
    for (const bytes &d : d8s) {
        bytes one = m1enc_compress(d.data(), d.size(), nullptr);
        bytes four = m4enc_compress(d.data(), d.size());
        for (int which = 0; which < 2; which++) {
            const bytes &packed = which == 0 ? one : four;
            bytes seed = {static_cast<uint8_t>(d.size() & 0xFF), static_cast<uint8_t>((d.size() >> 8) & 0xFF),
                          static_cast<uint8_t>((d.size() >> 16) & 0xFF)};
            seed.insert(seed.end(), packed.begin(), packed.end());
            put(root + (which == 0 ? "/decode" : "/decode_fast"), n, seed);
            // The differential target: decoder and start countdown first
            // (countdown 0, 1 and 2048).
            for (int countdown = 0; countdown < 3; countdown++) {
                bytes diff = {static_cast<uint8_t>(which | countdown << 1)};
                diff.insert(diff.end(), seed.begin(), seed.end());
                put(root + "/decode_diff", 10 * n + 3 * which + countdown, diff);
            }
        }
        n++;
    }

    // The block decoder's differential target: the streams and palette of
    // type-32 files (see fuzz_block_diff.cpp for the layout).
    n = 0;
    for (const bytes &d : {d8enc_type32(d8enc_test_picture(16, 8, 1)), d8enc_type32(d8enc_test_picture(40, 12, 4)),
                           d8enc_type32(d8enc_test_picture(7, 5, 2)), d8enc_type32(d8enc_test_picture(300, 20, 3))}) {
        auto u16 = [&](size_t at) { return static_cast<size_t>(d[at] | d[at + 1] << 8); };
        size_t w = u16(8), h = u16(10), pal = u16(16), code = u16(18);
        size_t entries = pal / 4 < 127 ? pal / 4 : 127;
        bytes seed = {static_cast<uint8_t>((w - 1) & 0xFF), static_cast<uint8_t>((w - 1) >> 8),
                      static_cast<uint8_t>((h - 1) & 0x3F), static_cast<uint8_t>(n), static_cast<uint8_t>(n), 0,
                      static_cast<uint8_t>(entries)};
        seed.insert(seed.end(), d.begin() + 24, d.begin() + 24 + static_cast<ptrdiff_t>(4 * entries));
        seed.push_back(static_cast<uint8_t>(code & 0xFF));
        seed.push_back(static_cast<uint8_t>(code >> 8));
        seed.insert(seed.end(), d.begin() + 24 + static_cast<ptrdiff_t>(pal), d.end());
        put(root + "/block_diff", n++, seed);
    }

    // BMP files of every header kind, depth and compression.
    n = 0;
    const uint32_t headers[] = {BMPW_CORE, BMPW_INFO, BMPW_V4, BMPW_V5};
    const unsigned depths[][2] = {{1, BMPW_RGB}, {4, BMPW_RGB}, {4, BMPW_RLE4}, {8, BMPW_RGB}, {8, BMPW_RLE8}};
    for (uint32_t h : headers) {
        for (const auto &d : depths) {
            d8enc_picture p = d8enc_test_picture(13, 6, n);
            for (uint8_t &px : p.pixels) px = static_cast<uint8_t>(px % (1u << d[0]));
            bmpw_options o;
            o.header = h;
            o.bits = d[0];
            o.compression = d[1];
            o.top_down = h != BMPW_CORE && n % 2 == 1;
            o.colours = d[0] == 8 ? 200 : 0;
            bytes b = bmpw_write(p, o);
            if (!b.empty()) put(root + "/bmp", n++, b);
        }
    }

    // Pictures for the PNG writer (fuzz/fuzz_png.cpp): width and height
    // (two bytes each), palette_bits, level, the largest index, the
    // palette entries given, then indices.  Widths 1, 2, odd and the
    // largest; every bit depth; indices beyond the palette, and past the
    // palette's given entries.
    n = 0;
    const struct {
        unsigned w, h, bits, level, allowed, given;
    } pictures[] = {
        {1, 1, 8, 6, 0, 255},    {2, 1, 1, 0, 1, 2},      {7, 5, 1, 6, 1, 2},     {9, 3, 2, 1, 3, 4},
        {13, 7, 4, 12, 15, 16},  {33, 10, 5, 6, 31, 32},  {300, 2, 1, 9, 1, 2},   {299, 300, 8, 6, 255, 255},
        {10, 6, 1, 6, 5, 255},   {10, 6, 1, 3, 5, 2},     {5, 2, 0, 6, 1, 0},     {17, 9, 4, 10, 200, 16},
        {64, 48, 9, 6, 255, 128}, {8, 3, 2, 0, 6, 0},     {6, 4, 0, 6, 0, 1},     {1, 300, 3, 12, 7, 8},
    };
    for (const auto &q : pictures) {
        bytes b = {static_cast<uint8_t>((q.w - 1) & 0xFF), static_cast<uint8_t>((q.w - 1) >> 8),
                   static_cast<uint8_t>((q.h - 1) & 0xFF), static_cast<uint8_t>((q.h - 1) >> 8),
                   static_cast<uint8_t>(q.bits), static_cast<uint8_t>(q.level),
                   static_cast<uint8_t>(q.allowed), static_cast<uint8_t>(q.given)};
        d8enc_picture p = d8enc_test_picture(static_cast<uint16_t>(q.w), static_cast<uint16_t>(q.h), n);
        b.push_back(static_cast<uint8_t>(q.allowed));  // the largest index, at least once
        b.insert(b.end(), p.pixels.begin(), p.pixels.end() - 1);
        put(root + "/png", n++, b);
    }

    // Plans as the program writes them: names with escapes, a file not
    // examined, a unit of two files, and a comment.
    const char *plans[] = {
        "d8tobmp plan 1\n0\t0\t14\t12\t6815\t1798879565.690766585\t-\t5\tA.bmp\tPICS/A.D8\n"
        "3\t5\t0\t0\t-\t-\t-\t5\tB.bmp\tPICS/B.D8\n",
        "d8tobmp plan 1\n# run order\n0\t0\t11\t7\t100\t1.000000001\tr\t2\tX.bmp\ta/X.D8\n"
        "0\t0\t0\t0\t100\t2.000000000\t-\t2\tX.bmp\tb/X.D8\n",
        "d8tobmp plan 1\n0\t0\t1\t1\t9\t0.000000000\t-\t0\tt\\tab\\xff.bmp\tt\\tab\\xff.d8\n",
    };
    n = 0;
    for (const char *text : plans) put(root + "/plan", n++, bytes(text, text + std::strlen(text)));
    return 0;
}

// mkbenchdata: writes the files of the whole-process benchmark runs.
//
//   mkbenchdata DIR
//
// t16_64m.d8   type 16, 8192 x 8192 (64 MiB of pixels), image-like
// t16_64m.arj  the same file as the only member of an archive, method 1
// t16_256m.d8  type 16, 16384 x 16384 (256 MiB), t16_64m's picture two by
//              two times over, written row by row as it is tiled (a
//              picture of its own would take seconds to paint)
// t32_32m.d8   type 32, 8192 x 4096 (32 MiB of pixels), almost all raw
//              blocks (the code stream of a type-32 file is 16-bit sized)
// t32_32m.arj  the same, method 1
// t16_4m.d8    type 16, 2048 x 2048 (4 MiB), image-like
// t16_4m.arj   the same, method 1
// t16_4m.lzh   the identical method-1 bits as an -lh7- member of an LZH
//              archive (bench/lzhwrap.h), for lhasa
// small.d8     type 16, 64 x 64, image-like: the file of the many-small-
//              files run, which copies it
//
// The contents come from bench/benchdata.h with fixed seeds.  Exit status
// 0, 1 when a file cannot be made or written, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "bench/lzhwrap.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int ARCHIVE_METHOD = 1;
constexpr size_t D8_HEADER = 24;
constexpr int TILES = 2;  // t16_256m: t16_64m's picture TILES x TILES times

int write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    if (bytes.empty()) {
        std::fprintf(stderr, "mkbenchdata: nothing to write for %s\n", path.c_str());
        return 0;
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "mkbenchdata: cannot create %s\n", path.c_str());
        return 0;
    }
    size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
    int ok = std::fclose(f) == 0 && n == bytes.size();
    if (!ok) std::fprintf(stderr, "mkbenchdata: cannot write %s\n", path.c_str());
    return ok;
}

// Writes NAME.d8, NAME.arj and, with lzh, NAME.lzh holding the same
// packed bytes as the archive.
int write_set(const std::string &dir, const std::string &name, const std::vector<uint8_t> &d8, bool lzh) {
    arjw_member m;
    m.name = "PICTURE.D8";
    m.method = ARCHIVE_METHOD;
    m.data = d8;
    m.packed = arjw_pack(d8, ARCHIVE_METHOD);
    m.raw_packed = true;
    return write_file(dir + "/" + name + ".d8", d8) &&
           write_file(dir + "/" + name + ".arj", arjw_archive(arjw_main_header(), {m})) &&
           (!lzh || write_file(dir + "/" + name + ".lzh", lzh_lh7_archive(m.packed, d8, "PICTURE.D8")));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFFu);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
}

// Writes the plain D8 file d8 with its picture TILES x TILES times over:
// its header with the sizes made larger, its palette, then each row of
// the picture TILES times, the rows TILES times over.
int write_tiled(const std::string &path, const std::vector<uint8_t> &d8) {
    if (d8.size() < D8_HEADER) return 0;
    const size_t w = get16(d8.data() + 8), h = get16(d8.data() + 10);
    const size_t pixels_at = D8_HEADER + get16(d8.data() + 16) + get16(d8.data() + 18);
    if (w * TILES > 0x7FFF || h * TILES > 0x7FFF || pixels_at + w * h > d8.size()) return 0;
    std::vector<uint8_t> head(d8.begin(), d8.begin() + static_cast<ptrdiff_t>(pixels_at));
    put16(head.data() + 8, static_cast<uint32_t>(w * TILES));
    put16(head.data() + 10, static_cast<uint32_t>(h * TILES));
    const uint32_t pixel_size = static_cast<uint32_t>(w * h * TILES * TILES);
    put16(head.data() + 20, pixel_size & 0xFFFFu);
    put16(head.data() + 22, pixel_size >> 16);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "mkbenchdata: cannot create %s\n", path.c_str());
        return 0;
    }
    int ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    for (size_t y = 0; ok && y < h * TILES; y++) {
        const uint8_t *row = d8.data() + pixels_at + (y % h) * w;
        for (int t = 0; ok && t < TILES; t++) ok = std::fwrite(row, 1, w, f) == w;
    }
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "mkbenchdata: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkbenchdata DIR\n");
        return EXIT_USAGE;
    }
    const std::string dir = argv[1];
    const std::vector<uint8_t> t16_64m = d8enc_type16(bd_image_picture(8192, 8192, 11));
    int ok = write_set(dir, "t16_64m", t16_64m, false) && write_tiled(dir + "/t16_256m.d8", t16_64m) &&
             write_set(dir, "t32_32m", d8enc_type32(bd_block_picture(8192, 4096, 12)), false) &&
             write_set(dir, "t16_4m", d8enc_type16(bd_image_picture(2048, 2048, 13)), true) &&
             write_file(dir + "/small.d8", d8enc_type16(bd_image_picture(64, 64, 14)));
    return ok ? EXIT_OK : EXIT_FAILED;
}

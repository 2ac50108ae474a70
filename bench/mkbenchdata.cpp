// mkbenchdata: writes the files of the whole-process benchmark runs.
//
//   mkbenchdata DIR
//
// t16_64m.d8   type 16, 8192 x 8192 (64 MiB of pixels), image-like
// t16_64m.arj  the same file as the only member of an archive, method 1
// t32_32m.d8   type 32, 8192 x 4096 (32 MiB of pixels), almost all raw
//              blocks (the code stream of a type-32 file is 16-bit sized)
// t32_32m.arj  the same, method 1
// t16_4m.d8    type 16, 2048 x 2048 (4 MiB), image-like
// t16_4m.arj   the same, method 1
// t16_4m.lzh   the identical method-1 bits as an -lh7- member of an LZH
//              archive (bench/lzhwrap.h), for lhasa
//
// The contents come from bench/benchdata.h with fixed seeds.  Exit status
// 0, 1 when a file cannot be made or written, 2 on a usage error.
#include <cstdio>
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkbenchdata DIR\n");
        return EXIT_USAGE;
    }
    const std::string dir = argv[1];
    int ok = write_set(dir, "t16_64m", d8enc_type16(bd_image_picture(8192, 8192, 11)), false) &&
             write_set(dir, "t32_32m", d8enc_type32(bd_block_picture(8192, 4096, 12)), false) &&
             write_set(dir, "t16_4m", d8enc_type16(bd_image_picture(2048, 2048, 13)), true);
    return ok ? EXIT_OK : EXIT_FAILED;
}

// d8pack: packs an 8-bit palettised BMP file into a D8 file.
//
//   d8pack [-t 16|32] [-a METHOD] IN.bmp OUT.d8
//
// -t chooses the D8 type: 32 (block-coded, the default) or 16 (plain
// pixels).  -a METHOD (0 to 4) wraps the D8 file as the only member of an
// ARJ archive packed with that method.  The BMP's bottom row becomes the
// D8 file's first row, the order in which the converter writes it back.
// Exit status: 0 on success, 2 on a usage error, 1 when the input cannot
// be read or packed or the output cannot be written; every failure prints
// one line on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/arjwrite.h"
#include "tools/bmpread.h"
#include "tools/d8enc.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr uint32_t SIDE_MAX = 32767;  // the converter takes width and height as signed 16-bit

int usage(void) {
    std::fprintf(stderr, "usage: d8pack [-t 16|32] [-a METHOD] IN.bmp OUT.d8\n");
    return EXIT_USAGE;
}

// Parses a whole decimal number from lo to hi into *v; 0 on success.
int parse_int(const char *s, int lo, int hi, int *v) {
    char *end = nullptr;
    long n = std::strtol(s, &end, 10);
    if (end == s || *end != '\0') return 1;  // not a number
    if (n < lo || n > hi) return 1;          // out of range
    *v = static_cast<int>(n);
    return 0;
}

const char *bmp_problem(int status) {
    switch (status) {
    case BMPREAD_ERR_OPEN: return "cannot read the file";
    case BMPREAD_ERR_TRUNCATED: return "the file is cut short";
    default: return "not an uncompressed 8-bit palettised BMP";
    }
}

int write_file(const char *path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return 1;  // cannot create
    size_t put = std::fwrite(bytes.data(), 1, bytes.size(), f);
    int closed = std::fclose(f);
    f = nullptr;
    if (put != bytes.size() || closed != 0) return 1;  // short write or close failure
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int type = static_cast<int>(D8ENC_TYPE_BLOCK);
    int method = -1;  // -1: no archive
    std::vector<const char *> names;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "-t") == 0 || std::strcmp(a, "-a") == 0) {
            if (i + 1 >= argc) return usage();
            int v = 0;
            if (a[1] == 't') {
                if (parse_int(argv[i + 1], 16, 32, &v) != 0 || (v != 16 && v != 32)) return usage();
                type = v;
            } else {
                if (parse_int(argv[i + 1], 0, ARJW_METHOD_MAX, &v) != 0) return usage();
                method = v;
            }
            i++;
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage();
        } else {
            names.push_back(a);
        }
    }
    if (names.size() != 2) return usage();
    const char *in = names[0];
    const char *out = names[1];

    d8enc_picture pic;
    int st = bmpread_file(in, &pic);
    if (st != BMPREAD_OK) {
        std::fprintf(stderr, "d8pack: %s: %s\n", in, bmp_problem(st));
        return EXIT_FAILED;
    }
    if (pic.width > SIDE_MAX || pic.height > SIDE_MAX) {
        std::fprintf(stderr, "d8pack: %s: %ux%u is larger than %u pixels a side\n", in,
                     static_cast<unsigned>(pic.width), static_cast<unsigned>(pic.height),
                     static_cast<unsigned>(SIDE_MAX));
        return EXIT_FAILED;
    }
    std::vector<uint8_t> d8 = type == 16 ? d8enc_type16(pic) : d8enc_type32(pic);
    if (d8.empty()) {
        std::fprintf(stderr, "d8pack: %s: the block code exceeds 65535 bytes; try -t 16\n", in);
        return EXIT_FAILED;
    }
    if (method >= 0) d8 = arjw_archive(d8, method);
    if (write_file(out, d8) != 0) {
        std::fprintf(stderr, "d8pack: %s: cannot write the file\n", out);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

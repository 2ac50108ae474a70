// d8pack: packs a palettised BMP file into a D8 file.
//
//   d8pack [-t 16|32] [-a METHOD] [-v] IN.bmp OUT.d8
//
// By default the D8 file gives back every pixel and is the smaller of the
// two exact forms: type 16 (plain pixels), which always is one, and type
// 32 (block-coded), when that form stores the picture exactly and its code
// stream fits the 16-bit code_size; of equal sizes, type 32 is written.
// With -a the D8 files are compared, before archiving.  -t chooses the type
// outright; -t 32 on a picture it cannot store exactly (an odd width) is
// written all the same, with a warning that says how many pixels differ.
// -a METHOD (0 to 4) wraps the D8 file as the only member of an ARJ
// archive packed with that method.  The BMP's bottom row becomes the D8
// file's first row, the order in which the converter writes it back.
// Exit status: 0 on success, 2 on a usage error, 1 when the input cannot
// be read or packed or the output cannot be written; every failure prints
// one line on standard error.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/arjwrite.h"
#include "tools/bmpread.h"
#include "tools/cli.h"
#include "tools/d8enc.h"

namespace {

constexpr char PROG[] = "d8pack";

const char HELP[] =
    "Usage: d8pack [OPTION]... IN.bmp OUT.d8\n"
    "Pack a palettised BMP file (1, 4 or 8 bits per pixel; uncompressed, RLE8 or\n"
    "RLE4) into a D8 file, optionally wrapped in an ARJ archive.  IN or OUT may be\n"
    "'-' for standard input or output.\n"
    "\n"
    "  -t, --type=TYPE      16: plain pixels; 32: block-coded.  Default: the\n"
    "                       smaller exact one (32 on a tie; 16 when 32 would lose\n"
    "                       pixels or its code does not fit)\n"
    "  -a, --arj=METHOD     wrap the D8 file in an ARJ archive (member PICTURE.D8)\n"
    "                       packed with METHOD: 0 stored, 1-3 Huffman (LZ77 with\n"
    "                       Huffman codes), 4 fast\n"
    "  -v, --verbose        say which type was written and how large the file is\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "The output is written to a temporary file and renamed over OUT when complete.\n"
    "Exit status: 0 success, 1 the input cannot be packed or OUT not written,\n"
    "2 a usage error.\n"
    "\n"
    "Examples:\n"
    "  d8pack logo.bmp LOGO.D8              exact D8 file, type chosen for you\n"
    "  d8pack -t 16 -a 1 logo.bmp LOGO.ARJ  plain pixels in a method-1 archive\n"
    "  d8pack logo.bmp - > LOGO.D8          to standard output\n"
    "  convert photo.png -colors 256 -type palette BMP3:- | d8pack - PHOTO.D8\n";

// A whole decimal number of at most 5 digits into *v; 0 on success.
int parse_number(const char *s, long *v) {
    size_t n = std::strlen(s);
    if (n == 0 || n > 5) return 1;  // empty or too long
    long x = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return 1;  // not a digit
        x = x * 10 + (s[i] - '0');
    }
    *v = x;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option LONG_OPTIONS[] = {
        {"type", required_argument, nullptr, 't'},
        {"arj", required_argument, nullptr, 'a'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    cli_option type_opt;
    type_opt.name = "-t";
    cli_option arj_opt;
    arj_opt.name = "-a";
    bool verbose = false;
    cli_args args;
    cli_args_start(&args, PROG, argc, argv);
    for (int c; (c = cli_args_next(&args, "t:a:vhV", LONG_OPTIONS)) != -1;) {
        if (c == '?') return CLI_EXIT_USAGE;  // getopt_long's message printed
        if (cli_common_option(PROG, HELP, c)) return CLI_OK;  // help or version shown
        if (c == 'v') verbose = true;
        if (c == 't' && cli_set(PROG, &type_opt, optarg) != 0) return CLI_EXIT_USAGE;  // given twice
        if (c == 'a' && cli_set(PROG, &arj_opt, optarg) != 0) return CLI_EXIT_USAGE;  // given twice
    }
    const std::vector<std::string> &names = args.operands;
    long type = 0;  // 0: the exact default
    if (type_opt.value != nullptr && (parse_number(type_opt.value, &type) != 0 || (type != 16 && type != 32))) {
        return cli_usage_error(PROG, std::string("unknown type ") + type_opt.value + " (16 plain pixels, 32 block-coded)");
    }
    long method = -1;  // -1: no archive
    if (arj_opt.value != nullptr && (parse_number(arj_opt.value, &method) != 0 || method > ARJW_METHOD_MAX)) {
        return cli_usage_error(PROG, std::string("unknown method ") + arj_opt.value +
                                         " (0-4: 0 stored, 1-3 Huffman, 4 fast)");
    }
    if (names.size() < 2) return cli_usage_error(PROG, names.empty() ? "missing IN.bmp and OUT.d8" : "missing OUT.d8");
    if (names.size() > 2) return cli_usage_error(PROG, "extra operand " + names[2]);
    const std::string &in = names[0];
    const std::string &out = names[1];
    if (cli_same_file(in, out)) return cli_usage_error(PROG, out + " is the input itself");
    if (out == "-" && cli_stdout_is_terminal()) {
        return cli_usage_error(PROG, "standard output is a terminal: redirect it, or name an output file");
    }

    d8enc_picture pic;
    std::string why;
    const char *shown = in == "-" ? "(standard input)" : in.c_str();
    if (bmpread_file(in, &pic, &why) != BMPREAD_OK) {
        std::fprintf(stderr, "d8pack: %s: %s\n", shown, why.c_str());
        return CLI_EXIT_FAILED;
    }
    // The converter writes 2^palette_bits colour entries: enough for the
    // table, and for every index used, so that no pixel of its BMP points
    // past the table (entries the BMP lacks come out black).
    uint8_t top = 0;
    for (uint8_t v : pic.pixels) top = v > top ? v : top;
    while (pic.palette_bits < 8 && (1u << pic.palette_bits) <= top) pic.palette_bits++;
    std::vector<uint8_t> d8;
    uint32_t written = static_cast<uint32_t>(type);
    if (type == 0) {
        // The smaller of both exact forms.  With -a the D8 files are
        // compared, not the archives: the type is the same with and
        // without an archive, and the picture is archived only once.
        d8 = d8enc_exact(pic, &written);
    } else if (type == 16) {
        d8 = d8enc_type16(pic);
    } else {
        d8 = d8enc_type32_exact(pic);
        if (d8.empty()) {
            std::fprintf(stderr, "d8pack: %s: the block code exceeds the 65535 bytes its size field holds; "
                                 "use -t 16, or leave -t out\n", shown);
            return CLI_EXIT_FAILED;
        }
        const size_t lost = d8enc_type32_lost(pic);
        if (lost > 0) {
            std::fprintf(stderr, "d8pack: %s: warning: %zu pixel%s will differ: the last column of an odd-width "
                                 "picture is not stored (leave -t out for an exact file)\n",
                         shown, lost, lost == 1 ? "" : "s");
        }
    }
    if (d8.empty()) {
        std::fprintf(stderr, "d8pack: %s: the picture cannot be packed\n", shown);
        return CLI_EXIT_FAILED;
    }
    if (method >= 0) d8 = arjw_archive(d8, static_cast<int>(method));
    if (cli_write(out, d8, &why) != 0) {
        std::fprintf(stderr, "d8pack: %s: %s\n", out == "-" ? "(standard output)" : out.c_str(), why.c_str());
        return CLI_EXIT_FAILED;
    }
    if (verbose) {
        std::fprintf(stderr, "d8pack: %s: %ux%u, type %u%s, %zu bytes\n", shown, static_cast<unsigned>(pic.width),
                     static_cast<unsigned>(pic.height), static_cast<unsigned>(written),
                     method >= 0 ? (" in an ARJ archive, method " + std::to_string(method)).c_str() : "", d8.size());
    }
    return CLI_OK;
}

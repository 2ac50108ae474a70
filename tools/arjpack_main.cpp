// arjpack: wraps a file as the only member of an ARJ archive.
//
//   arjpack [-m METHOD] [-n NAME] IN OUT
//
// METHOD is 0 (stored), 1 to 3 (Huffman-coded LZ77, one format; the
// default 1) or 4 (LZ77 with fixed prefix codes, fast).  The archive holds
// a main header ("ARCHIVE.ARJ"), the member (named NAME, by default the
// input's file name, or "PICTURE.D8" for standard input) and the end
// header.  Exit status 0 on success, 2 for a bad command line, 1 when a
// file cannot be read or written.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/arjwrite.h"
#include "tools/cli.h"

namespace {

constexpr char PROG[] = "arjpack";
constexpr size_t NAME_MAX_BYTES = 255;  // a DOS path stays far below the header's limit
constexpr char STDIN_NAME[] = "PICTURE.D8";

const char HELP[] =
    "Usage: arjpack [OPTION]... IN OUT.arj\n"
    "Wrap a file (a D8 image, say) as the only member of an ARJ archive.  IN or OUT\n"
    "may be '-' for standard input or output.\n"
    "\n"
    "  -m, --method=METHOD  0 stored, 1-3 Huffman (LZ77 with Huffman codes; one\n"
    "                       format, the default 1), 4 fast (LZ77, fixed codes)\n"
    "  -n, --name=NAME      the member's name (default: IN's file name, or\n"
    "                       PICTURE.D8 for standard input)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "The output is written to a temporary file and renamed over OUT when complete.\n"
    "Exit status: 0 success, 1 IN cannot be read or OUT not written, 2 a usage\n"
    "error.\n"
    "\n"
    "Examples:\n"
    "  arjpack LOGO.D8 LOGO.ARJ                method 1, member LOGO.D8\n"
    "  arjpack -m 4 -n PIC.D8 logo.d8 PIC.ARJ  method 4, member PIC.D8\n"
    "  d8pack logo.bmp - | arjpack -m 0 - LOGO.ARJ\n";

}  // namespace

int main(int argc, char **argv) {
    static const struct option LONG_OPTIONS[] = {
        {"method", required_argument, nullptr, 'm'},
        {"name", required_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    cli_option method_opt;
    method_opt.name = "-m";
    cli_option name_opt;
    name_opt.name = "-n";
    cli_args args;
    cli_args_start(&args, PROG, argc, argv);
    for (int c; (c = cli_args_next(&args, "m:n:hV", LONG_OPTIONS)) != -1;) {
        if (c == '?') return CLI_EXIT_USAGE;  // getopt_long's message printed
        if (cli_common_option(PROG, HELP, c)) return CLI_OK;  // help or version shown
        if (c == 'm' && cli_set(PROG, &method_opt, optarg) != 0) return CLI_EXIT_USAGE;  // given twice
        if (c == 'n' && cli_set(PROG, &name_opt, optarg) != 0) return CLI_EXIT_USAGE;  // given twice
    }
    const std::vector<std::string> &files = args.operands;
    int method = 1;
    if (method_opt.value != nullptr) {
        const char *v = method_opt.value;
        if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '0' + ARJW_METHOD_MAX) {
            return cli_usage_error(PROG, std::string("unknown method ") + v + " (0-4: 0 stored, 1-3 Huffman, 4 fast)");
        }
        method = v[0] - '0';
    }
    if (files.size() < 2) return cli_usage_error(PROG, files.empty() ? "missing IN and OUT.arj" : "missing OUT.arj");
    if (files.size() > 2) return cli_usage_error(PROG, "extra operand " + files[2]);
    const std::string &in = files[0];
    const std::string &out = files[1];
    std::string name;
    if (name_opt.value != nullptr) {
        name = name_opt.value;
    } else if (in == "-") {
        name = STDIN_NAME;
    } else {
        size_t slash = in.rfind('/');
        name = slash == std::string::npos ? in : in.substr(slash + 1);
    }
    if (name.empty() || name.size() > NAME_MAX_BYTES) {
        return cli_usage_error(PROG, "a member name of 1 to 255 bytes is needed, not " + std::to_string(name.size()));
    }
    if (cli_same_file(in, out)) return cli_usage_error(PROG, out + " is the input itself");
    if (out == "-" && cli_stdout_is_terminal()) {
        return cli_usage_error(PROG, "standard output is a terminal: redirect it, or name an output file");
    }

    const char *shown = in == "-" ? "(standard input)" : in.c_str();
    std::vector<uint8_t> data;
    std::string why;
    if (cli_read(in, &data, &why) != 0) {
        std::fprintf(stderr, "arjpack: %s: %s\n", shown, why.c_str());
        return CLI_EXIT_FAILED;  // input unreadable
    }
    if (data.size() > 0xFFFFFFFFu) {
        std::fprintf(stderr, "arjpack: %s: too large for ARJ's 32-bit sizes\n", shown);
        return CLI_EXIT_FAILED;  // sizes would not fit
    }
    arjw_member m;
    m.name = name;
    m.method = static_cast<uint8_t>(method);
    m.data = std::move(data);
    std::vector<uint8_t> archive = arjw_archive(arjw_main_header(), {m});
    if (cli_write(out, archive, &why) != 0) {
        std::fprintf(stderr, "arjpack: %s: %s\n", out == "-" ? "(standard output)" : out.c_str(), why.c_str());
        return CLI_EXIT_FAILED;  // output not written
    }
    return CLI_OK;
}

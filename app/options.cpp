// The command line's options through getopt_long; the one check it cannot
// make (an empty directory or list name) and the one pair it cannot
// refuse (-q with -v) are made here.
#include "app/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/pngout.h"

namespace {

constexpr char PROGRAM_NAME[] = "d8tobmp";

// Long options that have no short form.
constexpr int OPT_INDEPENDENT = 256;
constexpr int OPT_FILES_FROM = 257;
constexpr int OPT_NO_SYNC = 258;
constexpr int OPT_PNG_LEVEL = 259;

constexpr char SHORT_OPTIONS[] = "vqso:rnt0f:hV";

const struct option LONG_OPTIONS[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"strict", no_argument, nullptr, 's'},
    {"output-dir", required_argument, nullptr, 'o'},
    {"recursive", no_argument, nullptr, 'r'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"test", no_argument, nullptr, 't'},
    {"independent", no_argument, nullptr, OPT_INDEPENDENT},
    {"files-from", required_argument, nullptr, OPT_FILES_FROM},
    {"null", no_argument, nullptr, '0'},
    {"no-sync", no_argument, nullptr, OPT_NO_SYNC},
    {"format", required_argument, nullptr, 'f'},
    {"png-level", required_argument, nullptr, OPT_PNG_LEVEL},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void usage_error(d8_options *o, int error, const char *arg) {
    o->action = OPTIONS_USAGE;
    o->error = error;
    o->error_arg = arg;
}

}  // namespace

void options_parse(int argc, char **argv, d8_options *o) {
    std::memset(o, 0, sizeof *o);
    o->action = OPTIONS_RUN;
    o->first_pattern = argc;
    o->format = FORMAT_BMP;
    o->png_level = PNG_LEVEL_DEFAULT;
    if (argc < 1) return;  // not even a program name: nothing to parse
    argv[0] = const_cast<char *>(PROGRAM_NAME);
    optind = 0;  // a fresh scan, POSIXLY_CORRECT looked at anew
    opterr = 1;  // getopt_long says what is wrong, in the GNU words
    for (;;) {
        int long_index = -1;
        int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, &long_index);
        if (c == -1) break;
        switch (c) {
        case 'v': o->verbose = 1; break;
        case 'q': o->quiet = 1; break;
        case 's': o->strict = 1; break;
        case 'r': o->recursive = 1; break;
        case 'n': o->no_clobber = 1; break;
        case 't': o->test = 1; break;
        case '0': o->null_names = 1; break;
        case OPT_INDEPENDENT: o->independent = 1; break;
        case OPT_NO_SYNC: o->no_sync = 1; break;
        case 'o':
            if (optarg[0] == 0) {
                usage_error(o, OPTIONS_ERR_NO_DIR, long_index >= 0 ? "--output-dir" : "-o");
                return;  // names no directory
            }
            o->output_dir = optarg;
            break;
        case OPT_FILES_FROM:
            if (optarg[0] == 0) {
                usage_error(o, OPTIONS_ERR_NO_LIST, "--files-from");
                return;  // names no list
            }
            o->files_from = optarg;
            break;
        case 'f':
            if (std::strcmp(optarg, "bmp") == 0) {
                o->format = FORMAT_BMP;
            } else if (std::strcmp(optarg, "png") == 0) {
                o->format = FORMAT_PNG;
            } else {
                usage_error(o, OPTIONS_ERR_FORMAT, optarg);
                return;  // no such format
            }
            break;
        case OPT_PNG_LEVEL: {
            char *end = nullptr;
            errno = 0;
            long level = std::strtol(optarg, &end, 10);
            if (optarg[0] == 0 || *end != 0 || errno != 0 || level < PNG_LEVEL_MIN || level > PNG_LEVEL_MAX) {
                usage_error(o, OPTIONS_ERR_LEVEL, optarg);
                return;  // no level
            }
            o->png_level = static_cast<int>(level);
            break;
        }
        case 'h': o->action = OPTIONS_HELP; return;
        case 'V': o->action = OPTIONS_VERSION; return;
        default: usage_error(o, OPTIONS_ERR_GETOPT, nullptr); return;  // getopt_long has said why
        }
    }
    if (o->quiet && o->verbose) {
        usage_error(o, OPTIONS_ERR_QUIET, nullptr);
        return;  // silent and talkative at once
    }
    o->first_pattern = optind;
}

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
constexpr int OPT_PLAN = 260;
constexpr int OPT_FROM_PLAN = 261;
constexpr int OPT_SHARD = 262;
constexpr int OPT_JSON = 263;

constexpr char SHORT_OPTIONS[] = "vqso:rnt0f:j:PhV";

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
    {"plan", optional_argument, nullptr, OPT_PLAN},
    {"from-plan", required_argument, nullptr, OPT_FROM_PLAN},
    {"shard", required_argument, nullptr, OPT_SHARD},
    {"jobs", required_argument, nullptr, 'j'},
    {"progress", no_argument, nullptr, 'P'},
    {"json", optional_argument, nullptr, OPT_JSON},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void usage_error(d8_options *o, int error, const char *arg) {
    o->action = OPTIONS_USAGE;
    o->error = error;
    o->error_arg = arg;
}

// A whole decimal number from 1 to max, or 0.
unsigned long whole_number(const char *text, const char **end_out, unsigned long max) {
    if (text[0] < '0' || text[0] > '9') return 0;  // strtoul would take a sign or spaces
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 10);
    *end_out = end;
    if (errno != 0 || n > max) return 0;
    return n;
}

// --shard=K/N into o: 0, or -1 when it is no such pair.
int parse_shard(const char *text, d8_options *o) {
    const char *end = text;
    unsigned long k = whole_number(text, &end, 1000000);
    if (k == 0 || *end != '/') return -1;
    unsigned long n = whole_number(end + 1, &end, 1000000);
    if (n == 0 || *end != 0 || k > n) return -1;
    o->shard = static_cast<unsigned>(k);
    o->shards = static_cast<unsigned>(n);
    return 0;
}

}  // namespace

void options_parse(int argc, char **argv, d8_options *o) {
    std::memset(o, 0, sizeof *o);
    o->action = OPTIONS_RUN;
    o->first_pattern = argc;
    o->format = FORMAT_BMP;
    o->png_level = PNG_LEVEL_DEFAULT;
    o->shard = o->shards = 1;
    o->jobs = 1;
    int shard_given = 0;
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
        case OPT_PLAN: o->plan = optarg != nullptr && optarg[0] != 0 ? optarg : "-"; break;
        case OPT_JSON: o->json = optarg != nullptr && optarg[0] != 0 ? optarg : "-"; break;
        case OPT_FROM_PLAN:
            if (optarg[0] == 0) {
                usage_error(o, OPTIONS_ERR_PLAN, "--from-plan");
                return;  // names no plan
            }
            o->from_plan = optarg;
            break;
        case OPT_SHARD:
            if (parse_shard(optarg, o) != 0) {
                usage_error(o, OPTIONS_ERR_SHARD, optarg);
                return;  // no such slice
            }
            shard_given = 1;
            break;
        case 'j': {
            const char *end = optarg;
            unsigned long jobs = whole_number(optarg, &end, JOBS_MAX);
            if (jobs == 0 || *end != 0) {
                usage_error(o, OPTIONS_ERR_JOBS, optarg);
                return;  // no number of workers
            }
            o->jobs = static_cast<int>(jobs);
            break;
        }
        case 'P': o->progress = 1; break;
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
    if (o->from_plan != nullptr && (optind < argc || o->files_from != nullptr || o->plan != nullptr)) {
        usage_error(o, OPTIONS_ERR_PLAN, "--from-plan");
        return;  // the plan names the files
    }
    if (o->plan != nullptr && shard_given) {
        usage_error(o, OPTIONS_ERR_PLAN, "--shard");
        return;  // a plan is of the whole run; its slices are taken from it
    }
}

// The command line's options, read left to right until the first pattern:
// each option an exact word, "--" the end of them, "--output-dir" with its
// value after '=' or in the next argument.
#include "app/options.h"

#include <cstring>

namespace {

constexpr char OUTPUT_DIR_LONG[] = "--output-dir";

int is(const char *a, const char *short_form, const char *long_form) {
    return (short_form != nullptr && std::strcmp(a, short_form) == 0) || std::strcmp(a, long_form) == 0;
}

}  // namespace

void options_parse(int argc, char **argv, d8_options *o) {
    std::memset(o, 0, sizeof *o);
    o->action = OPTIONS_RUN;
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            i++;
            break;  // the patterns follow
        }
        if (is(a, "-v", "--verbose")) {
            o->verbose = 1;
        } else if (is(a, "-s", "--strict")) {
            o->strict = 1;
        } else if (is(a, "-r", "--recursive")) {
            o->recursive = 1;
        } else if (is(a, "-n", "--no-clobber")) {
            o->no_clobber = 1;
        } else if (is(a, "-t", "--test")) {
            o->test = 1;
        } else if (is(a, nullptr, "--independent")) {
            o->independent = 1;
        } else if (is(a, "-o", OUTPUT_DIR_LONG)) {
            if (i + 1 >= argc || argv[i + 1][0] == 0) {
                o->action = OPTIONS_USAGE;
                o->error = OPTIONS_ERR_NO_DIR;
                o->error_arg = a;
                return;  // nothing follows
            }
            o->output_dir = argv[++i];
        } else if (std::strncmp(a, OUTPUT_DIR_LONG, sizeof OUTPUT_DIR_LONG - 1) == 0 &&
                   a[sizeof OUTPUT_DIR_LONG - 1] == '=') {
            const char *value = a + sizeof OUTPUT_DIR_LONG;
            if (value[0] == 0) {
                o->action = OPTIONS_USAGE;
                o->error = OPTIONS_ERR_NO_DIR;
                o->error_arg = OUTPUT_DIR_LONG;
                return;  // "--output-dir=" names no directory
            }
            o->output_dir = value;
        } else if (is(a, "-h", "--help")) {
            o->action = OPTIONS_HELP;
            return;
        } else if (is(a, "-V", "--version")) {
            o->action = OPTIONS_VERSION;
            return;
        } else {
            break;  // the first pattern, whatever it looks like
        }
    }
    o->first_pattern = i;
}

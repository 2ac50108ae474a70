// The command line of d8tobmp, parsed by getopt_long as every GNU tool
// parses it: options may stand anywhere among the patterns, short ones
// bundle ("-vr") and take attached values ("-oDIR"), long ones take
// "--output-dir=DIR" or "--output-dir DIR" and unambiguous prefixes
// ("--indep"), and "--" ends them.  POSIXLY_CORRECT stops the options at
// the first pattern, as getopt_long does.  An unknown option or a missing
// value is told by getopt_long's own line, then "Try 'd8tobmp --help' for
// more information.".
//
//   -v --verbose          report each file and a summary on standard error
//   -q --quiet            no lines on standard error (the status stays)
//   -s --strict           a file that is no D8 image counts as a failure too
//   -o --output-dir=D     write the BMP files into D (made with its parents)
//   -r --recursive        match in the pattern's directory and every folder below
//   -n --no-clobber       keep a BMP file that exists
//   -t --test             load and decode every match, write nothing
//   --independent         dither masks from their start for every file
//   --files-from=FILE     more names to convert, one a line (- : standard input)
//   -0 --null             the names of --files-from end in NUL, not newline
//   --no-sync             leave durability to the system (scratch outputs)
//   -f --format=F         bmp (the default) or png
//   --png-level=N         PNG compression level, 0 (stored) to 12
//   --plan[=FILE]         write the run's plan (- or none: standard output), convert nothing
//   --from-plan=FILE      convert the files of a plan, each from its own mask positions
//   --shard=K/N           only the K-th of N slices of the plan (1 <= K <= N)
//   -j --jobs=N           N worker processes (1 to 256; 1: the run as one process)
//   -P --progress         a progress line on standard error while it is a terminal
//   --json[=FILE]         one JSON object per file and a summary (- or none: standard output)
//   -h --help, -V --version
#pragma once

// What the command line asks for.
constexpr int OPTIONS_RUN = 0;      // convert the patterns
constexpr int OPTIONS_HELP = 1;     // -h: show the help
constexpr int OPTIONS_VERSION = 2;  // -V: show the version
constexpr int OPTIONS_USAGE = 3;    // a usage error: error names it

// Usage errors.
constexpr int OPTIONS_ERR_NONE = 0;
constexpr int OPTIONS_ERR_NO_DIR = 1;     // -o (or --output-dir) with an empty directory name
constexpr int OPTIONS_ERR_STDIN = 2;      // "-" with other patterns, or with -o, -r, -n or --files-from
constexpr int OPTIONS_ERR_GETOPT = 3;     // getopt_long has said what (unknown option, missing value)
constexpr int OPTIONS_ERR_QUIET = 4;      // -q and -v together
constexpr int OPTIONS_ERR_NO_LIST = 5;    // --files-from with an empty file name
constexpr int OPTIONS_ERR_FORMAT = 6;     // -f with neither bmp nor png (error_arg: the value)
constexpr int OPTIONS_ERR_LEVEL = 7;      // --png-level outside 0 to 12, or no number (error_arg: the value)
constexpr int OPTIONS_ERR_SHARD = 8;      // --shard not K/N with 1 <= K <= N (error_arg: the value)
constexpr int OPTIONS_ERR_JOBS = 9;       // -j not a number from 1 to JOBS_MAX (error_arg: the value)
constexpr int OPTIONS_ERR_PLAN = 10;      // --from-plan with patterns or --files-from, or with --plan;
                                          // --plan with --shard; an empty plan name (error_arg: the option)

constexpr int JOBS_MAX = 256;

// Output formats.
constexpr int FORMAT_BMP = 0;
constexpr int FORMAT_PNG = 1;

struct d8_options {
    int action;              // OPTIONS_*
    int error;               // OPTIONS_USAGE: OPTIONS_ERR_*
    const char *error_arg;   // OPTIONS_USAGE: the option at fault
    int verbose;             // -v
    int quiet;               // -q
    int strict;              // -s
    int recursive;           // -r
    int no_clobber;          // -n
    int test;                // -t
    int independent;         // --independent
    int null_names;          // -0
    int no_sync;             // --no-sync
    int format;              // -f: FORMAT_*
    int png_level;           // --png-level (PNG_LEVEL_DEFAULT of app/pngout.h unless given)
    const char *output_dir;  // -o: the directory, or null
    const char *files_from;  // --files-from: the list's name ("-": standard input), or null
    const char *plan;        // --plan: where the plan goes ("-": standard output), or null
    const char *from_plan;   // --from-plan: the plan's name ("-": standard input), or null
    unsigned shard, shards;  // --shard=K/N: K and N; 1 and 1 when not given
    int jobs;                // -j: worker processes, 1 when not given
    int progress;            // -P
    const char *json;        // --json: where the records go ("-": standard output), or null
    int first_pattern;       // index in argv of the first pattern (argc when there is none)
};

// Reads the options of argv into *o; getopt_long moves the patterns to
// the end of argv, from o->first_pattern on, in the order given.  -h and
// -V answer at once, whatever follows them.  argv[0] becomes the
// program's name, so that getopt_long's lines begin "d8tobmp: " however
// the program was started.
void options_parse(int argc, char **argv, d8_options *o);

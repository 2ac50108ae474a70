// The command line of d8tobmp: options first, then the patterns.
//
// An argument is an option only when it comes before the first pattern
// and is exactly one of the words below; "--" ends the options, and any
// other argument, one that begins with '-' included, is the first pattern,
// so an old command line means what it meant.  A long option's value
// follows '=' or comes as the next argument ("--output-dir=OUT",
// "--output-dir OUT"); -o takes the next argument.
//
//   -v --verbose       report each file and a summary on standard error
//   -s --strict        exit status 2 when a match was not converted
//   -o --output-dir D  write the BMP files into D (made with its parents)
//   -r --recursive     match in the pattern's directory and every folder below
//   -n --no-clobber    keep a BMP file that exists
//   -t --test          load and decode every match, write nothing
//   --independent      dither masks from their start for every file
//   -h --help, -V --version
#pragma once

// What the command line asks for.
constexpr int OPTIONS_RUN = 0;      // convert the patterns
constexpr int OPTIONS_HELP = 1;     // -h: show the help
constexpr int OPTIONS_VERSION = 2;  // -V: show the version
constexpr int OPTIONS_USAGE = 3;    // a usage error: error names it

// Usage errors.
constexpr int OPTIONS_ERR_NONE = 0;
constexpr int OPTIONS_ERR_NO_DIR = 1;  // -o (or --output-dir) without a directory
constexpr int OPTIONS_ERR_STDIN = 2;   // "-" with other patterns, or with -o, -r or -n

struct d8_options {
    int action;              // OPTIONS_*
    int error;               // OPTIONS_USAGE: OPTIONS_ERR_*
    const char *error_arg;   // OPTIONS_USAGE: the option at fault
    int verbose;             // -v
    int strict;              // -s
    int recursive;           // -r
    int no_clobber;          // -n
    int test;                // -t
    int independent;         // --independent
    const char *output_dir;  // -o: the directory, or null
    int first_pattern;       // index in argv of the first pattern (argc when there is none)
};

// Reads the options of argv into *o.  -h and -V answer at once, whatever
// follows them.
void options_parse(int argc, char **argv, d8_options *o);

// What the command lines of d8pack and arjpack share: parsing them with
// getopt_long, reading the input ("-" is standard input), options that
// may be given twice only with the same value, and writing the output the
// way the converter writes its BMP files: into a temporary file beside the
// output, renamed over it only when every byte is written and the file is
// closed ("-" is standard output, refused when that is a terminal).  An
// output that is the input itself is refused before anything is written.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr int CLI_OK = 0;
constexpr int CLI_EXIT_FAILED = 1;  // the input cannot be read or packed, the output not written
constexpr int CLI_EXIT_USAGE = 2;   // a bad command line

// An option's value as given on the command line.
struct cli_option {
    const char *name = "";   // as shown in messages, e.g. "-t"
    const char *value = nullptr;  // null: not given
};

// A command line being parsed with getopt_long, which does what the tools'
// command lines need: bundled short options (-vt16), values attached or
// apart (-t16, -t 16, --type=16, --type 16), unambiguous prefixes of long
// options (--ty), "--" ending the options, a lone "-" as an operand.  The
// operands are collected in their order, wherever they stand among the
// options (even with POSIXLY_CORRECT set, as the tools always allowed).
struct cli_args {
    std::string prog;          // the bare program name getopt_long prints
    std::vector<char *> argv;  // argv, but argv[0] is prog
    std::vector<std::string> operands;
};

// Starts parsing argv as program prog.  The messages of getopt_long name
// argv[0], so it is replaced by prog ("d8pack", not the path it was run
// by).  One command line at a time: getopt_long keeps its state in
// globals, which this resets.
void cli_args_start(cli_args *a, const char *prog, int argc, char **argv);

// The next option, as getopt_long reads short_options (without a leading
// '+' or '-', which this adds) and long_options: its short letter (a long
// option's val), with its value in optarg; operands go to a->operands.
// -1 when none is left.  '?' for an unknown or ambiguous option, a missing
// value or a value given to an option that takes none: getopt_long's
// message and "Try 'prog --help' for more information." are printed, and
// the caller exits with CLI_EXIT_USAGE.
int cli_args_next(cli_args *a, const char *short_options, const struct option *long_options);

// The options every tool shares: 'h' (-h/--help) prints help on standard
// output, 'V' (-V/--version) "prog (d8tobmp) VERSION".  1 when c was one of
// them (the caller then exits with CLI_OK), else 0.
int cli_common_option(const char *prog, const char *help, int c);

// Records value for option o.  0, or 1 when o was given before with
// another value (the message is printed, prog: -t given twice: 16 and 32).
int cli_set(const char *prog, cli_option *o, const char *value);

// Prints "prog: message" and the pointer to --help on standard error and
// returns CLI_EXIT_USAGE.
int cli_usage_error(const char *prog, const std::string &message);

// Reads the whole file (or standard input for "-").  0, or 1 with *why set.
int cli_read(const std::string &path, std::vector<uint8_t> *bytes, std::string *why);

// 1 when out names the same file as in (an existing file, or the same
// name); "-" is never the same as a file.
int cli_same_file(const std::string &in, const std::string &out);

// 1 when "-" would write to a terminal.
int cli_stdout_is_terminal(void);

// Writes bytes to path (temporary file and rename; an existing file's
// permissions are kept) or to standard output for "-".  0, or 1 with
// *why set; a failed write leaves an existing file as it was and no
// temporary file behind.
int cli_write(const std::string &path, const std::vector<uint8_t> &bytes, std::string *why);

// What the command lines of d8pack and arjpack share: reading the input
// ("-" is standard input), options that may be given twice only with the
// same value, and writing the output the way the converter writes its
// BMP files: into a temporary file beside the output, renamed over it
// only when every byte is written and the file is closed ("-" is standard
// output, refused when that is a terminal).  An output that is the input
// itself is refused before anything is written.
#pragma once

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

// The options every tool shares: -h/--help prints help on standard output,
// -V/--version "prog (d8tobmp) VERSION".  1 when a was one of them (the
// caller then exits with CLI_OK), else 0.
int cli_common_option(const char *prog, const char *help, const char *a);

// Records value for option o.  0, or 1 when o was given before with
// another value (the message is printed, prog: -t given twice: 16 and 32).
int cli_set(const char *prog, cli_option *o, const char *value);

// Prints "prog: message" and the pointer to --help on standard error and
// returns CLI_EXIT_USAGE.
int cli_usage_error(const char *prog, const std::string &message);

// When argument a (at argv[*i]) is the option short_name ("-t"),
// long_name ("--type") or one of their joined forms ("-t32", "--type=32"),
// sets *value to its value, taken from the next argument when not joined
// (and advancing *i), and returns 1; returns 0 when a is another argument,
// and -1 (message printed) when the value is missing.
int cli_match(const char *prog, int argc, char **argv, int *i, const char *short_name, const char *long_name,
              const char **value);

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

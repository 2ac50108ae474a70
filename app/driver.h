// The batch driver: expands one file-name pattern and converts every
// matching D8 file into a BMP file in the current directory.
//
// Command line: d8tobmp [-v] [-s] PATTERN, d8tobmp --help, d8tobmp
// --version.  An argument is an option only when it comes before the
// pattern and is exactly one of -v/--verbose, -s/--strict, -h/--help,
// -V/--version; "--" ends the options, and any other first argument is the
// pattern, whatever it begins with.  Arguments after the pattern are
// ignored.
//
// Without options nothing is printed and the exit status is 1 without a
// pattern, 3 when nothing matches, 4 when the directory could not be
// listed for lack of memory, 0 otherwise, whatever became of the single
// files.  -s makes it 2 when a matched file was not converted; -v reports
// each match and a summary on standard error.  A BMP file is written to a
// temporary file first and renamed over its name only when every write
// succeeded, so a failure never costs a file that was there.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>

#include "d8/decomp8.h"

constexpr int D8TOBMP_EXIT_OK = 0;
constexpr int D8TOBMP_EXIT_NO_PATTERN = 1;   // also: the heap was found damaged
constexpr int D8TOBMP_EXIT_STRICT = 2;       // -s: a matched file was not converted
constexpr int D8TOBMP_EXIT_NO_MATCH = 3;
constexpr int D8TOBMP_EXIT_NO_MEMORY = 4;    // the directory could not be listed: out of memory

// What became of one file: the step that decided it and what the report
// says about it.
constexpr int OUTCOME_CONVERTED = 0;    // the BMP was written
constexpr int OUTCOME_NO_INPUT = 1;     // the input cannot be opened (sys_errno)
constexpr int OUTCOME_LOAD = 2;         // d8_read failed (result, d8)
constexpr int OUTCOME_DECODE = 3;       // d8_decompress failed (result, d8)
constexpr int OUTCOME_NO_NAME = 4;      // no memory for the output name
constexpr int OUTCOME_SELF = 5;         // the output would replace the input itself
constexpr int OUTCOME_NOT_REGULAR = 6;  // the output name is no regular file (out_mode)
constexpr int OUTCOME_NOT_WRITTEN = 7;  // creating, writing or renaming failed (sys_errno)

constexpr size_t OUTCOME_NAME_MAX = NAME_MAX + 8;  // a bare name and ".bmp", with room to spare

struct convert_outcome {
    int result;           // what convert_file returns
    int step;             // OUTCOME_*
    int sys_errno;        // OUTCOME_NO_INPUT, OUTCOME_NOT_WRITTEN: the failed call's errno, 0 if none
    d8_detail d8;         // OUTCOME_LOAD, OUTCOME_DECODE, OUTCOME_CONVERTED: the loader's detail
    d8_header hdr;        // the file's header, once loaded
    char out_name[OUTCOME_NAME_MAX];  // the output name, "" before it was made
    int out_existed;      // 1 when a file of the output name existed before
    mode_t out_mode;      // its st_mode (stat: what a symbolic link points to)
    int out_symlink;      // 1 when the output name is a symbolic link
    dev_t old_dev;        // that file's identity
    ino_t old_ino;
    dev_t new_dev;        // OUTCOME_CONVERTED: the written file's identity
    ino_t new_ino;
};

// The program.
int d8tobmp_main(int argc, char **argv);

// Converts the D8 file at path; the BMP goes into the current directory,
// under path's last component with the extension ".bmp".  Returns 0, a D8
// status from loading or decoding, or -1 when the input cannot be opened
// or the output cannot be written (or would replace the input itself, or
// its name is not a regular file).
int convert_file(const char *path);

// convert_file, telling in *o what became of the file.
int convert_file_outcome(const char *path, convert_outcome *o);

// The progress callback of a conversion: does nothing.
void no_progress(void);

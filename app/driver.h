// The batch driver: expands the file-name patterns of the command line
// and converts every matching D8 file into a BMP file.
//
// Command line: d8tobmp [OPTION]... [--] PATTERN... (app/options.h).
// The matches of all patterns are converted one after another, in byte
// order of their paths (app/matchlist.h).  Each BMP goes into the current
// directory, or the -o directory, under the match's bare name (with -r its
// path below the pattern's directory) with the extension ".bmp".  It is
// written to a temporary file first and renamed over its name only when
// every write succeeded, so a failure never costs a file that was there.
// "-" as the only pattern reads one D8 file from standard input and
// writes its BMP to standard output.
//
// Success is silent.  A matched D8 image or ARJ archive that is not
// converted gets one line on standard error, the program's name first
// ("d8tobmp: PICS/A.D8: not converted: damaged (...)"), and makes the exit
// status 2; a file that is no D8 image at all is passed over in silence
// (-s counts it as a failure too).  -v reports every file and a summary
// instead, -q says nothing.  The exit status is 0 when every D8 image
// converted, 1 without a pattern, 2 on a usage error or a failed file, 3
// when nothing matches, 4 when a directory could not be listed (memory, a
// fault of the system).
#pragma once

#include "app/outcome.h"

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

// The same for a request: 0 also for a file kept (-n) or tested (-t).
int convert_request_outcome(const convert_request *req, convert_outcome *o);

// The batch driver: expands one file-name pattern and converts every
// matching D8 file into a BMP file in the current directory.
//
// Exit status: 1 without an argument, 3 when nothing matches, 0 otherwise,
// whatever became of the single files.  Nothing is printed.  A BMP file is
// written to a temporary file first and renamed over its name only when
// every write succeeded, so a failure never costs a file that was there.
#pragma once

// The program: argv[1] is the pattern, further arguments are ignored.
int d8tobmp_main(int argc, char **argv);

// Converts the D8 file at path; the BMP goes into the current directory,
// under path's last component with the extension ".bmp".  Returns 0, a D8
// status from loading or decoding, or -1 when the input cannot be opened
// or the output cannot be written (or would replace the input itself).
int convert_file(const char *path);

// The progress callback of a conversion: does nothing.
void no_progress(void);

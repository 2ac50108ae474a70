// The --json report: one JSON object a line (JSON Lines), one for each
// file of the run in run order, then one summary object.  Each object and
// its newline are put together whole in one buffer and handed to one
// write_all (io/writeall.h), so a record never mixes with other output;
// a record of at most WRITE_ALL_CALL bytes (every record whose names are
// of ordinary length) is one system call.  Keys come in the order below,
// with no spaces; numbers are decimal integers.
//
// A file's record:
//   {"record":"file","path":"PICS/SUNSET.D8","output":"SUNSET.bmp","outcome":"converted",
//    "status":0,"reason":"","width":320,"height":200,"type":32,"archive_method":-1,
//    "start_left":0,"start_up":0,"end_left":3,"end_up":5,"left_blends":14,"up_blends":5}
//   record          "file"
//   path            the input as matched (json_file.path)
//   path_hex        only when path is not valid UTF-8: its bytes, two lower-case hex digits a byte
//   output          the output's name, "" when none was made
//   output_hex      only when output is not valid UTF-8, as path_hex
//   outcome         what became of the file, one word, as the report's line says it:
//                   "converted" (the output was written), "tested" (-t: decoded, the output
//                   would be written), "kept" (-n: the existing output kept), "failed" (not
//                   converted), "skipped" (not decoded: the report's "skipped" lines), "changed"
//                   (a planned file changed since it was planned: size, time or blend counts)
//   status          the library's D8_STATUS_* of the decode (<d8/d8.h>), -1 when it never ran
//   reason          the words the report says of a failure (d8_strerror's, or the report's line),
//                   "" on success
//   reason_hex      only when reason is not valid UTF-8, as path_hex
//   width, height   the picture's size, 0 when not known
//   type            the D8 type, 16 plain or 32 block-coded, 0 when not known
//   archive_method  the ARJ method 0-4 of the member the picture came from, -1 for a plain file
//   start_left, start_up  the dither-mask positions before the file (left 0-10, up 0-6)
//   end_left, end_up      and after it
//   left_blends, up_blends  the blends of flat blocks with the left and the upper neighbour
//                           made in the file
//
// The summary, the run's last line:
//   {"record":"summary","matched":7,"written":3,"replaced":0,"kept":1,"failed":3,"changed":0,
//    "exit_status":2}
//   record       "summary"
//   matched      files converted or tried
//   written      outputs written (with -t: that would be)
//   replaced     of them, those that replaced an output written earlier in this run
//   kept         -n: existing outputs kept
//   failed       files not converted
//   changed      planned files that changed since they were planned
//   exit_status  the program's exit status
//
// Strings are JSON-escaped: the quote and the backslash with a backslash,
// \b \f \n \r \t by name, the other control characters, DEL and the C1
// controls (U+0080 to U+009F) as \u00XX, so that no byte of a record can
// reach a terminal as a control sequence; other UTF-8 is kept as it is.
// A name is bytes and need not be UTF-8: a string that is not valid UTF-8
// (an overlong form, a surrogate, a code above U+10FFFF, a stray or cut
// sequence) is carried with each byte that begins no well-formed sequence
// as \ufffd (U+FFFD, the replacement character), the rest as above, and
// its exact bytes follow in the _hex field; a valid UTF-8 string has no
// _hex field.
#pragma once

#include <cstddef>

#include "app/outcome.h"

// One file of the run (the record above, field for field).  No pointer
// may be null.
struct json_file {
    const char *path;               // the input as matched (bytes, maybe not UTF-8)
    const char *output;             // the output name, "" when none was made
    const char *outcome;            // "converted", "tested", "kept", "failed", "skipped" or "changed"
    int status;                     // D8_STATUS_* of the decode, -1 when it never ran
    const char *reason;             // the report's words for a failure, "" on success
    unsigned width, height, type;   // 0 when not known
    int archive_method;             // -1 plain file, else the ARJ method 0-4
    unsigned start_left, start_up;  // mask positions before the file
    unsigned end_left, end_up;      // and after it
    unsigned long long left_blends, up_blends;  // the file's blend counts
};

// The run's counts (the summary above).
struct json_summary {
    unsigned long matched, written, replaced, kept, failed, changed;
    int exit_status;
};

// Write one record and its newline to fd with one write_all.  0, or -1
// with errno set: EINVAL for a null pointer, ENOMEM when a record longer
// than one of two names of OUTCOME_NAME_MAX bytes and their reason found
// no memory to be put together in, else write_all's.
int json_write_file(int fd, const json_file *f);
int json_write_summary(int fd, const json_summary *s);

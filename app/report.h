// The words of d8tobmp: its help and version texts, the usage errors, and
// the report of -v, one line per matched file in the order converted and a
// summary line:
//
//   PICS/SUNSET.D8 -> SUNSET.bmp (320x200, 256 colours, block-coded, ARJ method 1)
//   PICS/x.d8 -> x.bmp (replaces the x.bmp written from PICS/X.D8 earlier in this run; 4x2, ...)
//   PICS/BAD.D8: not converted: damaged (the pixel stream ends early)
//   PICS/README: not converted: not a D8 image
//   PICS/X.ARJ: not converted: archive damaged (CRC mismatch)
//   PICS/Y.D8: not written to Y.bmp: No space left on device; the existing Y.bmp is unchanged
//   x.bmp: skipped: the output x.bmp would replace the input itself
//   PICS/OLD.D8: kept the existing OLD.bmp (-n)
//   7 files matched: 3 written, 1 kept, 3 not converted
//
// Names are printed so that no byte of them can split a line or reach the
// terminal as a control sequence: the backslash and control characters
// are escaped in C's way ("\\", "\n", "\t", other controls in octal:
// "\033"), bytes that are not UTF-8 (and UTF-8 C1 controls) in hex
// ("\xff"), so that a byte of a broken name is told from a control
// character; everything else is printed as it is.  Each line is written
// with one call, so lines from one run stay whole.
#pragma once

#include <cstddef>
#include <cstdio>

#include "app/outcome.h"

// Usage, options, exit statuses and examples; the name and version.
void report_help(FILE *f);
void report_version(FILE *f);

// The line for one file; replaced_from, when not null, is the path of the
// earlier match whose output this one replaced (OUTCOME_TAKEN: that wrote
// the output this one was refused).
void report_outcome(FILE *f, const convert_outcome *o, const char *replaced_from);

// The same line for a file that was not converted, the program's name in
// front: what a run without -v says of a failure.
void report_failure(FILE *f, const convert_outcome *o, const char *earlier);

// 1 when o is of a file that is no D8 image at all: neither the D8 nor the
// ARJ signature, an archive whose first member lacks the D8 signature, or
// a symbolic link that leads nowhere.  Such a file is passed over in
// silence and is no failure but under -s.
int report_foreign(const convert_outcome *o);

// The run's counts for the summary line.
struct report_counts {
    unsigned long matched;   // files converted or tried
    unsigned long written;   // BMP files written (with -t: that would be)
    unsigned long replaced;  // of them, those that replaced a BMP written earlier in this run
    unsigned long kept;      // -n: existing BMP files kept
    unsigned long failed;    // not converted
    int no_clobber;          // -n was given: the kept count is shown
    int test;                // -t: the counts are of a run that writes nothing
};
void report_summary(FILE *f, const report_counts *c);

// The run's lines that are not about one file.
void report_no_pattern(FILE *f);
// The list of --files-from (name, "-" for standard input) could not be
// read: errno err, 0 when it holds a NUL byte and -0 was not given, or
// -1 when it names no file at all.
void report_list_error(FILE *f, const char *name, int err);
// A pattern that matched nothing; err is why its directory could not be
// read, or 0.
void report_no_match(FILE *f, const char *pattern, int err);
// A folder below a pattern's directory that -r skips.
void report_unreadable(FILE *f, const char *dir, int err);
// The listing failed: dir (null when unknown) and errno err.
void report_no_listing(FILE *f, const char *dir, int err);
// The heap was found damaged: the run ends with status 1.
void report_heap_damage(FILE *f);
// The folder dir could not be synced (errno err): the names given there
// may not survive a power cut.
void report_sync_failed(FILE *f, const char *dir, int err);
// The plan name could not be read (bad_line 1) or written (bad_line 0),
// errno err; or, damaged 1, it is no plan of this version, damaged at
// line bad_line (0: not known).
void report_plan_error(FILE *f, const char *name, int err, size_t bad_line, int damaged);
// The records of --json could not be written to name ("-": standard
// output), errno err.
void report_json_error(FILE *f, const char *name, int err);
// The worker processes of -j could not be started or one of them failed.
void report_workers_failed(FILE *f, int err);
// A fault of the output that hit more files after the first.
void report_repeated_fault(FILE *f, int err, unsigned long more);
// Usage errors: an option (OPTIONS_ERR_* of app/options.h; for
// OPTIONS_ERR_GETOPT getopt_long has said what, and only the line that
// points at --help follows), the output directory of -o (err 0: it exists
// and is no directory, else why it cannot be made), standard output a
// terminal.
void report_usage_error(FILE *f, int error, const char *arg);
void report_output_dir(FILE *f, const char *dir, int err);
void report_stdout_terminal(FILE *f);

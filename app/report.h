// The words of d8tobmp: its help and version texts, and the report of -v,
// one line per matched file in the order converted and a summary line:
//
//   PICS/SUNSET.D8 -> SUNSET.bmp (320x200, 256 colours, block-coded, ARJ method 1)
//   PICS/x.d8 -> x.bmp (replaces the x.bmp written from PICS/X.D8 earlier in this run; 4x2, ...)
//   PICS/BAD.D8: not converted: not a D8 image, or damaged (the pixel stream ends early)
//   PICS/X.ARJ: not converted: archive damaged (CRC mismatch)
//   SUNSET.bmp: not written: No space left on device; the existing SUNSET.bmp is unchanged
//   x.bmp: skipped: the output x.bmp would replace the input itself
//   4 files matched: 3 converted, 1 not converted
//
// Each line is written with one call, so lines from one run stay whole.
#pragma once

#include <cstdio>

#include "app/driver.h"

// Usage, options, exit statuses and an example; the name and version.
void report_help(FILE *f);
void report_version(FILE *f);

// The line for one match at path; dir is the search's directory part, and
// replaced_from, when not null, the bare name of the earlier match whose
// output this one replaced.
void report_outcome(FILE *f, const char *path, const convert_outcome *o, const char *dir,
                    const char *replaced_from);

// The reason of a failed load or decode, as the report words it.
const char *report_d8_reason(const convert_outcome *o, char *buf, size_t size);

// The run's lines that are not about one file.
void report_summary(FILE *f, unsigned long matched, unsigned long converted);
void report_extra_arguments(FILE *f, int ignored);
void report_no_pattern(FILE *f);
void report_no_match(FILE *f, const char *pattern);
void report_no_listing(FILE *f);

// The -P (--progress) line: one line on a terminal, redrawn in place as
// pv and rsync draw theirs, "\r", the text, then "\033[K" (erase to the
// end of the line) for what a longer text before left behind:
//
//   12 of 345 files, 12.3 MiB of 2.1 GiB, 2 failed, 0:12 elapsed, 34:46 left
//
// It is drawn only when the descriptor given at the start is a terminal
// (never into a pipe or a file), at most every PROGRESS_INTERVAL_MS on
// the monotonic clock, and never as wide as the terminal (its width asked
// at every draw, PROGRESS_COLUMNS_DEFAULT when it does not say): the text
// stops one column short of the edge, where a terminal would wrap or let
// the erase take the last character, and drops words, then details,
// before it is cut.  The time left is the bytes not done at the rate of
// those done, once PROGRESS_ETA_AFTER_MS have passed and a byte is done
// ("--:--" before, and when it passes 99:59:59).  Sizes are in binary
// units with one decimal ("1023 B", "1.0 KiB", "16.0 EiB").
//
// A report line must not land in the middle of the progress line: the
// caller calls progress_clear before each, and the next progress_step
// draws the line again at once.  SIGINT, SIGTERM and SIGHUP (those not
// inherited as ignored) are caught while the line is active: the handler
// erases the line with one write, puts back the action that was in place
// before progress_start (tempout's, which removes a hidden output, or the
// default) and raises the signal again, so it ends the process as it
// would have; it makes only async-signal-safe calls.  Start the line
// after the program's own handlers are installed (tempout_install_signals).
#pragma once

#include <cstddef>

constexpr unsigned long long PROGRESS_INTERVAL_MS = 100;   // at most ten draws a second
constexpr unsigned PROGRESS_COLUMNS_DEFAULT = 80;          // a terminal that does not say its width
constexpr unsigned long long PROGRESS_ETA_AFTER_MS = 1000;  // a rate measured over a second at least
constexpr size_t PROGRESS_TEXT_MAX = 256;  // the longest text: every number at its widest fits

// The numbers of one line.
struct progress_numbers {
    unsigned long files_done, files_total;
    unsigned long long bytes_done, bytes_total;
    unsigned long failures;
    unsigned long long elapsed_ms;  // since progress_start
};

// Starts the line on fd when fd is a terminal; otherwise nothing is ever
// written and progress_active gives 0.  The clock starts now; the first
// draw comes PROGRESS_INTERVAL_MS later, so a run shorter than that shows
// no line at all.
void progress_start(int fd, unsigned long files_total, unsigned long long bytes_total);

// The run so far: draws the line when PROGRESS_INTERVAL_MS have passed
// since the last draw, or at once when progress_clear erased it.
void progress_step(unsigned long files_done, unsigned long long bytes_done, unsigned long failures);

// Erases the line if it is drawn ("\r\033[K"): before a report line.
void progress_clear(void);

// Erases the line and puts back the signal actions: the end of the run.
void progress_end(void);

// 1 between progress_start on a terminal and progress_end, else 0.
int progress_active(void);

// The text of the line for n (no "\r", no erase), zero-terminated: the
// longest form that takes at most columns - 1 characters and size - 1
// bytes, the shortest cut to them when none does; returns its length.
size_t progress_format(char *out, size_t size, unsigned columns, const progress_numbers *n);

// Tests: the clock in milliseconds that the line reads in place of
// CLOCK_MONOTONIC; nullptr puts the monotonic clock back.
void progress_set_clock_for_test(unsigned long long (*clock_ms)(void));

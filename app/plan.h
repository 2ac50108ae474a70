// The plan of a run: its files in run order, each with the dither-mask
// positions it starts from and the blends it makes.  Whether a block
// blends, and with which neighbour, is a fact of the file alone (the
// positions only choose which mask applies), so the positions a file
// starts from in one sequential run are the sums of the counts of the
// files before it, modulo 11 and 7.  With them any file can be converted
// on its own and give the bytes of that run: in any order, by several
// processes, on several machines.
//
// Files that share an output name form a unit: the later ones replace
// (or, with -o and -r, are refused) the output of the earlier ones, and
// which of them wins depends on which succeed.  A unit is converted whole,
// in run order, by one process, at the turn of its first file.
//
// The plan as a file, versioned by its first line and stable:
//
//   d8tobmp plan 1
//   LEFT<TAB>UP<TAB>LEFT_BLENDS<TAB>UP_BLENDS<TAB>BYTES<TAB>MTIME<TAB>R<TAB>REL<TAB>OUTPUT<TAB>PATH
//
// one line per file in run order: the start positions (0-10, 0-6), the
// raw blend counts, the input's size in bytes and modification time
// (seconds.nanoseconds since the epoch) as planned, "r" when a later file
// replaces its output ("-" when none does), the bytes of PATH before the
// name its output takes below the output directory, the output name below
// the output directory, and the path; names escaped as the report
// escapes them (so no name holds a tab or a newline).  Lines that begin
// with "#" are comments.
#pragma once

#include <d8/d8.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr char PLAN_FIRST_LINE[] = "d8tobmp plan 1";
constexpr uint64_t PLAN_FILE_WORK = 16384;  // the work of a file beside its bytes, for the slices

struct plan_entry {
    size_t path;                   // offset in the plan's text of the NUL-terminated path
    size_t rel;                    // bytes of the path before its name below the output directory
    size_t output;                 // offset of the NUL-terminated output name (below the output directory)
    unsigned start_left, start_up; // the positions it starts from
    unsigned long long left, up;   // its blend counts
    uint64_t size;                 // the input's bytes as planned
    int64_t mtime_sec;             // and its modification time
    long mtime_nsec;
    int known;                     // 1 when the input could be examined when planned (size and time hold)
    int replaced;                  // 1 when a later entry has the same output name
    size_t unit;                   // the first entry of its output name (itself when none is before it)
    uint64_t before;               // the work of the entries before it (bytes and PLAN_FILE_WORK each)
};

struct plan {
    char *text;
    size_t text_used, text_size;
    plan_entry *entries;
    size_t count, entries_size;
    uint64_t work;  // of all entries
};

// Results.
constexpr int PLAN_OK = 0;
constexpr int PLAN_ERR_MEMORY = 1;
constexpr int PLAN_ERR_READ = 2;    // the plan could not be read (errno)
constexpr int PLAN_ERR_FORMAT = 3;  // the plan is no plan of this version, or a line of it is damaged

// The mask positions after a file of those blend counts that starts at
// start: the sums modulo the tables' sizes, 11 and 7.
d8_masks plan_after(d8_masks start, unsigned long long left, unsigned long long up);

void plan_start(plan *p);

// Adds an entry for path (rel as above) with the output name output and
// its counts and input's size and time (known 0: not examined); start
// positions and units are set by plan_finish.  PLAN_OK or PLAN_ERR_MEMORY.
int plan_add(plan *p, const char *path, size_t rel, const char *output, unsigned long long left,
             unsigned long long up, int known, uint64_t size, int64_t mtime_sec, long mtime_nsec);

// Sets every entry's start positions from the counts before it, its unit
// and replaced mark, and the work before it.  PLAN_OK or PLAN_ERR_MEMORY.
int plan_finish(plan *p);

// Writes the plan to fd.  0, or -1 with errno.
int plan_write(int fd, const plan *p);

// Reads a plan written by plan_write from fd and finishes it; a damaged
// line names its number in *bad_line.  PLAN_OK or PLAN_ERR_*.
int plan_read(int fd, plan *p, size_t *bad_line);

// The entry's path and output name.
const char *plan_path(const plan *p, size_t i);
const char *plan_output(const plan *p, size_t i);

// The order in which the entries are converted: each unit whole at the
// turn of its first entry.  Fills order (p->count entries).
void plan_order(const plan *p, size_t *order);

// 1 when entry i (the first of its unit) falls into slice k (1 to n) of
// n slices of about equal work, contiguous in run order.
int plan_in_slice(const plan *p, size_t i, unsigned k, unsigned n);

void plan_free(plan *p);

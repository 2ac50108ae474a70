// What became of one file of a run: the request the driver converts it by
// and the outcome the report says (app/report.h).
#pragma once

#include <d8/d8.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

constexpr int D8TOBMP_EXIT_OK = 0;
constexpr int D8TOBMP_EXIT_NO_PATTERN = 1;   // also: the heap was found damaged
constexpr int D8TOBMP_EXIT_STRICT = 2;       // a matched file was not converted; a usage error
constexpr int D8TOBMP_EXIT_NO_MATCH = 3;
constexpr int D8TOBMP_EXIT_NO_LISTING = 4;   // a directory could not be listed (memory, the system)

// What became of one file: the step that decided it and what the report
// says about it.
constexpr int OUTCOME_CONVERTED = 0;    // the BMP was written
constexpr int OUTCOME_NO_INPUT = 1;     // the input cannot be opened (sys_errno)
constexpr int OUTCOME_LOAD = 2;         // the file did not load (result, err)
constexpr int OUTCOME_DECODE = 3;       // the file did not decode (result, err)
constexpr int OUTCOME_SELF = 5;         // the output would replace the input itself
constexpr int OUTCOME_NOT_REGULAR = 6;  // the output name is no regular file (out_mode)
constexpr int OUTCOME_NOT_WRITTEN = 7;  // making the folder, creating, writing or renaming failed (sys_errno)
constexpr int OUTCOME_KEPT = 8;         // -n: a file of the output name exists and was kept
constexpr int OUTCOME_TESTED = 9;       // -t: loaded and decoded, the output would be written
constexpr int OUTCOME_INPUT_NOT_REGULAR = 10;  // the input is no regular file (in_mode), as one swapped since
constexpr int OUTCOME_DANGLING = 11;     // the input is a symbolic link that leads nowhere
constexpr int OUTCOME_UNSAFE_NAME = 12;  // -r and a listed name with a ".." component: not opened
constexpr int OUTCOME_REPEAT = 13;       // the same file to the same output, converted already in this run
constexpr int OUTCOME_PENDING = 14;      // written, waiting in the run's group to be made durable and named
constexpr int OUTCOME_TAKEN = 15;        // -o, -r: an earlier match of this run wrote that output already
constexpr int OUTCOME_CHANGED = 16;      // a planned file changed since it was planned (size, time or counts)
constexpr int D8TOBMP_EXIT_CHANGED = 5;  // a planned file changed since it was planned

// The output name: the output directory, the match's name below it, and
// room for the extension; a longer one is not written (ENAMETOOLONG).
constexpr size_t OUTCOME_NAME_MAX = PATH_MAX + NAME_MAX + 8;

// One file to convert and where its BMP goes.
struct convert_request {
    const char *path;     // the input
    const char *out_rel;  // the name the BMP gets below out_dir, before its extension is set
    const char *out_dir;  // "" for the current directory, else the directory ending in '/'
    int no_clobber;       // -n: a file of the output name is kept
    int test_only;        // -t: nothing is written
    int want_identity;    // 1: the written file's new_dev and new_ino are filled in
    int once;             // 1: a file converted already to the same output is not again (OUTCOME_REPEAT)
    int group;            // 1: the finished output waits in the run's group (OUTCOME_PENDING)
    int durable;          // 1: the data is synced before the output is named
    int exclusive;        // 1 (-o, -r): an output written earlier in this run is not replaced (OUTCOME_TAKEN)
    int png;              // 1 (-f png): a PNG file named .png, else a BMP file named .bmp
    int png_level;        // its compression level
    int count_blends;     // 1: the file's blend counts are taken as it decodes (blends in the outcome)
    int planned;          // 1: the file was planned: its size, time and counts are checked (OUTCOME_CHANGED)
    uint64_t plan_size;   // planned: the input's bytes, time and blend counts as planned
    int64_t plan_sec;
    long plan_nsec;
    int plan_known;       // planned: 1 when size and time were known
    unsigned long long plan_left, plan_up;
};

struct convert_outcome {
    const char *path;     // the input, as requested
    int result;           // what convert_file returns
    int step;             // OUTCOME_*
    int sys_errno;        // OUTCOME_NO_INPUT, OUTCOME_NOT_WRITTEN: the failed call's errno, 0 if none
    int dir_fault;        // OUTCOME_NOT_WRITTEN: 1 when the output's folder took no file (made, or created in)
    d8_error err;         // OUTCOME_LOAD, OUTCOME_DECODE, OUTCOME_CONVERTED: the library's record of the file
    unsigned colours;     // the picture's palette entries, once it began to decode
    int out_existed;      // 1 when a file of the output name existed before
    mode_t out_mode;      // its st_mode (stat: what a symbolic link points to)
    mode_t in_mode;       // OUTCOME_INPUT_NOT_REGULAR: the input's st_mode
    int out_symlink;      // 1 when the output name is a symbolic link
    dev_t old_dev;        // that file's identity
    ino_t old_ino;
    dev_t new_dev;        // OUTCOME_CONVERTED and want_identity: the written file's identity
    ino_t new_ino;
    size_t earlier;       // OUTCOME_TAKEN: the number of the match that wrote the output
    d8_masks start;       // the mask positions before the file
    d8_masks end;         // and after it
    d8_blends blends;     // its blend counts, when counted
    int counted;          // 1 when blends holds them
    int called;           // 1 once the library was called for the file (err holds its verdict)
    uint64_t in_bytes;    // the input's bytes, once examined
    char out_name[OUTCOME_NAME_MAX];  // the output name, "" before it was made; last, so that a
                                      // record waiting in a group keeps only the bytes of the name
};


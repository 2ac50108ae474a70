// The files one run converts: the matches of every pattern on the command
// line, each path once, in byte order of the paths.
//
// A match's path is the pattern's directory part as written, then (for a
// search down the tree) the folders below it, then the bare name, so
// "PICS/*.D8" finds "PICS/SUNSET.D8" and, searching down, "PICS/1990/X.D8".
// The part after the pattern's directory is the match's name relative to
// where its BMP goes: "SUNSET.D8", "1990/X.D8".  One pattern gives its
// directory's matches in byte order of their names, as the search reports
// them; several patterns (a shell's expansion, in any order) give exactly
// the list of the one pattern that matches them all.
//
// Searching down a tree, the pattern's last component is matched in its
// directory and in every directory below it; hidden folders are skipped
// and symbolic links to folders are not followed, so a walk cannot loop.
// A search down the tree can be told one folder to leave out (the output
// directory, by device and inode), so that a run into a folder inside the
// tree never converts its own outputs.  Symbolic links that lead nowhere
// are listed too, so that the conversion can say why it passes them over.
//
// A pattern whose name part holds no wildcard names a file: a dot name
// given so is found, where a search passes dot names over.
//
// Names can also come from a list (one a line, or NUL-separated): each
// one is a path as it stands, no wildcard expanded and no directory
// searched, joined with the patterns' matches.  Its name relative to the
// output directory is the path without its leading "/" and "./", as tar
// mirrors a listed tree.
//
// The whole list is taken before the first file is converted: a listing
// that fails (memory, a fault of the system) converts nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Results of match_add_pattern.
constexpr int MATCH_OK = 0;
constexpr int MATCH_ERR_MEMORY = 2;  // the list did not fit into memory
constexpr int MATCH_ERR_SYSTEM = 3;  // the system failed to list a directory (fault_dir, fault_errno)
constexpr int MATCH_ERR_NUL = 4;     // a list of lines holds a NUL byte (it was made for -0)

// One match: offsets into the list's text.
struct match_entry {
    size_t path;  // offset of the NUL-terminated path
    size_t rel;   // bytes of the path before its name relative to the output directory
};

struct match_list {
    char *text;            // the paths, each NUL-terminated
    size_t text_used;      // bytes of text in use
    size_t text_size;      // bytes of the text block
    match_entry *entries;  // the matches, in byte order of their paths once finished
    size_t count;          // matches listed
    size_t entries_size;   // entries of the entries block
    int fault_errno;       // MATCH_ERR_SYSTEM: errno of the failed listing
    char *fault_dir;       // MATCH_ERR_SYSTEM: the directory it failed on ("" for the current one), or null
};

// What one pattern found.
struct match_pattern_result {
    size_t added;   // matches it added (a path already listed counts again)
    int top_errno;  // errno when its own directory could not be read (ENOENT: missing), else 0
};

// Called for a folder below a pattern's directory that cannot be read
// (searching down only); the walk skips it and goes on.
typedef void (*match_unreadable_fn)(const char *dir, int err);

// How a pattern is searched.
struct match_walk {
    int down;                        // also in every folder below the pattern's directory
    match_unreadable_fn unreadable;  // null: unreadable folders are skipped in silence
    int skip_dir;                    // 1: the folder (skip_dev, skip_ino) is not entered
    dev_t skip_dev;
    ino_t skip_ino;
};

// Starts an empty list.
void match_start(match_list *list);

// Adds the matches of pattern.  MATCH_OK, or a MATCH_ERR_* status after
// which the list should be released: the list then holds what was found
// before the failure.
int match_add_pattern(match_list *list, const char *pattern, const match_walk *walk, match_pattern_result *result);

// Adds every name of the list read from fd to its end, names separated by
// sep ('\n' or 0); empty names are passed over.  MATCH_OK, MATCH_ERR_MEMORY,
// MATCH_ERR_SYSTEM when reading failed (fault_errno; fault_dir null), or
// MATCH_ERR_NUL; the names before the failure stay listed.
int match_add_names(match_list *list, int fd, char sep, size_t *added);

// Sorts the list by path and drops repeated paths.
void match_finish(match_list *list);

// The i-th match's path, and its name relative to the output directory.
const char *match_path(const match_list *list, size_t i);
const char *match_rel(const match_list *list, size_t i);

// Releases every block of the list and sets its pointers to null.
void match_free(match_list *list);

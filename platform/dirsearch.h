// Directory search by wildcard, in place of the DOS find-first/find-next
// services.
//
// A pattern splits at its last '/' into a directory part, taken literally
// (the current directory when there is none), and a name part.  In the
// name part '*' matches any run of characters, none included, '?' exactly
// one character (a dot too); all else is literal, compared ASCII
// case-insensitively, as DOS users expect.  "*.*" matches every name, with
// or without a dot.  Only regular files are found (a symbolic link counts
// as what it points to); directories, devices, sockets, FIFOs and hidden
// names (beginning with '.') are not.  Matches are reported in ascending
// byte order of their names, so a run over the same directory is
// reproducible.  A search for subdirectories (DIR_FIND_SUBDIRS) reports
// instead every directory of the listing whose name matches, but for hidden
// ones and symbolic links, which are never followed, so a walk down a tree
// cannot loop.  A search for files may also report the symbolic links
// whose target is missing (DIR_FIND_FILES_OR_DANGLING), so that a caller
// can say why such a name is passed over.
//
// The whole listing is taken when the search starts, into memory from the
// program's heap (platform/heap.h) in a few blocks: the names one after
// another in one text block that grows by doubling, and one array of their
// offsets that is sorted.  A directory too large for the memory there
// ends the search with DIR_ERR_MEMORY, and a listing the system fails to
// deliver whole (an I/O error, no descriptor left) with DIR_ERR_SYSTEM:
// a partial listing is never reported as if it were the directory.
#pragma once

#include <cstddef>

// Results of dir_find_first and dir_find_next.
constexpr int DIR_OK = 0;          // a match; path names it
constexpr int DIR_NO_MATCH = 1;    // no (further) match, or the directory is missing or unreadable (sys_errno)
constexpr int DIR_ERR_MEMORY = 2;  // the listing did not fit into memory; the search holds nothing
constexpr int DIR_ERR_SYSTEM = 3;  // the system failed to list the directory (sys_errno); holds nothing

// What a search looks for.
constexpr int DIR_FIND_FILES = 0;    // regular files (or links to them)
constexpr int DIR_FIND_SUBDIRS = 1;  // directories, not links to them
constexpr int DIR_FIND_FILES_OR_DANGLING = 2;  // regular files, and symbolic links that lead nowhere

// One search in progress.  Its blocks are the search's own; they are
// released when dir_find_next reports the end, or by dir_end.
struct dir_search {
    char *dir;          // directory part with its trailing '/', or "", NUL-terminated
    size_t dir_len;     // its length
    char *text;         // the matches' bare names, each NUL-terminated, in directory order
    size_t text_used;   // bytes of text in use
    size_t text_size;   // bytes of the text block
    size_t *offsets;    // offset in text of each match, sorted by name
    size_t count;       // matches listed
    size_t offsets_size;  // entries of the offsets block
    size_t next;        // index of the next match to report
    char *path;         // dir + the current match's bare name, with room for the longest
    int sys_errno;      // DIR_NO_MATCH, DIR_ERR_SYSTEM: errno of the failed call, 0 when the
                        // directory was listed and nothing matched
};

// Starts a search, filling s afresh (whatever it held is not looked at).
// Returns DIR_OK and sets s->path to the first match, DIR_NO_MATCH when
// nothing matches (a directory that does not exist or cannot be read
// included, with its errno in s->sys_errno), DIR_ERR_MEMORY or
// DIR_ERR_SYSTEM.  On anything but DIR_OK s holds no block.
int dir_find_first(const char *pattern, dir_search *s);
// The same for what (DIR_FIND_FILES or DIR_FIND_SUBDIRS).
int dir_find_first_of(const char *pattern, int what, dir_search *s);

// Moves to the next match: DIR_OK and s->path set, or DIR_NO_MATCH when
// there is none, after which s holds no block.
int dir_find_next(dir_search *s);

// Releases what s holds and sets its pointers to null, for a search given
// up before its end; on a search that has ended it does nothing.
void dir_end(dir_search *s);

// The i-th match (0 = first reported) of a search that still holds its
// listing: its bare name, or null when i is not below s->count.
const char *dir_match_at(const dir_search *s, size_t i);

// 1 when name matches the wildcard pattern (the name part only), else 0.
int dir_match_name(const char *pattern, const char *name);

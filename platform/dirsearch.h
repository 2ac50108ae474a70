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
// reproducible.
#pragma once

#include <string>
#include <vector>

// One search in progress.
struct dir_search {
    std::string dir;                 // directory part with its trailing '/', or ""
    std::vector<std::string> names;  // bare names of the matches, sorted
    size_t next;                     // index of the next match to report
    std::string path;                // dir + the current match's bare name
};

// Starts a search.  Returns 0 and sets s->path to the first match, or 1 when
// nothing matches (a directory that does not exist or cannot be read
// included).
int dir_find_first(const char *pattern, dir_search *s);

// Moves to the next match: 0 and s->path set, or 1 when there is none.
int dir_find_next(dir_search *s);

// 1 when name matches the wildcard pattern (the name part only), else 0.
int dir_match_name(const char *pattern, const char *name);

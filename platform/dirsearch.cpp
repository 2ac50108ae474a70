#include "platform/dirsearch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Iterative wildcard match with one backtrack point for the last '*':
// linear in practice and never recursive, so no pattern can exhaust the
// stack.
int match(const unsigned char *p, const unsigned char *n) {
    const unsigned char *star = nullptr;  // position after the last '*' seen
    const unsigned char *resume = nullptr;  // name position that '*' resumes from
    while (*n != 0) {
        if (*p == '*') {
            star = ++p;
            resume = n;
        } else if (*p == '?' || (*p != 0 && fold(*p) == fold(*n))) {
            p++;
            n++;
        } else if (star != nullptr) {
            p = star;
            n = ++resume;
        } else {
            return 0;
        }
    }
    while (*p == '*') p++;
    return *p == 0;
}

}  // namespace

int dir_match_name(const char *pattern, const char *name) {
    if (std::strcmp(pattern, "*.*") == 0) return 1;  // DOS: every name
    return match(reinterpret_cast<const unsigned char *>(pattern),
                 reinterpret_cast<const unsigned char *>(name));
}

int dir_find_first(const char *pattern, dir_search *s) {
    const char *slash = std::strrchr(pattern, '/');
    const char *name_part = slash != nullptr ? slash + 1 : pattern;
    s->dir.assign(pattern, static_cast<size_t>(name_part - pattern));
    s->names.clear();
    s->next = 0;
    s->path.clear();

    DIR *d = opendir(s->dir.empty() ? "." : s->dir.c_str());
    if (d == nullptr) return 1;  // missing or unreadable directory: no match
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] == '.') continue;  // hidden names, "." and ".."
        if (!dir_match_name(name_part, e->d_name)) continue;
        std::string full = s->dir + e->d_name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        s->names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(s->names.begin(), s->names.end());
    return dir_find_next(s);
}

int dir_find_next(dir_search *s) {
    if (s->next >= s->names.size()) return 1;
    s->path = s->dir + s->names[s->next];
    s->next++;
    return 0;
}

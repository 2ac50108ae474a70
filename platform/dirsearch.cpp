// Directory search in place of DOS find-first/find-next: one readdir pass
// over the directory, each name that passes the wildcard test and is of the
// kind asked for (d_type, or fstatat where the file system leaves it
// unknown) kept in one text block with an array of offsets, sorted by
// strcmp.  errno is cleared before each readdir, so a listing that breaks
// off is told from its end.
#include "platform/dirsearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/heap.h"

namespace {

constexpr size_t TEXT_START = 4096;   // first text block; doubled as needed
constexpr size_t OFFSETS_START = 256;  // first offsets block, in entries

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

// Appends name to the listing; 0, or -1 when memory is short.
int add_name(dir_search *s, const char *name) {
    size_t len = std::strlen(name) + 1;
    void *text = s->text;
    if (heap_grow(&text, &s->text_size, s->text_used, len, TEXT_START) != 0) return -1;
    s->text = static_cast<char *>(text);
    void *offsets = s->offsets;
    size_t bytes = s->offsets_size * sizeof(size_t);
    if (heap_grow(&offsets, &bytes, s->count * sizeof(size_t), sizeof(size_t), OFFSETS_START * sizeof(size_t)) != 0)
        return -1;
    s->offsets = static_cast<size_t *>(offsets);
    s->offsets_size = bytes / sizeof(size_t);
    std::memcpy(s->text + s->text_used, name, len);
    s->offsets[s->count] = s->text_used;
    s->text_used += len;
    s->count++;
    return 0;
}

void clear(dir_search *s) {
    s->dir = nullptr;
    s->dir_len = 0;
    s->text = nullptr;
    s->text_used = 0;
    s->text_size = 0;
    s->offsets = nullptr;
    s->count = 0;
    s->offsets_size = 0;
    s->next = 0;
    s->path = nullptr;
    s->sys_errno = 0;
}

// A failure of opendir or readdir that says nothing about the directory
// itself but about the system (an I/O error, descriptors or memory used
// up): the listing cannot be trusted, and the same call may well succeed
// later, so it is not taken for "no such directory".
int system_fault(int err) { return err == EIO || err == EMFILE || err == ENFILE || err == ENOMEM; }

// 1 when the entry e of the open directory d is what the search is for.
int wanted(DIR *d, const dirent *e, int what) {
    struct stat st;
    if (what == DIR_FIND_SUBDIRS) {
        if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;  // DT_LNK: a link, not followed
        return fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (e->d_type == DT_REG) return 1;  // the listing says so: no call is spent on it
    if (e->d_type == DT_DIR) return 0;
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0) return S_ISREG(st.st_mode);
    if (what != DIR_FIND_FILES_OR_DANGLING || errno != ENOENT) return 0;
    if (e->d_type == DT_LNK) return 1;  // a link whose target is missing
    return e->d_type == DT_UNKNOWN && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

}  // namespace

int dir_match_name(const char *pattern, const char *name) {
    if (std::strcmp(pattern, "*.*") == 0) return 1;  // DOS: every name
    return match(reinterpret_cast<const unsigned char *>(pattern),
                 reinterpret_cast<const unsigned char *>(name));
}

void dir_end(dir_search *s) {
    heap_free(s->dir);
    heap_free(s->text);
    heap_free(s->offsets);
    heap_free(s->path);
    clear(s);
}

const char *dir_match_at(const dir_search *s, size_t i) {
    if (s->text == nullptr || i >= s->count) return nullptr;
    return s->text + s->offsets[i];
}

int dir_find_first(const char *pattern, dir_search *s) { return dir_find_first_of(pattern, DIR_FIND_FILES, s); }

int dir_find_first_of(const char *pattern, int what, dir_search *s) {
    clear(s);
    const char *slash = std::strrchr(pattern, '/');
    const char *name_part = slash != nullptr ? slash + 1 : pattern;
    s->dir_len = static_cast<size_t>(name_part - pattern);
    s->dir = static_cast<char *>(heap_alloc(s->dir_len + 1));
    if (s->dir == nullptr) return DIR_ERR_MEMORY;  // not even the directory part
    std::memcpy(s->dir, pattern, s->dir_len);
    s->dir[s->dir_len] = 0;

    DIR *d = opendir(s->dir_len == 0 ? "." : s->dir);
    if (d == nullptr) {
        int err = errno;
        dir_end(s);
        s->sys_errno = err;
        if (system_fault(err)) return DIR_ERR_SYSTEM;  // the system could not open it now
        return DIR_NO_MATCH;  // missing or unreadable directory: no match
    }
    size_t longest = 0;
    int status = DIR_OK;
    int err = 0;
    for (;;) {
        errno = 0;
        dirent *e = readdir(d);
        if (e == nullptr) {
            err = errno;  // 0 at the end of the listing
            break;
        }
        if (e->d_name[0] == '.') continue;  // hidden names, "." and ".."
        if (!dir_match_name(name_part, e->d_name)) continue;
        if (!wanted(d, e, what)) continue;
        if (add_name(s, e->d_name) != 0) {
            status = DIR_ERR_MEMORY;
            break;
        }
        longest = std::max(longest, std::strlen(e->d_name));
    }
    closedir(d);
    if (status == DIR_OK && err != 0) status = DIR_ERR_SYSTEM;  // the listing broke off
    if (status == DIR_OK && s->count > 0) {
        s->path = static_cast<char *>(heap_alloc(s->dir_len + longest + 1));
        if (s->path == nullptr) status = DIR_ERR_MEMORY;  // no room for the path
    }
    if (status != DIR_OK) {
        dir_end(s);
        s->sys_errno = status == DIR_ERR_SYSTEM ? err : ENOMEM;
        return status;
    }
    const char *text = s->text;
    std::sort(s->offsets, s->offsets + s->count,
              [text](size_t a, size_t b) { return std::strcmp(text + a, text + b) < 0; });
    return dir_find_next(s);
}

int dir_find_next(dir_search *s) {
    if (s->next >= s->count) {
        dir_end(s);
        return DIR_NO_MATCH;  // the listing is exhausted
    }
    const char *name = s->text + s->offsets[s->next];
    std::memcpy(s->path, s->dir, s->dir_len);
    std::memcpy(s->path + s->dir_len, name, std::strlen(name) + 1);
    s->next++;
    return DIR_OK;
}

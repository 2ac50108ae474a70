// The match list: every path in one text block that grows by doubling,
// and an array of (path, name offset) entries sorted once the patterns are
// all listed.  Folders still to be searched wait on a stack of their own,
// so a deep tree costs memory, never stack.
#include "app/matchlist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <algorithm>

#include "platform/dirsearch.h"
#include "platform/heap.h"

namespace {

constexpr size_t TEXT_START = 4096;    // first text block; doubled as needed
constexpr size_t ENTRIES_START = 256;  // first entries block, in entries
constexpr size_t LIST_READ = 65536;    // a list of names is read in blocks of this size

// Appends the n bytes at a and the NUL-terminated b as one string to the
// text block; its offset in *at.  0, or -1 when memory is short.
int add_text(char **text, size_t *used, size_t *size, const char *a, size_t n, const char *b, size_t *at) {
    size_t len_b = std::strlen(b);
    if (len_b > SIZE_MAX - n - 1) return -1;  // no such size
    void *block = *text;
    if (heap_grow(&block, size, *used, n + len_b + 1, TEXT_START) != 0) return -1;
    *text = static_cast<char *>(block);
    std::memcpy(*text + *used, a, n);
    std::memcpy(*text + *used + n, b, len_b + 1);
    *at = *used;
    *used += n + len_b + 1;
    return 0;
}

int add_match(match_list *list, const char *path, size_t rel) {
    void *block = list->entries;
    size_t bytes = list->entries_size * sizeof(match_entry);
    if (heap_grow(&block, &bytes, list->count * sizeof(match_entry), sizeof(match_entry),
             ENTRIES_START * sizeof(match_entry)) != 0)
        return -1;  // memory is short
    list->entries = static_cast<match_entry *>(block);
    list->entries_size = bytes / sizeof(match_entry);
    size_t at = 0;
    if (add_text(&list->text, &list->text_used, &list->text_size, "", 0, path, &at) != 0) return -1;
    list->entries[list->count++] = match_entry{at, rel};
    return 0;
}

// The folders still to be searched: their paths (each ending in '/', or
// "" for the current directory) one after another in one text block, the
// last one on top.
struct pending_dirs {
    char *text;
    size_t used;
    size_t size;
};

// Takes the top folder off into *dir (a fresh block, or null when memory
// is short); 0 when there was none.
int pop_dir(pending_dirs *p, char **dir) {
    if (p->used == 0) return 0;
    size_t start = p->used - 1;  // its NUL
    while (start > 0 && p->text[start - 1] != 0) start--;
    size_t len = p->used - 1 - start;
    *dir = static_cast<char *>(heap_alloc(len + 1));
    if (*dir != nullptr) std::memcpy(*dir, p->text + start, len + 1);
    p->used = start;
    return 1;
}

// Records a system fault of the listing of dir.
int system_fault(match_list *list, const char *dir, int err) {
    list->fault_errno = err;
    heap_free(list->fault_dir);
    size_t len = std::strlen(dir);
    list->fault_dir = static_cast<char *>(heap_alloc(len + 1));
    if (list->fault_dir != nullptr) std::memcpy(list->fault_dir, dir, len + 1);
    return MATCH_ERR_SYSTEM;  // the directory could not be listed
}

// Searches one folder dir (ending in '/', or "") for name, adding what it
// finds; then, searching down, puts its subfolders on p.  top: dir is the
// pattern's own directory.
int search_dir(match_list *list, const char *dir, const char *name, size_t rel, const match_walk *walk, int top,
               match_pattern_result *result, pending_dirs *p) {
    match_unreadable_fn unreadable = walk->unreadable;
    size_t dir_len = std::strlen(dir);
    char *pattern = nullptr;
    size_t pattern_used = 0, pattern_size = 0, at = 0;
    if (add_text(&pattern, &pattern_used, &pattern_size, dir, dir_len, name, &at) != 0)
        return MATCH_ERR_MEMORY;  // no room for the pattern
    dir_search s;
    int r = dir_find_first_of(pattern, DIR_FIND_FILES_OR_DANGLING, &s);
    heap_free(pattern);
    pattern = nullptr;
    for (; r == DIR_OK; r = dir_find_next(&s)) {
        if (add_match(list, s.path, rel) != 0) {
            dir_end(&s);
            return MATCH_ERR_MEMORY;  // the list is full
        }
        result->added++;
    }
    if (r == DIR_ERR_MEMORY) return MATCH_ERR_MEMORY;  // the listing did not fit
    if (r == DIR_ERR_SYSTEM) return system_fault(list, dir, s.sys_errno);
    if (s.sys_errno != 0) {
        if (top) result->top_errno = s.sys_errno;
        else if (unreadable != nullptr) unreadable(dir, s.sys_errno);
        return MATCH_OK;  // missing or unreadable: nothing below it either
    }
    if (!walk->down) return MATCH_OK;
    pattern_used = 0;
    pattern_size = 0;
    if (add_text(&pattern, &pattern_used, &pattern_size, dir, dir_len, "*", &at) != 0)
        return MATCH_ERR_MEMORY;  // no room for the pattern
    r = dir_find_first_of(pattern, DIR_FIND_SUBDIRS, &s);
    heap_free(pattern);
    pattern = nullptr;
    for (; r == DIR_OK; r = dir_find_next(&s)) {
        struct stat st;
        if (walk->skip_dir && lstat(s.path, &st) == 0 && st.st_dev == walk->skip_dev && st.st_ino == walk->skip_ino)
            continue;  // the output directory: its files are this run's outputs
        size_t sub_at = 0;
        if (add_text(&p->text, &p->used, &p->size, s.path, std::strlen(s.path), "/", &sub_at) != 0) {
            dir_end(&s);
            return MATCH_ERR_MEMORY;  // no room for the folder
        }
    }
    if (r == DIR_ERR_MEMORY) return MATCH_ERR_MEMORY;  // the listing did not fit
    if (r == DIR_ERR_SYSTEM) return system_fault(list, dir, s.sys_errno);
    if (s.sys_errno != 0 && unreadable != nullptr) unreadable(dir, s.sys_errno);  // gone meanwhile
    return MATCH_OK;
}

}  // namespace

void match_start(match_list *list) { std::memset(list, 0, sizeof *list); }

int match_add_pattern(match_list *list, const char *pattern, const match_walk *walk, match_pattern_result *result) {
    result->added = 0;
    result->top_errno = 0;
    const char *slash = std::strrchr(pattern, '/');
    const char *name = slash != nullptr ? slash + 1 : pattern;
    size_t rel = static_cast<size_t>(name - pattern);
    struct stat st;
    if (name[0] == '.' && std::strpbrk(name, "*?") == nullptr && stat(pattern, &st) == 0 && S_ISREG(st.st_mode)) {
        if (add_match(list, pattern, rel) != 0) return MATCH_ERR_MEMORY;  // the list is full
        result->added++;  // a dot name given, which no search reports
    }
    pending_dirs p = {nullptr, 0, 0};
    size_t at = 0;
    if (add_text(&p.text, &p.used, &p.size, pattern, rel, "", &at) != 0) return MATCH_ERR_MEMORY;  // no room
    int status = MATCH_OK;
    int top = 1;
    char *dir = nullptr;
    while (status == MATCH_OK && pop_dir(&p, &dir)) {
        if (dir == nullptr) {
            status = MATCH_ERR_MEMORY;  // no room for the folder's name
            break;
        }
        status = search_dir(list, dir, name, rel, walk, top, result, &p);
        heap_free(dir);
        dir = nullptr;
        top = 0;
    }
    heap_free(p.text);
    p.text = nullptr;
    return status;
}

int match_add_names(match_list *list, int fd, char sep, size_t *added) {
    *added = 0;
    char *text = nullptr;  // the whole list, then one NUL after it
    size_t used = 0, size = 0;
    int status = MATCH_OK;
    for (;;) {
        void *block = text;
        if (heap_grow(&block, &size, used, LIST_READ + 1, LIST_READ + 1) != 0) {
            status = MATCH_ERR_MEMORY;
            break;  // the list does not fit
        }
        text = static_cast<char *>(block);
        ssize_t got = read(fd, text + used, LIST_READ);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            list->fault_errno = errno;
            status = MATCH_ERR_SYSTEM;
            break;  // the list cannot be read whole
        }
        if (got == 0) break;  // its end
        used += static_cast<size_t>(got);
    }
    if (status == MATCH_OK && text != nullptr) {
        text[used] = sep;  // the last name ends even without its separator
        size_t start = 0;
        for (size_t i = 0; i <= used && status == MATCH_OK; i++) {
            if (text[i] != sep) continue;
            text[i] = 0;
            const char *name = text + start;
            size_t len = i - start;
            start = i + 1;
            if (len == 0) continue;  // an empty line, or two separators in a row
            if (std::strlen(name) != len) {
                status = MATCH_ERR_NUL;
                break;  // a NUL in a list of lines: a list for -0
            }
            size_t rel = 0;  // tar's way: no leading "/" or "./" below the output directory
            for (;;) {
                if (name[rel] == '/') rel++;
                else if (name[rel] == '.' && name[rel + 1] == '/') rel += 2;
                else break;
            }
            if (add_match(list, name, rel) != 0) status = MATCH_ERR_MEMORY;  // the list is full
            else (*added)++;
        }
    }
    heap_free(text);
    text = nullptr;
    return status;
}

void match_finish(match_list *list) {
    const char *text = list->text;
    std::sort(list->entries, list->entries + list->count, [text](const match_entry &a, const match_entry &b) {
        int c = std::strcmp(text + a.path, text + b.path);
        return c < 0 || (c == 0 && a.rel < b.rel);
    });
    size_t kept = 0;
    for (size_t i = 0; i < list->count; i++) {
        if (kept > 0 && std::strcmp(text + list->entries[kept - 1].path, text + list->entries[i].path) == 0)
            continue;  // the same path again: converted once
        list->entries[kept++] = list->entries[i];
    }
    list->count = kept;
}

const char *match_path(const match_list *list, size_t i) { return list->text + list->entries[i].path; }

const char *match_rel(const match_list *list, size_t i) { return match_path(list, i) + list->entries[i].rel; }

void match_free(match_list *list) {
    heap_free(list->text);
    heap_free(list->entries);
    heap_free(list->fault_dir);
    match_start(list);
}

// The plan of a run (app/plan.h): its entries, their start positions and
// units, and the plan as text.
#include "app/plan.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/idtable.h"
#include "io/writeall.h"
#include "platform/heap.h"
#include "platform/showname.h"

namespace {

constexpr unsigned LEFT_MASKS = 11;  // the dither tables' sizes
constexpr unsigned UP_MASKS = 7;
constexpr size_t NAME_MAX_BYTES = PATH_MAX + NAME_MAX + 8;  // a path or output name, as the driver makes them
constexpr size_t SHOWN_MAX = 4 * NAME_MAX_BYTES + 1;         // escaped: "\xff" for a byte at most
constexpr size_t LINE_MAX_BYTES = 2 * SHOWN_MAX + 256;       // two names and the numbers

// Appends the NUL-terminated text s to the plan's text; its offset, or
// SIZE_MAX without memory.
size_t add_text(plan *p, const char *s) {
    size_t n = std::strlen(s) + 1;
    void *block = p->text;
    if (heap_grow(&block, &p->text_size, p->text_used, n, 64 * 1024) != 0) return SIZE_MAX;
    p->text = static_cast<char *>(block);
    size_t at = p->text_used;
    std::memcpy(p->text + at, s, n);
    p->text_used += n;
    return at;
}

// A field of a line: [*at, end of field), *at moved past its tab.
struct field {
    const char *start;
    size_t len;
};

int next_field(const char **at, const char *end, field *f) {
    if (*at > end) return -1;  // the line has fewer fields
    const char *tab = static_cast<const char *>(std::memchr(*at, '\t', static_cast<size_t>(end - *at)));
    const char *stop = tab != nullptr ? tab : end;
    f->start = *at;
    f->len = static_cast<size_t>(stop - *at);
    *at = stop + 1;
    return 0;
}

// A decimal number of the field, at most max.  0, or -1.
int number_of(const field &f, unsigned long long max, unsigned long long *out) {
    if (f.len == 0 || f.len > 20) return -1;
    unsigned long long v = 0;
    for (size_t i = 0; i < f.len; i++) {
        char c = f.start[i];
        if (c < '0' || c > '9') return -1;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (v > (ULLONG_MAX - digit) / 10) return -1;
        v = v * 10 + digit;
    }
    if (v > max) return -1;
    *out = v;
    return 0;
}

// One line of a plan (without its newline) into an entry.  0, or -1.
int read_line(plan *p, const char *line, size_t len) {
    const char *at = line;
    const char *end = line + len;
    field f[10];
    for (field &x : f)
        if (next_field(&at, end, &x) != 0) return -1;
    if (at <= end) return -1;  // more fields than a line has
    unsigned long long start_left, start_up, left, up, size, replaced_flag = 0;
    if (number_of(f[0], LEFT_MASKS - 1, &start_left) != 0 || number_of(f[1], UP_MASKS - 1, &start_up) != 0 ||
        number_of(f[2], ULLONG_MAX, &left) != 0 || number_of(f[3], ULLONG_MAX, &up) != 0)
        return -1;
    // The size and time, or "-" for an input that could not be examined.
    int known = !(f[4].len == 1 && f[4].start[0] == '-');
    unsigned long long sec = 0, nsec = 0;
    size = 0;
    if (known) {
        const char *dot = static_cast<const char *>(std::memchr(f[5].start, '.', f[5].len));
        if (dot == nullptr) return -1;
        field s = {f[5].start, static_cast<size_t>(dot - f[5].start)};
        field ns = {dot + 1, f[5].len - s.len - 1};
        if (number_of(f[4], INT64_MAX, &size) != 0 || number_of(s, INT64_MAX, &sec) != 0 ||
            ns.len != 9 || number_of(ns, 999999999, &nsec) != 0)
            return -1;
    } else if (!(f[5].len == 1 && f[5].start[0] == '-')) {
        return -1;
    }
    if (f[6].len != 1 || (f[6].start[0] != 'r' && f[6].start[0] != '-')) return -1;
    replaced_flag = f[6].start[0] == 'r';
    unsigned long long rel;
    static char path[NAME_MAX_BYTES];
    static char output[NAME_MAX_BYTES];
    if (number_of(f[7], NAME_MAX_BYTES, &rel) != 0) return -1;
    long path_len = read_name(path, sizeof path, f[9].start, f[9].len);
    if (path_len <= 0 || read_name(output, sizeof output, f[8].start, f[8].len) <= 0 ||
        rel > static_cast<unsigned long long>(path_len))
        return -1;
    if (plan_add(p, path, static_cast<size_t>(rel), output, left, up, known, size, static_cast<int64_t>(sec),
                 static_cast<long>(nsec)) != PLAN_OK)
        return -2;  // memory
    plan_entry *e = &p->entries[p->count - 1];
    e->start_left = static_cast<unsigned>(start_left);  // checked against the sums by plan_read
    e->start_up = static_cast<unsigned>(start_up);
    e->replaced = static_cast<int>(replaced_flag);
    return 0;
}

}  // namespace

d8_masks plan_after(d8_masks start, unsigned long long left, unsigned long long up) {
    return d8_masks{static_cast<unsigned>((start.left % LEFT_MASKS + left % LEFT_MASKS) % LEFT_MASKS),
                    static_cast<unsigned>((start.up % UP_MASKS + up % UP_MASKS) % UP_MASKS)};
}

void plan_start(plan *p) { std::memset(p, 0, sizeof *p); }

int plan_add(plan *p, const char *path, size_t rel, const char *output, unsigned long long left,
             unsigned long long up, int known, uint64_t size, int64_t mtime_sec, long mtime_nsec) {
    if (p->count == p->entries_size / sizeof(plan_entry)) {
        void *block = p->entries;
        if (heap_grow(&block, &p->entries_size, p->count * sizeof(plan_entry), sizeof(plan_entry),
                      256 * sizeof(plan_entry)) != 0)
            return PLAN_ERR_MEMORY;
        p->entries = static_cast<plan_entry *>(block);
    }
    size_t path_at = add_text(p, path);
    size_t output_at = path_at == SIZE_MAX ? SIZE_MAX : add_text(p, output);
    if (output_at == SIZE_MAX) return PLAN_ERR_MEMORY;
    plan_entry *e = &p->entries[p->count++];
    std::memset(e, 0, sizeof *e);
    e->path = path_at;
    e->rel = rel;
    e->output = output_at;
    e->left = left;
    e->up = up;
    e->known = known;
    e->size = known ? size : 0;
    e->mtime_sec = known ? mtime_sec : 0;
    e->mtime_nsec = known ? mtime_nsec : 0;
    return PLAN_OK;
}

int plan_finish(plan *p) {
    id_table first;  // output names seen, by their hash: the first entry of each
    std::memset(&first, 0, sizeof first);
    d8_masks at = {0, 0};
    uint64_t work = 0;
    for (size_t i = 0; i < p->count; i++) {
        plan_entry *e = &p->entries[i];
        e->start_left = at.left;
        e->start_up = at.up;
        at = plan_after(at, e->left, e->up);
        e->before = work;
        work += e->size + PLAN_FILE_WORK;
        e->unit = i;
        e->replaced = 0;
        uint64_t tag = idtable_name_tag(plan_output(p, i));
        size_t head = 0;
        if (idtable_find(&first, 0, 0, tag, &head) && std::strcmp(plan_output(p, head), plan_output(p, i)) == 0) {
            e->unit = head;
        } else {
            idtable_add(&first, 0, 0, tag, i);
        }
    }
    // An entry is replaced when a later one of its unit follows it.
    uint8_t *seen = static_cast<uint8_t *>(heap_alloc_zero(p->count + 1));
    if (seen == nullptr) {
        idtable_release(&first);
        return PLAN_ERR_MEMORY;
    }
    for (size_t i = p->count; i-- > 0;) {
        plan_entry *e = &p->entries[i];
        e->replaced = seen[e->unit];
        seen[e->unit] = 1;
    }
    heap_free(seen);
    seen = nullptr;
    int failed = first.failed;
    idtable_release(&first);
    p->work = work;
    return failed ? PLAN_ERR_MEMORY : PLAN_OK;
}

const char *plan_path(const plan *p, size_t i) { return p->text + p->entries[i].path; }

const char *plan_output(const plan *p, size_t i) { return p->text + p->entries[i].output; }

int plan_write(int fd, const plan *p) {
    static char line[LINE_MAX_BYTES];
    int n = std::snprintf(line, sizeof line, "%s\n", PLAN_FIRST_LINE);
    if (write_all(fd, reinterpret_cast<const uint8_t *>(line), static_cast<size_t>(n)) != 0) return -1;
    for (size_t i = 0; i < p->count; i++) {
        const plan_entry *e = &p->entries[i];
        char when[64];
        if (e->known) {
            std::snprintf(when, sizeof when, "%" PRIu64 "\t%" PRId64 ".%09ld", e->size, e->mtime_sec, e->mtime_nsec);
        } else {
            std::snprintf(when, sizeof when, "-\t-");
        }
        n = std::snprintf(line, sizeof line, "%u\t%u\t%llu\t%llu\t%s\t%c\t%zu\t", e->start_left, e->start_up, e->left,
                          e->up, when, e->replaced ? 'r' : '-', e->rel);
        size_t used = static_cast<size_t>(n);
        show_name(line, sizeof line - 2, plan_output(p, i));
        used = std::strlen(line);
        line[used++] = '\t';
        line[used] = 0;
        show_name(line, sizeof line - 2, plan_path(p, i));
        used = std::strlen(line);
        line[used++] = '\n';
        if (write_all(fd, reinterpret_cast<const uint8_t *>(line), used) != 0) return -1;
    }
    return 0;
}

int plan_read(int fd, plan *p, size_t *bad_line) {
    *bad_line = 0;
    void *block = nullptr;
    size_t size = 0, used = 0;
    for (;;) {
        if (heap_grow(&block, &size, used, 64 * 1024, 64 * 1024) != 0) {
            heap_free(block);
            block = nullptr;
            return PLAN_ERR_MEMORY;
        }
        ssize_t got = read(fd, static_cast<char *>(block) + used, size - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            heap_free(block);
            block = nullptr;
            errno = err;
            return PLAN_ERR_READ;
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    const char *text = static_cast<const char *>(block);
    int status = PLAN_OK;
    size_t number = 0;
    for (size_t at = 0; at < used && status == PLAN_OK;) {
        const char *nl = static_cast<const char *>(std::memchr(text + at, '\n', used - at));
        size_t len = nl != nullptr ? static_cast<size_t>(nl - (text + at)) : used - at;
        number++;
        if (nl == nullptr) {
            status = PLAN_ERR_FORMAT;  // the last line is cut
        } else if (number == 1) {
            if (len != std::strlen(PLAN_FIRST_LINE) || std::memcmp(text + at, PLAN_FIRST_LINE, len) != 0)
                status = PLAN_ERR_FORMAT;  // no plan, or one of another version
        } else if (len > 0 && text[at] != '#') {
            int r = read_line(p, text + at, len);
            if (r == -2) status = PLAN_ERR_MEMORY;
            else if (r != 0) status = PLAN_ERR_FORMAT;
        }
        at += len + 1;
    }
    if (status == PLAN_OK && number == 0) status = PLAN_ERR_FORMAT;  // empty
    heap_free(block);
    block = nullptr;
    if (status != PLAN_OK) {
        *bad_line = number;
        return status;
    }
    // The positions written must be the sums of the counts: a plan shifted,
    // cut or edited by hand is caught here.
    d8_masks at = {0, 0};
    for (size_t i = 0; i < p->count; i++) {
        const plan_entry *e = &p->entries[i];
        if (e->start_left != at.left || e->start_up != at.up) {
            *bad_line = i + 2;
            return PLAN_ERR_FORMAT;
        }
        at = plan_after(at, e->left, e->up);
    }
    return plan_finish(p);
}

void plan_order(const plan *p, size_t *order) {
    // Each unit's entries after its first are placed right behind it: a
    // count of each unit's members, then their places.
    size_t *next = order;  // scratch use: order[head] counts first, filled below
    for (size_t i = 0; i < p->count; i++) next[i] = 0;
    for (size_t i = 0; i < p->count; i++) next[p->entries[i].unit]++;
    // Offsets of the units in run order of their heads.
    size_t at = 0;
    for (size_t i = 0; i < p->count; i++) {
        if (p->entries[i].unit != i) continue;
        size_t members = next[i];
        next[i] = at;
        at += members;
    }
    // next[head] is now where the unit's next member goes; members are
    // visited in run order, so each unit keeps it.  order must not be
    // overwritten while its head offsets are in use: place into a second
    // pass over a copy of the offsets.
    size_t *offsets = static_cast<size_t *>(heap_alloc(p->count * sizeof(size_t) + 1));
    if (offsets == nullptr) {
        for (size_t i = 0; i < p->count; i++) order[i] = i;  // no room: run order (units then split)
        return;
    }
    for (size_t i = 0; i < p->count; i++) offsets[i] = p->entries[i].unit == i ? next[i] : 0;
    for (size_t i = 0; i < p->count; i++) order[offsets[p->entries[i].unit]++] = i;
    heap_free(offsets);
    offsets = nullptr;
}

int plan_in_slice(const plan *p, size_t i, unsigned k, unsigned n) {
    if (n <= 1) return 1;
    // The slice of the entry's first byte of work, slices of equal work.
    uint64_t per = p->work / n + 1;
    uint64_t slice = p->entries[i].before / per;
    return slice + 1 == k;
}

void plan_free(plan *p) {
    heap_free(p->text);
    p->text = nullptr;
    heap_free(p->entries);
    p->entries = nullptr;
    p->count = p->entries_size = p->text_used = p->text_size = 0;
}

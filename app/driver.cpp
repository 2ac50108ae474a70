#include "app/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/addext.h"
#include "app/bmpout.h"
#include "app/report.h"
#include "app/tempout.h"
#include "platform/dirsearch.h"
#include "platform/heap.h"

namespace {

constexpr char OUTPUT_EXT[] = ".bmp";

// Mode for a newly created file: 0666 less the process's umask.
mode_t new_file_mode(void) {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// The errno of a failed write, or 0.  A write that fell short sets none:
// one more byte is offered to the temporary file (which is removed
// anyway), and the system's answer, as ENOSPC or EFBIG, is the reason.
int write_errno(int fd) {
    if (errno != 0) return errno;
    const char probe = 0;
    if (write(fd, &probe, 1) < 0) return errno;
    return 0;
}

// Writes img as the BMP file out_name without ever leaving a partial file
// under that name: the bytes go to a temporary file in the current
// directory, which replaces out_name only when every write and the close
// succeeded.  Returns 0 or -1, with the reason in o.
int write_replacing(const char *out_name, const d8_image *img, convert_outcome *o) {
    mode_t mode = new_file_mode();
    if (o->out_existed) {
        if (!S_ISREG(o->out_mode)) {
            o->step = OUTCOME_NOT_REGULAR;
            return -1;  // a directory, device or FIFO: "wb" would fail or block
        }
        if (access(out_name, W_OK) != 0) {
            o->step = OUTCOME_NOT_WRITTEN;
            o->sys_errno = errno;
            return -1;  // not writable, as "wb" would fail
        }
        mode = static_cast<mode_t>(o->out_mode & 07777);
    }
    o->step = OUTCOME_NOT_WRITTEN;
    int fd = tempout_create(mode);
    if (fd < 0) {
        o->sys_errno = errno;
        return -1;  // the current directory cannot be written
    }
    bmp_headers h;
    bmp_fill_headers(img, &h);
    uint64_t file_bytes = uint64_t{BMP_FILE_HEADER_SIZE} + BMP_INFO_HEADER_SIZE + h.palette_bytes + h.image_bytes;
    tempout_reserve(fd, file_bytes);
    errno = 0;
    int status = bmp_write(fd, img);
    if (status != 0) o->sys_errno = write_errno(fd);
    struct stat made;
    if (status == 0 && fstat(fd, &made) == 0) {
        o->new_dev = made.st_dev;
        o->new_ino = made.st_ino;
    }
    if (close(fd) != 0 && status == 0) {
        o->sys_errno = errno;
        status = -1;
    }
    if (tempout_finish(out_name, status == 0) != 0) {
        o->sys_errno = errno;
        status = -1;
    }
    if (status == 0) o->step = OUTCOME_CONVERTED;
    return status;
}

// What the run does beyond converting: the options and the counts.
struct run_state {
    int verbose;  // -v: report on standard error
    int strict;   // -s: exit status 2 when a match was not converted
    unsigned long matched;
    unsigned long converted;
};

// Outputs written in this run, by file identity, so that a match whose
// output replaces an earlier match's output can say so: an open-addressed
// table of (device, inode) and the index of the match that wrote it,
// doubled when half full.  Without memory for it the notes are left out.
struct written_entry {
    dev_t dev;
    ino_t ino;
    size_t match;  // index of the match in the search
    int used;      // 0 free, 1 in use, 2 given up (the file was replaced)
};
written_entry *written = nullptr;
size_t written_size = 0;  // entries, a power of two
size_t written_used = 0;  // entries not free
int written_failed = 0;   // 1 once memory for the table was short

size_t slot_of(dev_t dev, ino_t ino, size_t size) {
    uint64_t h = (static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(dev);
    return static_cast<size_t>(h >> 20) & (size - 1);
}

written_entry *written_find(dev_t dev, ino_t ino) {
    if (written == nullptr) return nullptr;
    for (size_t i = slot_of(dev, ino, written_size);; i = (i + 1) & (written_size - 1)) {
        written_entry *e = &written[i];
        if (e->used == 0) return nullptr;
        if (e->used == 1 && e->dev == dev && e->ino == ino) return e;
    }
}

void written_add(dev_t dev, ino_t ino, size_t match) {
    if (written_failed) return;
    if (2 * (written_used + 1) > written_size) {
        size_t size = written_size == 0 ? 256 : 2 * written_size;
        written_entry *table = static_cast<written_entry *>(heap_alloc_zero(size * sizeof(written_entry)));
        if (table == nullptr) {
            written_failed = 1;  // no notes from here on
            return;
        }
        written_used = 0;
        for (size_t i = 0; i < written_size; i++) {
            if (written[i].used != 1) continue;
            size_t j = slot_of(written[i].dev, written[i].ino, size);
            while (table[j].used != 0) j = (j + 1) & (size - 1);
            table[j] = written[i];
            written_used++;
        }
        heap_free(written);
        written = table;
        written_size = size;
    }
    size_t j = slot_of(dev, ino, written_size);
    while (written[j].used != 0) j = (j + 1) & (written_size - 1);
    written[j] = written_entry{dev, ino, match, 1};
    written_used++;
}

void written_release(void) {
    heap_free(written);
    written = nullptr;
    written_size = 0;
    written_used = 0;
    written_failed = 0;
}

// Converts the current match of s (its index match) and reports it.
void convert_match(run_state *run, dir_search *s, size_t match) {
    convert_outcome o;
    int result = convert_file_outcome(s->path, &o);
    run->matched++;
    if (result == 0) run->converted++;
    if (!run->verbose) return;
    const char *replaced_from = nullptr;  // bare name of the earlier match whose output this replaced
    if (result == 0 && o.out_existed && !written_failed) {
        written_entry *e = written_find(o.old_dev, o.old_ino);
        if (e != nullptr) {
            replaced_from = dir_match_at(s, e->match);
            e->used = 2;  // that file is gone
        }
    }
    if (result == 0) written_add(o.new_dev, o.new_ino, match);
    report_outcome(stderr, s->path, &o, s->dir, replaced_from);
}

// Options before the pattern; returns the index of the pattern in argv
// (argc when there is none), or -1 when --help or --version was answered.
int parse_options(int argc, char **argv, run_state *run) {
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "--") == 0) return i + 1;
        if (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--verbose") == 0) {
            run->verbose = 1;
        } else if (std::strcmp(a, "-s") == 0 || std::strcmp(a, "--strict") == 0) {
            run->strict = 1;
        } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            report_help(stdout);
            return -1;
        } else if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
            report_version(stdout);
            return -1;
        } else {
            break;  // the pattern, whatever it looks like
        }
    }
    return i;
}

}  // namespace

void no_progress(void) {}

int convert_file_outcome(const char *path, convert_outcome *o) {
    std::memset(o, 0, sizeof *o);
    o->d8.arj_method = -1;
    o->step = OUTCOME_NO_INPUT;
    FILE *in = std::fopen(path, "rb");
    if (in == nullptr) {
        o->sys_errno = errno;
        return o->result = -1;  // input cannot be opened
    }
    struct stat in_st;
    if (fstat(fileno(in), &in_st) != 0) {
        o->sys_errno = errno;
        std::fclose(in);
        return o->result = -1;  // input cannot be examined
    }

    d8_image img;
    std::memset(&img, 0, sizeof img);  // palette bytes the file lacks are 0
    o->step = OUTCOME_LOAD;
    int status = d8_read(&img, in, no_progress);
    in = nullptr;  // closed by d8_read
    d8_last_detail(&o->d8);
    o->hdr = img.hdr;
    heap_check();
    if (status != D8_OK) return o->result = status;
    o->step = OUTCOME_DECODE;
    status = d8_decompress(&img);
    d8_last_detail(&o->d8);
    heap_check();
    if (status != D8_OK) return o->result = status;

    // The output name: the input's last component with ".bmp", in the
    // current directory.
    o->step = OUTCOME_NO_NAME;
    const char *slash = std::strrchr(path, '/');
    const char *bare = slash != nullptr ? slash + 1 : path;
    size_t bare_len = std::strlen(bare);
    char *out_name = static_cast<char *>(heap_alloc(bare_len + sizeof OUTPUT_EXT));
    if (out_name == nullptr) {
        d8_free(&img);
        return o->result = -1;  // no room for the name
    }
    std::memcpy(out_name, bare, bare_len + 1);
    AddExt(out_name, OUTPUT_EXT);
    std::snprintf(o->out_name, sizeof o->out_name, "%s", out_name);

    struct stat out_st;
    if (stat(out_name, &out_st) == 0) {
        o->out_existed = 1;
        o->out_mode = out_st.st_mode;
        o->old_dev = out_st.st_dev;
        o->old_ino = out_st.st_ino;
    }
    struct stat link_st;
    if (o->out_existed && !S_ISREG(o->out_mode))
        o->out_symlink = lstat(out_name, &link_st) == 0 && S_ISLNK(link_st.st_mode);  // for the report
    if (o->out_existed && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        o->step = OUTCOME_SELF;
        status = -1;  // the output would replace the input itself
    } else {
        status = write_replacing(out_name, &img, o);
    }
    heap_free(out_name);
    out_name = nullptr;
    d8_free(&img);
    heap_check();
    return o->result = status;
}

int convert_file(const char *path) {
    convert_outcome o;
    return convert_file_outcome(path, &o);
}

int d8tobmp_main(int argc, char **argv) {
    run_state run = {0, 0, 0, 0};
    int first = parse_options(argc, argv, &run);
    if (first < 0) return D8TOBMP_EXIT_OK;  // --help or --version
    if (first >= argc) {
        if (run.verbose) report_no_pattern(stderr);
        return D8TOBMP_EXIT_NO_PATTERN;  // no pattern
    }
    const char *pattern = argv[first];
    if (run.verbose && argc - first > 1) report_extra_arguments(stderr, argc - first - 1);
    dir_search search;
    int found = dir_find_first(pattern, &search);
    if (found == DIR_ERR_MEMORY) {
        if (run.verbose) report_no_listing(stderr);
        return D8TOBMP_EXIT_NO_MEMORY;  // the directory could not be listed
    }
    if (found != DIR_OK) {
        if (run.verbose) report_no_match(stderr, pattern);
        return D8TOBMP_EXIT_NO_MATCH;  // nothing matches
    }
    size_t match = 0;
    do {
        convert_match(&run, &search, match++);
    } while (dir_find_next(&search) == DIR_OK);
    written_release();
    heap_check();
    if (run.verbose) report_summary(stderr, run.matched, run.converted);
    if (run.strict && run.converted < run.matched) return D8TOBMP_EXIT_STRICT;  // a match was not converted
    return D8TOBMP_EXIT_OK;
}

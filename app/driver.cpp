// The batch driver: the command line read, the matches of every pattern
// listed and sorted (app/matchlist), then one file after another named
// (the output directory, the match's name below the pattern's directory,
// ".bmp"), checked against what stands at that name, decoded by libd8
// (<d8/d8.h>) with its rows written as they come to a temporary file
// (app/tempout), which is named once the file has decoded whole.
// Standard input is decoded whole first, so a damaged one writes nothing.
// Statuses and outcomes come back as numbers; app/report turns them into
// words.
#include "app/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/addext.h"
#include "app/bmpout.h"
#include "app/idtable.h"
#include "app/jsonout.h"
#include "app/matchlist.h"
#include "app/options.h"
#include "app/plan.h"
#include "app/pngout.h"
#include "app/pool.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/tempout.h"
#include "platform/heap.h"
#include "platform/showname.h"

namespace {

constexpr char OUTPUT_EXT[] = ".bmp";
constexpr char PNG_EXT[] = ".png";  // as long as OUTPUT_EXT

// The dither-mask positions of the run, carried from file to file (or
// reset before each with --independent).
d8_masks run_masks = {0, 0};
constexpr char STDIN_PATTERN[] = "-";  // the only pattern: standard input to standard output

// Mode for a newly created file: 0666 less the process's umask.
mode_t new_file_mode(void) { return static_cast<mode_t>(0666 & ~tempout_umask()); }

// Makes the folder path (ending in '/') with its parents, as mkdir -p
// does, but for its first from bytes, which must name a folder that
// exists: an output directory that vanished is not made again.  0, or an
// errno: ENOTDIR where a part of it is no directory.  *made, when given,
// gets the length of the first folder it made (that folder and those
// below it are new), 0 when it made none.
int make_folders(const char *path, size_t from, size_t *made = nullptr) {
    if (made != nullptr) *made = 0;
    struct stat st;
    if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;  // there already
    size_t len = std::strlen(path);
    if (len >= PATH_MAX) return ENAMETOOLONG;  // no such path
    char part[PATH_MAX];
    std::memcpy(part, path, len + 1);
    for (size_t i = from + 1; i <= len; i++) {
        if (i < len && part[i] != '/') continue;
        if (part[i - 1] == '/') continue;  // "a//b": one separator
        char keep = part[i];
        part[i] = 0;
        if (mkdir(part, 0777) != 0) {
            int err = errno;
            if (err != EEXIST) return err;  // cannot be made
            if (stat(part, &st) != 0) return errno;
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;  // a file stands in the way
        } else {
            if (made != nullptr && *made == 0) *made = i;
            size_t parent = i;  // the new folder's entry is in its parent: synced too
            while (parent > 0 && part[parent - 1] != '/') parent--;
            tempout_note_folder(part, parent);
        }
        part[i] = keep;
    }
    return 0;
}

// The BMP files this run has written (tag 0), by the number of the match
// that wrote each; the inputs converted so far, tagged with a hash of
// their output names.
id_table written_files;
id_table converted_inputs;


// The output's folder most recently made or found, so that a run into one
// folder asks the file system once: "" before any.
char made_folder[PATH_MAX];

// The BMP of the file being converted, written as its rows are decoded to
// an unnamed temporary file in the output's folder, or in the nearest
// folder above it that exists where it does not yet: no folder is made for
// a file that never lands.  The file gets its name (and its missing
// folders are made) only once the whole input has loaded and decoded and
// every write and the close succeeded; a file that fails to load or
// decode takes its temporary file with it and leaves nothing behind.
struct stream_output {
    const convert_request *req;
    convert_outcome *o;
    int wanted;          // 1: the BMP is to be written (not -t, the output name free to take it)
    int fd;              // the temporary file, or -1 (before it is made, or when making it failed: o says why)
    uint64_t in_size;    // bytes of the input: what a reservation may claim at most
    uint64_t bmp_bytes;  // bytes of the BMP, once begun
    char folder[PATH_MAX];  // the output's folder: "" or ending in '/'
    bmp_stream bmp;      // the BMP's chunk while fd is open
    png_stream png;      // or the PNG's picture (req->png)
    char scratch[PATH_MAX];  // the folder the PNG's scratch files go into: where the file is written
};
stream_output out;

// The nearest folder of path (ending in '/', or "") that exists, from its
// first from bytes on (those name a folder that exists): path itself, or
// the longest prefix of it ending in '/' that is a folder.  Its length.
size_t existing_folder(const char *path, size_t from) {
    size_t len = std::strlen(path);
    if (std::strcmp(path, made_folder) == 0) return len;  // known
    char part[PATH_MAX];
    std::memcpy(part, path, len + 1);
    while (len > from) {
        struct stat st;
        part[len] = 0;
        if (stat(len == 0 ? "." : part, &st) == 0) return S_ISDIR(st.st_mode) ? len : from;
        len--;
        while (len > from && part[len - 1] != '/') len--;
    }
    return from;
}

// The output begins, from the header and palette of a file that has
// loaded them soundly: its temporary file created, its headers put first.
// A failure here is the output's, said once the file has decoded: the
// decode goes on all the same (the mask positions of the files after it
// depend on it).
int output_begin(void *, const d8_picture *pic) {
    convert_outcome *o = out.o;
    o->colours = pic->colours;
    if (!out.wanted) return 0;
    mode_t mode = new_file_mode();
    if (o->out_existed) mode = static_cast<mode_t>(o->out_mode & 07777);
    const char *out_name = o->out_name;
    const char *slash = std::strrchr(out_name, '/');
    size_t folder_len = slash != nullptr ? static_cast<size_t>(slash - out_name) + 1 : 0;
    if (folder_len >= sizeof out.folder) {
        o->sys_errno = ENAMETOOLONG;
        return 0;  // no such folder
    }
    std::memcpy(out.folder, out_name, folder_len);
    out.folder[folder_len] = 0;
    char here[PATH_MAX];  // where the file is written until it is named
    size_t here_len = o->out_existed ? folder_len : existing_folder(out.folder, std::strlen(out.req->out_dir));
    std::memcpy(here, out.folder, here_len);
    here[here_len] = 0;
    if (here_len == folder_len) std::memcpy(made_folder, out.folder, folder_len + 1);
    int fd = tempout_create(here, mode);
    if (fd < 0) {
        o->sys_errno = errno;
        o->dir_fault = 1;
        made_folder[0] = 0;  // it may be gone: look again next time
        return 0;  // the folder takes no file
    }
    if (out.req->png) {
        // The picture is held until its last row: beside the output, in
        // its folder, where it is large.
        std::memcpy(out.scratch, here, here_len + 1);
        if (png_stream_open(&out.png, fd, pic, out.req->png_level, out.scratch) != 0) {
            o->sys_errno = errno;
            tempout_discard(fd);
            return 0;  // no room to hold it: the writing cannot begin
        }
        out.fd = fd;
        out.bmp_bytes = 0;
        return 0;
    }
    if (bmp_stream_open(&out.bmp, fd, pic) != 0) {
        tempout_discard(fd);
        o->sys_errno = ENOMEM;
        return 0;  // no chunk: the writing cannot begin
    }
    out.fd = fd;
    bmp_headers h;
    bmp_fill_headers(pic, &h);
    uint64_t size = uint64_t{BMP_FILE_HEADER_SIZE} + BMP_INFO_HEADER_SIZE + h.palette_bytes + h.image_bytes;
    out.bmp_bytes = size;
    // Blocks are booked ahead only as far as the input's own bytes go: a
    // small file that claims a huge picture books nothing it cannot fill.
    tempout_reserve(fd, size < out.in_size ? size : out.in_size);
    return 0;
}

// The rows come as one stream of bytes, which a plain picture's reads may
// put straight into the BMP's chunk.
unsigned char *output_place(void *, size_t count) {
    if (out.fd < 0 || out.req->png || count > BMP_WRITE_CHUNK) return nullptr;
    return bmp_stream_place(&out.bmp, static_cast<uint32_t>(count));
}

int output_placed(void *, size_t count) {
    bmp_stream_placed(&out.bmp, static_cast<uint32_t>(count));
    return 0;
}

int output_bytes(void *, const unsigned char *data, size_t count) {
    if (out.fd < 0) return 0;
    if (out.req->png) png_stream_rows(&out.png, data, count);
    else bmp_stream_rows(&out.bmp, data, static_cast<uint32_t>(count));
    return 0;
}

const d8_row_sink OUTPUT_SINK = {output_begin, nullptr, output_bytes, output_place, output_placed};

// Takes back the temporary file of a file that failed to load or decode.
void output_discard(void) {
    if (out.fd < 0) return;
    if (out.req->png) png_stream_release(&out.png);
    else bmp_stream_release(&out.bmp);
    tempout_discard(out.fd);
    out.fd = -1;
}

// Ends the writing of a file that loaded and decoded: the rest written,
// the file complete but not yet named.  Its descriptor, or -1 with the
// reason in o.
int output_finish(void) {
    convert_outcome *o = out.o;
    o->step = OUTCOME_NOT_WRITTEN;
    if (out.fd < 0) return -1;  // it could not be begun (o says why)
    int fd = out.fd;
    out.fd = -1;
    int failed = out.req->png ? png_stream_finish(&out.png) : bmp_stream_finish(&out.bmp);
    if (out.req->png) out.bmp_bytes = out.png.bytes_out;  // known only now
    if (failed != 0) {
        o->sys_errno = out.req->png ? out.png.err : out.bmp.err;
        tempout_discard(fd);
        return -1;  // a write failed
    }
    struct stat made;
    if (out.req->want_identity && fstat(fd, &made) == 0) {
        o->new_dev = made.st_dev;
        o->new_ino = made.st_ino;
    }
    return fd;
}

// The folder part of the output name a remake is asked for, made from
// its first remake_from bytes on (the output directory exists).
size_t remake_from = 0;

// Makes the folder of name with its parents; the parent of each folder
// made is noted for a sync.  0, or -1 with errno set.
int remake_folder(const char *name) {
    const char *slash = std::strrchr(name, '/');
    if (slash == nullptr) return 0;  // the current directory
    char folder[PATH_MAX];
    size_t len = static_cast<size_t>(slash - name) + 1;
    if (len >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(folder, name, len);
    folder[len] = 0;
    int err = make_folders(folder, remake_from);
    if (err != 0) {
        errno = err;
        return -1;
    }
    std::memcpy(made_folder, folder, len + 1);
    return 0;
}

// Gives the complete output on fd (of a file whose data is as durable as
// the run asks) its name, making its folders first where they are
// missing, and says in o what became of it.
void land_output(int fd, const convert_request *req, convert_outcome *o) {
    remake_from = std::strlen(req->out_dir);
    int flags = (o->out_existed ? TEMPOUT_REPLACE : 0) | (req->no_clobber ? TEMPOUT_NO_CLOBBER : 0);
    const char *slash = std::strrchr(o->out_name, '/');
    size_t folder_len = slash != nullptr ? static_cast<size_t>(slash - o->out_name) + 1 : 0;
    if (!o->out_existed && folder_len > remake_from &&
        !(std::strncmp(o->out_name, made_folder, folder_len) == 0 && made_folder[folder_len] == 0) &&
        remake_folder(o->out_name) != 0) {
        o->sys_errno = errno;
        o->dir_fault = 1;
        o->step = OUTCOME_NOT_WRITTEN;
        tempout_discard(fd);
        return;  // its folder cannot be made
    }
    int r = tempout_name(fd, o->out_name, flags, remake_folder);
    if (r == 0) {
        o->step = OUTCOME_CONVERTED;
    } else if (r == TEMPOUT_KEPT) {
        o->step = OUTCOME_KEPT;  // -n: a file that appeared at the name meanwhile is kept
    } else {
        o->sys_errno = errno;
        o->step = OUTCOME_NOT_WRITTEN;
        if (errno == ENOENT) made_folder[0] = 0;  // its folder went away: look again next time
    }
}

// land_output for a file whose data is synced first where the run is
// durable; a failed sync gives it no name.
void land_durably(int fd, const convert_request *req, convert_outcome *o) {
    if (req->durable && tempout_sync_data(fd) != 0) {
        o->sys_errno = errno;
        o->step = OUTCOME_NOT_WRITTEN;
        tempout_discard(fd);  // its data may not be on the disk: no name, nothing replaced
        return;
    }
    land_output(fd, req, o);
}

// The output name of req in o->out_name: out_dir, then out_rel with the
// extension ".bmp" (".png" for a PNG).  0, or -1 when it does not fit
// (ENAMETOOLONG).
int name_output(const convert_request *req, convert_outcome *o) {
    size_t dir_len = std::strlen(req->out_dir);
    size_t rel_len = std::strlen(req->out_rel);
    if (dir_len >= sizeof o->out_name || rel_len + sizeof OUTPUT_EXT > sizeof o->out_name - dir_len) {
        std::snprintf(o->out_name, sizeof o->out_name, "%s%s", req->out_dir, req->out_rel);
        o->step = OUTCOME_NOT_WRITTEN;
        o->sys_errno = ENAMETOOLONG;
        return -1;  // longer than any path
    }
    std::memcpy(o->out_name, req->out_dir, dir_len);
    std::memcpy(o->out_name + dir_len, req->out_rel, rel_len + 1);
    static_assert(sizeof PNG_EXT == sizeof OUTPUT_EXT, "the name's room is that of either extension");
    AddExt(o->out_name + dir_len, req->png ? PNG_EXT : OUTPUT_EXT);
    return 0;
}

// What stands at the output name, and whether the BMP may go there: 0, or
// -1 with the step that stops it in o.
int check_output(const convert_request *req, const struct stat *in_st, convert_outcome *o) {
    const char *out_name = o->out_name;
    struct stat out_st;
    if (stat(out_name, &out_st) != 0) return 0;  // a new name
    o->out_existed = 1;
    o->out_mode = out_st.st_mode;
    o->old_dev = out_st.st_dev;
    o->old_ino = out_st.st_ino;
    if (out_st.st_dev == in_st->st_dev && out_st.st_ino == in_st->st_ino) {
        o->step = OUTCOME_SELF;
        return -1;  // the output would replace the input itself
    }
    if (req->exclusive && S_ISREG(out_st.st_mode) &&
        idtable_find(&written_files, out_st.st_dev, out_st.st_ino, 0, &o->earlier)) {
        o->step = OUTCOME_TAKEN;
        return -1;  // two inputs for one output of a tree: the first stays, the second is said
    }
    if (!S_ISREG(out_st.st_mode)) {
        struct stat link_st;
        o->out_symlink = lstat(out_name, &link_st) == 0 && S_ISLNK(link_st.st_mode);  // for the report
        o->step = OUTCOME_NOT_REGULAR;
        return -1;  // a directory, device or FIFO: a write would fail or block
    }
    if (req->no_clobber) {
        o->step = OUTCOME_KEPT;
        return -1;  // -n: the file stays as it is
    }
    if (access(out_name, W_OK) != 0) {
        o->step = OUTCOME_NOT_WRITTEN;
        o->sys_errno = errno;
        return -1;  // not writable, as a write would fail
    }
    return 0;
}

// A fault of the output that will hit every later file alike (a full or
// read-only file system, an output folder that takes no file): reported
// for its first file, then counted, and named once more with its count.
constexpr int FAULTS_MAX = 8;
struct repeated_fault {
    int err;              // the errno
    unsigned long more;   // files it hit after the first
};

constexpr size_t OUTCOME_HEAD = offsetof(convert_outcome, out_name);  // an outcome's bytes before its name

// What the run does beyond converting: the options and the counts.
struct run_state {
    d8_options opt;
    const char *out_dir;  // "" or the output directory ending in '/'
    const match_list *list;
    report_counts counts;
    int durable;                   // 1: outputs synced before they are named (not --no-sync)
    int want_identity;             // 1: the written files' identities are kept (-v, -o, -r)
    int many_sources;              // 1: several patterns or a list, which can reach one file twice
    int sync_failed;               // 1 once a folder could not be synced
    unsigned long d8_failed;       // D8 images and archives not converted
    unsigned long foreign_failed;  // files that are no D8 image (failures only under -s)
    repeated_fault faults[FAULTS_MAX];
    int fault_count;
    const struct plan *plan;       // the run's plan (--plan, --from-plan, --shard, -j), or null
    int worker;                    // 1 in a worker process: outcomes go to results, not to the report
    int results;                   // a worker's pipe to the run
    unsigned long changed;         // planned files changed since they were planned
    int json;                      // --json: the records' descriptor, or -1
    int json_failed;               // 1 once a record could not be written (errno json_errno)
    int json_errno;
    unsigned long done;            // -P: files settled
    unsigned long long done_bytes; // and their bytes
};

// The path of entry i of the run (a match, or a planned file) and the name
// its output takes below the output directory, before its extension.
const char *entry_path(const run_state *run, size_t i) {
    return run->plan != nullptr ? plan_path(run->plan, i) : match_path(run->list, i);
}

const char *entry_rel(const run_state *run, size_t i) {
    if (run->plan != nullptr) return plan_path(run->plan, i) + run->plan->entries[i].rel;
    if (run->opt.recursive) return match_rel(run->list, i);  // -r: the folders below the pattern's
    const char *path = match_path(run->list, i);
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A worker's record of one outcome, of a task done, or of its end.
constexpr uint32_t RECORD_OUTCOME = 1;
constexpr uint32_t RECORD_TASK_DONE = 2;
constexpr uint32_t RECORD_END = 3;
constexpr uint32_t RECORD_NOTHING = 1;  // RECORD_OUTCOME's flag: a repeat, which says nothing
struct record_head {
    uint32_t kind;
    uint32_t flags;   // RECORD_END: 1 when a folder could not be synced; RECORD_OUTCOME: RECORD_NOTHING
    uint64_t entry;   // RECORD_OUTCOME: the entry's number
};

int repeats(const convert_outcome *o) {
    if (o->step != OUTCOME_NOT_WRITTEN) return 0;
    int e = o->sys_errno;
    if (e == ENOSPC || e == EROFS || e == EDQUOT) return 1;  // the file system as a whole
    return o->dir_fault && (e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR || e == ESTALE);
}

// 1 when o's line is left out: a repeated fault seen before.
int count_repeat(run_state *run, const convert_outcome *o) {
    if (!repeats(o)) return 0;
    for (int i = 0; i < run->fault_count; i++) {
        if (run->faults[i].err != o->sys_errno) continue;
        run->faults[i].more++;
        return 1;
    }
    if (run->fault_count < FAULTS_MAX) run->faults[run->fault_count++] = repeated_fault{o->sys_errno, 0};
    return 0;
}

void count_outcome(run_state *run, const convert_outcome *o) {
    report_counts *c = &run->counts;
    c->matched++;
    if (o->step == OUTCOME_CONVERTED || o->step == OUTCOME_TESTED) {
        c->written++;
    } else if (o->step == OUTCOME_KEPT) {
        c->kept++;
    } else {
        c->failed++;
        if (report_foreign(o)) run->foreign_failed++;
        else run->d8_failed++;
    }
}

// A line said without -v: its loss (standard error closed, full, or a pipe
// that nobody reads) changes nothing else, so SIGPIPE is ignored while it
// is written.  -v's report, which the user asked for, ends the run by
// SIGPIPE as any report would.
struct sigaction pipe_action;
void begin_line(void) {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipe_action);
}
void end_line(void) {
    std::fflush(stderr);
    sigaction(SIGPIPE, &pipe_action, nullptr);
}

// 1 when the name relative to the output directory has a ".." component.
int climbs(const char *rel) {
    for (const char *p = rel; *p != 0;) {
        const char *end = std::strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return 1;
        p += len;
        while (*p == '/') p++;
    }
    return 0;
}

void start_outcome(convert_outcome *o, const char *path);

// The report's line of o, as the run's options want it.
void say(run_state *run, const convert_outcome *o, const char *replaced_from) {
    if (run->opt.quiet) return;
    if (!run->opt.verbose) {
        int failed = o->step != OUTCOME_CONVERTED && o->step != OUTCOME_TESTED && o->step != OUTCOME_KEPT;
        if (!failed || (report_foreign(o) && !run->opt.strict) || count_repeat(run, o))
            return;  // success is silent, and so is a file that is no D8 image but under -s
        progress_clear();
        begin_line();
        report_failure(stderr, o, replaced_from);
        end_line();
        return;
    }
    if (count_repeat(run, o)) return;
    progress_clear();
    report_outcome(stderr, o, replaced_from);
}

// The one word of --json for what became of o.
const char *outcome_word(const run_state *run, const convert_outcome *o) {
    switch (o->step) {
    case OUTCOME_CONVERTED: return "converted";
    case OUTCOME_TESTED: return "tested";
    case OUTCOME_KEPT: return "kept";
    case OUTCOME_CHANGED: return "changed";
    case OUTCOME_SELF:
    case OUTCOME_NOT_REGULAR:
    case OUTCOME_INPUT_NOT_REGULAR:
    case OUTCOME_DANGLING:
    case OUTCOME_UNSAFE_NAME: return "skipped";
    default: return report_foreign(o) && !run->opt.strict ? "skipped" : "failed";
    }
}

// The --json record of o.
void json_record(run_state *run, const convert_outcome *o, const char *replaced_from) {
    json_file f;
    f.path = o->path;
    int made = o->step == OUTCOME_CONVERTED || o->step == OUTCOME_TESTED || o->step == OUTCOME_KEPT;
    f.output = made ? o->out_name : "";
    f.outcome = outcome_word(run, o);
    f.status = o->called ? o->err.status : -1;
    // The reason: the report's line of a file not converted, less its name.
    char *text = nullptr;
    size_t text_size = 0;
    FILE *line = nullptr;
    if (!made) line = open_memstream(&text, &text_size);
    f.reason = "";
    if (line != nullptr) {
        report_outcome(line, o, replaced_from);
        std::fclose(line);
        line = nullptr;
        char shown[4 * OUTCOME_NAME_MAX + 1];
        shown[0] = 0;
        show_name(shown, sizeof shown, o->path);
        size_t n = std::strlen(shown);
        char *reason = text;
        if (text != nullptr && std::strncmp(text, shown, n) == 0 && text[n] == ':' && text[n + 1] == ' ') reason += n + 2;
        size_t len = reason != nullptr ? std::strlen(reason) : 0;
        if (len > 0 && reason[len - 1] == '\n') reason[len - 1] = 0;
        if (reason != nullptr) f.reason = reason;
    }
    // A file that is no D8 image has no header to tell of.
    f.width = o->err.foreign ? 0 : o->err.width;
    f.height = o->err.foreign ? 0 : o->err.height;
    f.type = o->err.foreign ? 0 : o->err.type;
    f.archive_method = o->err.archive_method;
    f.start_left = o->start.left;
    f.start_up = o->start.up;
    f.end_left = o->end.left;
    f.end_up = o->end.up;
    f.left_blends = o->blends.left;
    f.up_blends = o->blends.up;
    if (json_write_file(run->json, &f) != 0 && !run->json_failed) {
        run->json_failed = 1;
        run->json_errno = errno;
    }
    std::free(text);  // open_memstream's, from malloc
    text = nullptr;
}

// What became of match i, now final: counted, its identity noted, and
// said as the run's options want.
void settle(run_state *run, convert_outcome *o, size_t i) {
    const char *replaced_from = nullptr;  // the earlier match whose output this one replaced
    size_t earlier = 0;
    if (o->step == OUTCOME_CONVERTED && o->out_existed &&
        idtable_take(&written_files, o->old_dev, o->old_ino, 0, &earlier)) {
        replaced_from = entry_path(run, earlier);
        run->counts.replaced++;
    }
    if (o->step == OUTCOME_CONVERTED && run->want_identity) idtable_add(&written_files, o->new_dev, o->new_ino, 0, i);
    if (o->step == OUTCOME_TAKEN) replaced_from = entry_path(run, o->earlier);
    if (run->worker) {
        // The run that started the worker counts and says it, in run order.
        uint8_t record[sizeof(record_head) + sizeof(convert_outcome)];
        record_head head = {RECORD_OUTCOME, 0, i};
        size_t name_len = std::strlen(o->out_name) + 1;
        std::memcpy(record, &head, sizeof head);
        std::memcpy(record + sizeof head, o, OUTCOME_HEAD);
        std::memcpy(record + sizeof head + OUTCOME_HEAD, o->out_name, name_len);
        if (pool_send(run->results, record, sizeof head + OUTCOME_HEAD + name_len) != 0) _exit(D8TOBMP_EXIT_STRICT);
        return;
    }
    if (o->step == OUTCOME_CHANGED) run->changed++;
    count_outcome(run, o);
    if (run->json >= 0) json_record(run, o, replaced_from);
    say(run, o, replaced_from);
    run->done++;
    run->done_bytes += o->in_bytes;
    if (progress_active()) progress_step(run->done, run->done_bytes, run->counts.failed);
}

// The run's group: the outcomes of the matches since the last commit, in
// run order, the finished outputs among them complete but unnamed.  A
// commit makes their data durable together (one sync of their file
// system, so that it writes them back in one pass and commits its journal
// once for many files), then names them in run order, then syncs the
// folders that got names; only then are they counted and said, in run
// order.  A crash or SIGKILL before the commit leaves none of them, since
// they have no names; a failed sync fails the files of its group, which
// get no name and replace nothing.
constexpr size_t GROUP_FILES = 256;                 // finished outputs held open at most
constexpr uint64_t GROUP_BYTES = 64ull << 20;       // their bytes at most
constexpr int64_t GROUP_NANOSECONDS = 500000000;    // the age of the group's first output at most
constexpr size_t GROUP_FIRST = 16;                  // entries of the first block

// A waiting outcome is kept as its head and its name's bytes, one after
// the other in one text block, so that a group of many small files holds
// little more than their names.
struct group_entry {
    size_t at;      // offset of the outcome's record in group_text
    size_t match;   // the match's number
    int fd;         // the finished output, or -1 (an outcome that waits only for its turn)
    uint64_t tag;   // fd >= 0: name_tag of its output name
};

group_entry *group = nullptr;
size_t group_size = 0;     // entries of the block
size_t group_count = 0;    // entries in use
char *group_text = nullptr;  // the records
size_t group_text_size = 0;
size_t group_text_used = 0;
size_t group_files = 0;    // entries with a finished output
size_t group_limit = GROUP_FILES;  // finished outputs at most, fewer where descriptors are few
uint64_t group_bytes = 0;
int64_t group_started = 0;  // CLOCK_MONOTONIC nanoseconds of the first finished output
int finished_fd = -1;       // the output convert_request_outcome left for the group (its size: out.bmp_bytes)
run_state *group_run = nullptr;  // the run the group belongs to

void group_load(const group_entry *e, convert_outcome *o) {
    std::memcpy(o, group_text + e->at, OUTCOME_HEAD);
    const char *name = group_text + e->at + OUTCOME_HEAD;
    std::memcpy(o->out_name, name, std::strlen(name) + 1);
}

void group_store(const group_entry *e, const convert_outcome *o) {
    std::memcpy(group_text + e->at, o, OUTCOME_HEAD);  // the name stays as it was
}

// Syncs the folders that got names or new folders; a failure is said and
// fails the run.
void sync_folders(run_state *run) {
    const char *failed = nullptr;
    if (tempout_sync_folders(&failed) == 0) return;
    run->sync_failed = 1;
    if (run->opt.quiet) return;
    int err = errno;
    begin_line();
    report_sync_failed(stderr, failed, err);
    end_line();
}

int64_t now_nanoseconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Makes the group durable, names its outputs and settles every entry.
void commit_group(void) {
    run_state *run = group_run;
    if (group_count == 0) return;
    convert_outcome o;
    int sync_status = 0;
    int sync_errno = 0;
    if (run->durable && group_files > 0) {
        // One file: its own data sync.  Several: one sync of their file
        // system, which writes them back in one pass and commits its
        // journal once (measured on ext4: 2,000 small files 1.5 x a run
        // without syncs, where a data sync of each takes 3 x).  A failed
        // sync fails every file of the group.
        int first = -1;
        for (size_t k = 0; k < group_count && first < 0; k++) first = group[k].fd;
        sync_status = group_files == 1 ? tempout_sync_data(first) : tempout_sync_file_system(first);
        sync_errno = errno;
    }
    convert_request req;
    std::memset(&req, 0, sizeof req);
    req.out_dir = run->out_dir;
    req.no_clobber = run->opt.no_clobber;
    for (size_t k = 0; k < group_count; k++) {
        group_entry *e = &group[k];
        if (e->fd < 0) continue;
        group_load(e, &o);
        if (sync_status != 0) {
            o.sys_errno = sync_errno;
            o.step = OUTCOME_NOT_WRITTEN;
            tempout_discard(e->fd);  // its data may not be on the disk: no name, nothing replaced
        } else {
            land_output(e->fd, &req, &o);
        }
        e->fd = -1;
        o.result = o.step == OUTCOME_CONVERTED || o.step == OUTCOME_KEPT ? 0 : -1;
        group_store(e, &o);
    }
    if (run->durable) sync_folders(run);
    size_t count = group_count;
    group_count = 0;
    group_files = 0;
    group_bytes = 0;
    group_text_used = 0;
    for (size_t k = 0; k < count; k++) {
        group_load(&group[k], &o);
        settle(run, &o, group[k].match);
    }
}

// Puts the outcome o of match i into the group, with the finished output
// fd of size bytes (or -1); 0, or -1 when the group has no room for it
// (memory).
int group_add(const convert_outcome *o, size_t i, int fd, uint64_t size) {
    size_t name_len = std::strlen(o->out_name) + 1;
    void *block = group_text;
    if (heap_grow(&block, &group_text_size, group_text_used, OUTCOME_HEAD + name_len, 64 * 1024) != 0)
        return -1;  // no room: committed at once instead
    group_text = static_cast<char *>(block);
    if (group_count == group_size) {
        block = group;
        size_t bytes = group_size * sizeof(group_entry);
        if (heap_grow(&block, &bytes, group_count * sizeof(group_entry), sizeof(group_entry),
                      GROUP_FIRST * sizeof(group_entry)) != 0)
            return -1;
        group = static_cast<group_entry *>(block);
        group_size = bytes / sizeof(group_entry);
    }
    group_entry *e = &group[group_count++];
    e->at = group_text_used;
    std::memcpy(group_text + group_text_used, o, OUTCOME_HEAD);
    std::memcpy(group_text + group_text_used + OUTCOME_HEAD, o->out_name, name_len);
    group_text_used += OUTCOME_HEAD + name_len;
    e->match = i;
    e->fd = fd;
    e->tag = fd >= 0 ? idtable_name_tag(o->out_name) : 0;
    if (fd < 0) return 0;
    if (group_files++ == 0) group_started = now_nanoseconds();
    group_bytes += size;
    return 0;
}

// 1 when an output of the group waits for the name name.
int group_holds(const char *name) {
    if (group_files == 0) return 0;
    uint64_t tag = idtable_name_tag(name);
    for (size_t k = 0; k < group_count; k++)
        if (group[k].fd >= 0 && group[k].tag == tag && std::strcmp(group_text + group[k].at + OUTCOME_HEAD, name) == 0)
            return 1;
    return 0;
}

// How many finished outputs a group may hold open: GROUP_FILES, or a
// quarter of the descriptors the process may open where that is fewer.
size_t group_limit_of_descriptors(void) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return GROUP_FILES;
    rlim_t quarter = r.rlim_cur / 4;
    if (quarter < 1) return 1;
    return quarter < GROUP_FILES ? static_cast<size_t>(quarter) : GROUP_FILES;
}

void group_release(void) {
    heap_free(group);
    group = nullptr;
    group_size = 0;
    group_count = 0;
    heap_free(group_text);
    group_text = nullptr;
    group_text_size = 0;
    group_text_used = 0;
}

// Converts match i of the run's list; what became of it is settled at
// once, or with the group it joins.
void convert_match(run_state *run, size_t i) {
    convert_request req;
    std::memset(&req, 0, sizeof req);
    req.path = entry_path(run, i);
    req.out_rel = entry_rel(run, i);
    req.out_dir = run->out_dir;
    req.no_clobber = run->opt.no_clobber;
    req.test_only = run->opt.test;
    req.want_identity = run->want_identity;
    req.once = run->many_sources;
    req.group = run->durable;  // without syncs there is nothing to group: named at once
    req.durable = run->durable;
    req.exclusive = run->opt.output_dir != nullptr || run->opt.recursive;
    req.png = run->opt.format == FORMAT_PNG;
    req.png_level = run->opt.png_level;
    req.count_blends = run->opt.json != nullptr;
    if (run->plan != nullptr) {
        // The file starts from its planned positions and must make the
        // blends planned for it.
        const plan_entry *e = &run->plan->entries[i];
        run_masks = d8_masks{e->start_left, e->start_up};
        req.planned = 1;
        req.plan_known = e->known;
        req.plan_size = e->size;
        req.plan_sec = e->mtime_sec;
        req.plan_nsec = e->mtime_nsec;
        req.plan_left = e->left;
        req.plan_up = e->up;
    }
    convert_outcome o;
    if ((run->opt.recursive || run->plan != nullptr) && climbs(req.out_rel)) {
        start_outcome(&o, req.path);  // its BMP would land outside the output directory: not even opened
        o.step = OUTCOME_UNSAFE_NAME;
        o.result = -1;
    } else {
        if (run->opt.independent) run_masks = d8_masks{0, 0};  // as if the file were alone
        finished_fd = -1;
        convert_request_outcome(&req, &o);
        if (o.step == OUTCOME_REPEAT) {
            if (run->worker) {
                // The run waits for every entry: this one has nothing to say.
                record_head head = {RECORD_OUTCOME, RECORD_NOTHING, i};
                if (pool_send(run->results, &head, sizeof head) != 0) _exit(D8TOBMP_EXIT_STRICT);
            }
            return;  // that file to that output once
        }
    }
    o.end = run_masks;
    int fd = o.step == OUTCOME_PENDING ? finished_fd : -1;
    finished_fd = -1;
    if (fd < 0 && group_count == 0) {
        settle(run, &o, i);  // nothing waits before it
        return;
    }
    if (group_add(&o, i, fd, out.bmp_bytes) != 0) {
        commit_group();  // no room to wait: what waits, then this one alone
        if (fd >= 0) {
            land_durably(fd, &req, &o);
            sync_folders(run);
        }
        settle(run, &o, i);
        return;
    }
    if (group_files >= group_limit || group_bytes >= GROUP_BYTES ||
        (group_files > 0 && now_nanoseconds() - group_started >= GROUP_NANOSECONDS))
        commit_group();
}

void on_unreadable(const char *dir, int err) { report_unreadable(stderr, dir, err); }

// 0 when what the run printed reached its streams, else -1: a report or
// help that could not be written is no success.
int streams_written(void) {
    int status = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) status = -1;
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) status = -1;
    return status;
}

int finish(int status) {
    if (streams_written() != 0 && status == D8TOBMP_EXIT_OK) return D8TOBMP_EXIT_STRICT;  // output lost
    return status;
}

// The output directory of -o: made with its parents unless only testing.
// 0, or the exit status of a usage error, reported.
int prepare_output_dir(const d8_options *opt) {
    struct stat st;
    if (stat(opt->output_dir, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        report_output_dir(stderr, opt->output_dir, 0);
        return D8TOBMP_EXIT_STRICT;  // there, and no directory
    }
    if (opt->test) return 0;  // made by a real run
    size_t len = std::strlen(opt->output_dir);
    char path[PATH_MAX];
    int err = ENAMETOOLONG;
    if (len + 1 < sizeof path) {
        std::memcpy(path, opt->output_dir, len);
        path[len] = '/';
        path[len + 1] = 0;
        err = make_folders(path, 0);
    }
    if (err == 0) return 0;
    report_output_dir(stderr, opt->output_dir, err);
    return D8TOBMP_EXIT_STRICT;  // it cannot be made
}

// An outcome before anything is known of the file at path.
void start_outcome(convert_outcome *o, const char *path) {
    std::memset(o, 0, sizeof *o);
    o->path = path;
    o->start = run_masks;
    o->end = run_masks;
    o->err.archive_method = -1;
    o->step = OUTCOME_NO_INPUT;
}

// Where a PNG of standard input holds a large picture: the folder of
// temporary files ($TMPDIR, else /tmp), ending in '/'.
const char *scratch_folder(void) {
    static char folder[PATH_MAX];
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] == 0 || std::strlen(dir) + 2 > sizeof folder) dir = "/tmp";
    std::snprintf(folder, sizeof folder, "%s%s", dir, dir[std::strlen(dir) - 1] == '/' ? "" : "/");
    return folder;
}

int run_stdin(const d8_options *opt) {
    if (!opt->test && isatty(STDOUT_FILENO)) {
        report_stdout_terminal(stderr);
        return finish(D8TOBMP_EXIT_STRICT);  // a BMP is no text for a terminal
    }
    convert_outcome o;
    start_outcome(&o, STDIN_PATTERN);
    std::snprintf(o.out_name, sizeof o.out_name, "%s", "standard output");
    if (opt->independent) run_masks = d8_masks{0, 0};
    d8_picture pic;
    o.step = OUTCOME_LOAD;
    int status = d8_decode_fd(STDIN_FILENO, &run_masks, &pic, &o.err);  // held no further than its header claims
    o.result = status;
    if (status == D8_STATUS_OK) o.colours = pic.colours;
    if (status == D8_STATUS_OK && opt->test) {
        o.step = OUTCOME_TESTED;
    } else if (status == D8_STATUS_OK) {
        o.step = OUTCOME_NOT_WRITTEN;
        errno = 0;
        int written = opt->format == FORMAT_PNG ? png_write(STDOUT_FILENO, &pic, opt->png_level, scratch_folder())
                                                : bmp_write(STDOUT_FILENO, &pic);
        if (written == 0) o.step = OUTCOME_CONVERTED;
        else o.sys_errno = errno;
    }
    d8_picture_free(&pic);
    heap_check();
    int converted = o.step == OUTCOME_CONVERTED || o.step == OUTCOME_TESTED;
    if (opt->verbose) {
        report_outcome(stderr, &o, nullptr);
    } else if (!converted && !opt->quiet) {
        begin_line();
        report_failure(stderr, &o, nullptr);  // the one file asked for: said even when it is no D8 image
        end_line();
    }
    return finish(converted ? D8TOBMP_EXIT_OK : D8TOBMP_EXIT_STRICT);
}

// The output directory as a prefix of the output names: "" for the
// current directory, else the directory with one '/' at its end.
char *output_prefix(const char *dir) {
    size_t len = dir != nullptr ? std::strlen(dir) : 0;
    int slash = len > 0 && dir[len - 1] != '/';
    char *prefix = static_cast<char *>(heap_alloc(len + 2));
    if (prefix == nullptr) return nullptr;  // no room
    if (len > 0) std::memcpy(prefix, dir, len);
    if (slash) prefix[len++] = '/';
    prefix[len] = 0;
    return prefix;
}

// Opens the input for reading without ever blocking: the listing found a
// regular file, but a FIFO or device may stand at its name by now, and
// opening a FIFO waits for a writer for ever.  The descriptor is examined
// before anything is read; only a regular file is read, whose reads
// ignore the mode (the loader clears it should one answer EAGAIN, and
// before the archive road's stream reads).  The descriptor, or -1 with
// the reason in o.
int open_input(const char *path, struct stat *st, convert_outcome *o) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        o->sys_errno = errno;
        struct stat link;
        if (o->sys_errno == ENOENT && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) o->step = OUTCOME_DANGLING;
        return -1;  // cannot be opened
    }
    if (fstat(fd, st) != 0) {
        o->sys_errno = errno;
        close(fd);
        return -1;  // cannot be examined
    }
    if (!S_ISREG(st->st_mode)) {
        o->step = OUTCOME_INPUT_NOT_REGULAR;
        o->in_mode = st->st_mode;
        close(fd);
        return -1;  // a FIFO, a device, a directory: not read
    }
    return fd;
}

void on_heap_damage(void) { report_heap_damage(stderr); }

// 1 when the file st (of the input of req, whose output name o holds) has
// gone to that output already in this run; else it is noted.  Two paths
// of one file and one output name are one file; two hard links of other
// names are two.
int repeated(const convert_request *req, const struct stat *st, const convert_outcome *o) {
    if (!req->once) return 0;
    uint64_t tag = idtable_name_tag(o->out_name);
    size_t first = 0;
    if (idtable_find(&converted_inputs, st->st_dev, st->st_ino, tag, &first)) return 1;
    idtable_add(&converted_inputs, st->st_dev, st->st_ino, tag, 0);
    return 0;
}

}  // namespace

int convert_request_outcome(const convert_request *req, convert_outcome *o) {
    start_outcome(o, req->path);
    struct stat in_st;
    int in = open_input(req->path, &in_st, o);
    if (in < 0) {
        struct stat link;
        if (o->step == OUTCOME_DANGLING && lstat(req->path, &link) == 0 && name_output(req, o) == 0 &&
            repeated(req, &link, o)) {
            o->step = OUTCOME_REPEAT;
            return o->result = 0;  // the same dangling link, said once
        }
        o->out_name[0] = 0;
        o->sys_errno = o->step == OUTCOME_DANGLING ? ENOENT : o->sys_errno;
        return o->result = -1;  // input cannot be opened, or is no file
    }
    // What stands at the output name is looked at first, so that the BMP
    // can be written as the rows come; its verdict counts only for a file
    // that loads and decodes, which is decoded in any case (the mask
    // positions of the files after it depend on it).
    o->in_bytes = static_cast<uint64_t>(in_st.st_size);
    if (req->planned && req->plan_known &&
        (o->in_bytes != req->plan_size || static_cast<int64_t>(in_st.st_mtim.tv_sec) != req->plan_sec ||
         static_cast<long>(in_st.st_mtim.tv_nsec) != req->plan_nsec)) {
        close(in);
        name_output(req, o);
        o->step = OUTCOME_CHANGED;
        return o->result = -1;  // not the file that was planned: its counts may be others
    }
    int out_status = name_output(req, o);
    if (out_status == 0 && req->group && group_holds(o->out_name)) commit_group();  // named first, then looked at
    if (out_status == 0 && repeated(req, &in_st, o)) {
        close(in);
        o->step = OUTCOME_REPEAT;
        return o->result = 0;  // converted already, through another path
    }
    if (out_status == 0) out_status = check_output(req, &in_st, o);
    int out_step = o->step;
    int out_errno = o->sys_errno;
    o->sys_errno = 0;
    out.req = req;
    out.o = o;
    out.wanted = out_status == 0 && !req->test_only;
    out.fd = -1;
    out.in_size = static_cast<uint64_t>(in_st.st_size);
    out.folder[0] = 0;
    o->step = OUTCOME_LOAD;
    int status = D8_STATUS_OK;
    unsigned long long in_size = static_cast<unsigned long long>(in_st.st_size);
    if (out_status != 0 && out_step == OUTCOME_KEPT) {
        // -n and the output is kept: only the file's counts matter to the
        // files after it, and its status to the report.
        o->called = 1;
        status = d8_count_fd(in, in_size, 0, &OUTPUT_SINK, nullptr, &o->blends, &o->err);
        run_masks = plan_after(run_masks, o->blends.left, o->blends.up);
        o->counted = 1;
    } else {
        int counting = req->count_blends || req->planned;
        o->called = 1;
        status = d8_decode_rows_counted(in, in_size, &run_masks, &OUTPUT_SINK, nullptr,
                                        counting ? &o->blends : nullptr, &o->err);
        o->counted = counting;
    }
    close(in);
    in = -1;
    heap_check();
    if (req->planned && (o->blends.left != req->plan_left || o->blends.up != req->plan_up)) {
        output_discard();
        o->sys_errno = 0;
        o->dir_fault = 0;
        o->step = OUTCOME_CHANGED;
        return o->result = -1;  // its counts are not those planned: the files after it start elsewhere
    }
    if (status != D8_STATUS_OK) {
        output_discard();
        o->sys_errno = 0;
        o->dir_fault = 0;
        heap_check();
        return o->result = status;  // not loaded or not decoded: nothing of it stays
    }
    if (out_status != 0) {
        o->step = out_step;
        o->sys_errno = out_errno;
        status = o->step == OUTCOME_KEPT ? 0 : -1;  // -n: nothing to do
    } else if (req->test_only) {
        o->step = OUTCOME_TESTED;
    } else {
        int fd = output_finish();
        status = -1;
        if (fd >= 0 && req->group && tempout_unnamed()) {
            finished_fd = fd;  // the run's group takes it (convert_match)
            o->step = OUTCOME_PENDING;
            status = 0;
        } else if (fd >= 0) {
            if (req->group) commit_group();  // a file with a hidden name is named at once, after those that wait
            land_durably(fd, req, o);
            status = o->step == OUTCOME_CONVERTED || o->step == OUTCOME_KEPT ? 0 : -1;
        }
    }
    heap_check();
    return o->result = status;
}

int convert_file_outcome(const char *path, convert_outcome *o) {
    const char *slash = std::strrchr(path, '/');
    convert_request req;
    std::memset(&req, 0, sizeof req);
    req.path = path;
    req.out_rel = slash != nullptr ? slash + 1 : path;
    req.out_dir = "";
    req.want_identity = 1;
    req.durable = 1;
    req.png_level = PNG_LEVEL_DEFAULT;
    return convert_request_outcome(&req, o);
}

int convert_file(const char *path) {
    convert_outcome o;
    return convert_file_outcome(path, &o);
}

namespace {

// What the plan needs of one match: whether it could be examined, its
// identity, size and time, and its blend counts.
struct examined {
    int known;
    int identified;  // dev and ino hold (known, or a dangling link's own)
    dev_t dev;
    ino_t ino;
    uint64_t size;
    int64_t sec;
    long nsec;
    unsigned long long left, up;
};

// The name the output of match i takes below the output directory.
void output_rel_name(const run_state *run, size_t i, char *output, size_t size) {
    const char *rel = entry_rel(run, i);
    size_t rel_len = std::strlen(rel);
    if (rel_len + sizeof OUTPUT_EXT > size) rel_len = size - sizeof OUTPUT_EXT;  // said when converted
    std::memcpy(output, rel, rel_len);
    output[rel_len] = 0;
    AddExt(output, run->opt.format == FORMAT_PNG ? PNG_EXT : OUTPUT_EXT);
}

// Examines and counts match i (quickly: a type-16 file's header decides).
void examine(const run_state *run, size_t i, examined *e) {
    std::memset(e, 0, sizeof *e);
    if (run->opt.recursive && climbs(entry_rel(run, i))) return;  // never opened
    const char *path = match_path(run->list, i);
    convert_outcome o;
    start_outcome(&o, path);
    struct stat st;
    int fd = open_input(path, &st, &o);
    if (fd < 0) {
        // The conversion says why; a dangling link is said once however
        // often it is listed, as a file is converted once.
        if (o.step == OUTCOME_DANGLING && lstat(path, &st) == 0) {
            e->identified = 1;
            e->dev = st.st_dev;
            e->ino = st.st_ino;
        }
        return;
    }
    e->known = 1;
    e->identified = 1;
    e->dev = st.st_dev;
    e->ino = st.st_ino;
    e->size = static_cast<uint64_t>(st.st_size);
    e->sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    e->nsec = static_cast<long>(st.st_mtim.tv_nsec);
    d8_blends b = {0, 0};
    d8_count_fd(fd, static_cast<unsigned long long>(st.st_size), D8_COUNT_QUICK, nullptr, nullptr, &b, nullptr);
    heap_check();
    e->left = b.left;
    e->up = b.up;
    close(fd);
}

// The examining of -j: worker w of n takes the matches w, w + n, ...
const run_state *examining = nullptr;
int examining_workers = 1;

int serve_examine(int tasks, int results) {
    uint8_t message[POOL_RECORD_MAX];
    long n = pool_receive(tasks, message);
    if (n != sizeof(uint64_t)) return D8TOBMP_EXIT_STRICT;
    uint64_t w;
    std::memcpy(&w, message, sizeof w);
    for (size_t i = static_cast<size_t>(w); i < examining->list->count; i += static_cast<size_t>(examining_workers)) {
        uint8_t record[sizeof(uint64_t) + sizeof(examined)];
        uint64_t index = i;
        examined e;
        examine(examining, i, &e);
        std::memcpy(record, &index, sizeof index);
        std::memcpy(record + sizeof index, &e, sizeof e);
        if (pool_send(results, record, sizeof record) != 0) return D8TOBMP_EXIT_STRICT;
    }
    return 0;
}

// Examines every match into all (list->count records), with the run's
// workers where it has them.
void examine_all(const run_state *run, examined *all) {
    size_t count = run->list->count;
    int n = run->opt.jobs;
    if (static_cast<size_t>(n) > count / 16) n = static_cast<int>(count / 16);  // a few files: one process
    pool_worker workers[JOBS_MAX];
    examining = run;
    examining_workers = n;
    if (n > 1 && pool_start(workers, n, serve_examine) == 0) {
        uint8_t *got = static_cast<uint8_t *>(heap_alloc_zero(count + 1));
        for (int w = 0; w < n; w++) {
            uint64_t index = static_cast<uint64_t>(w);
            pool_send(workers[w].tasks, &index, sizeof index);
        }
        uint8_t record[POOL_RECORD_MAX];
        long len = 0;
        while (pool_next(workers, n, record, &len) >= 0) {
            uint64_t index;
            if (static_cast<size_t>(len) != sizeof index + sizeof(examined)) continue;
            std::memcpy(&index, record, sizeof index);
            if (index >= count) continue;
            std::memcpy(&all[index], record + sizeof index, sizeof(examined));
            if (got != nullptr) got[index] = 1;
        }
        pool_end(workers, n);
        // What a worker did not send is examined here.
        for (size_t i = 0; i < count; i++)
            if (got == nullptr || !got[i]) examine(run, i, &all[i]);
        heap_free(got);
        got = nullptr;
        return;
    }
    for (size_t i = 0; i < count; i++) examine(run, i, &all[i]);
}

// The plan of the run's matches, repeats of a file to the same output
// left out as the run leaves them out.  0, or -1 without memory.
int make_plan(run_state *run, plan *p) {
    size_t count = run->list->count;
    examined *all = static_cast<examined *>(heap_alloc(count * sizeof(examined) + 1));
    if (all == nullptr) return -1;
    examine_all(run, all);
    int status = 0;
    for (size_t i = 0; i < count && status == 0; i++) {
        const examined *e = &all[i];
        char output[OUTCOME_NAME_MAX];
        output_rel_name(run, i, output, sizeof output);
        if (e->identified && run->many_sources) {
            uint64_t tag = idtable_name_tag(output);
            size_t first = 0;
            if (idtable_find(&converted_inputs, e->dev, e->ino, tag, &first)) continue;  // that file to that output once
            idtable_add(&converted_inputs, e->dev, e->ino, tag, 0);
        }
        const char *path = match_path(run->list, i);
        if (plan_add(p, path, static_cast<size_t>(entry_rel(run, i) - path), output, e->left, e->up, e->known, e->size,
                     e->sec, e->nsec) != PLAN_OK)
            status = -1;
    }
    heap_free(all);
    all = nullptr;
    idtable_release(&converted_inputs);  // the conversion looks afresh
    if (status != 0) return -1;
    return plan_finish(p) == PLAN_OK ? 0 : -1;
}

// The plan's entries this run converts, in the order converted (each unit
// whole at the turn of its first entry), those of its slice only.
struct todo_list {
    size_t *at;    // entries
    size_t count;
};

int make_todo(const run_state *run, todo_list *t) {
    const plan *p = run->plan;
    t->count = 0;
    t->at = static_cast<size_t *>(heap_alloc(p->count * sizeof(size_t) + 1));
    if (t->at == nullptr) return -1;
    plan_order(p, t->at);
    for (size_t k = 0; k < p->count; k++) {
        size_t i = t->at[k];
        if (plan_in_slice(p, p->entries[i].unit, run->opt.shard, run->opt.shards)) t->at[t->count++] = i;
    }
    return 0;
}

// What a worker does: the tasks' entries converted one after another, its
// outputs named at the end of each task, every outcome sent to the run.
run_state *serving = nullptr;
const todo_list *serving_todo = nullptr;

int serve_tasks(int tasks, int results) {
    run_state *run = serving;
    run->worker = 1;
    run->results = results;
    heap_on_damage(nullptr);
    uint8_t message[POOL_RECORD_MAX];
    for (;;) {
        long n = pool_receive(tasks, message);
        if (n <= 0) break;
        uint64_t range[2];
        if (n != sizeof range) return D8TOBMP_EXIT_STRICT;
        std::memcpy(range, message, sizeof range);
        for (uint64_t k = range[0]; k < range[1] && k < serving_todo->count; k++) convert_match(run, serving_todo->at[k]);
        commit_group();
        record_head done = {RECORD_TASK_DONE, 0, 0};
        if (pool_send(results, &done, sizeof done) != 0) return D8TOBMP_EXIT_STRICT;
    }
    commit_group();
    group_release();
    if (run->durable) sync_folders(run);
    record_head end = {RECORD_END, static_cast<uint32_t>(run->sync_failed), 0};
    if (pool_send(results, &end, sizeof end) != 0) return D8TOBMP_EXIT_STRICT;
    return 0;
}

// The outcomes that came before their turn, by entry; settled in run order.
struct held_outcomes {
    uint8_t **by_entry;  // a record's copy (its head dropped), or null
    size_t held;         // records held
};

// The handing out of tasks: consecutive entries of the todo list, about
// a quarter of a worker's share of the work each and at most TASK_FILES
// files, so that the workers end together and the outcomes held for their
// turn stay few (no task is given while HELD_MAX wait).
constexpr size_t TASK_FILES = 64;
constexpr size_t HELD_MAX = 4096;
struct tasks {
    const plan *p;
    const todo_list *todo;
    uint64_t share;  // the work of a task
    size_t next;     // todo position of the next task
};

void give_task(tasks *t, pool_worker *w, size_t held) {
    if (t->next >= t->todo->count || held >= HELD_MAX) return;
    const size_t *at = t->todo->at;
    uint64_t range[2] = {t->next, t->next};
    uint64_t work = 0;
    while (range[1] < t->todo->count && range[1] - range[0] < TASK_FILES && work < t->share) {
        work += t->p->entries[at[range[1]]].size + PLAN_FILE_WORK;
        range[1]++;
    }
    // A unit stays whole within its task.
    while (range[1] < t->todo->count && t->p->entries[at[range[1]]].unit != at[range[1]]) range[1]++;
    t->next = static_cast<size_t>(range[1]);
    if (pool_send(w->tasks, range, sizeof range) == 0) w->busy = 1;
}

// Converts the todo list with run->opt.jobs workers, settling in run
// order.  0, or -1 when the workers could not be started or one failed.
int convert_with_workers(run_state *run, const todo_list *todo) {
    const plan *p = run->plan;
    int n = run->opt.jobs;
    if (static_cast<size_t>(n) > todo->count) n = static_cast<int>(todo->count > 0 ? todo->count : 1);
    // The entries in run order, for the settling.
    uint8_t *mine = static_cast<uint8_t *>(heap_alloc_zero(p->count + 1));
    held_outcomes h = {static_cast<uint8_t **>(heap_alloc_zero(p->count * sizeof(uint8_t *) + 1)), 0};
    pool_worker workers[JOBS_MAX];
    serving = run;
    serving_todo = todo;
    if (mine == nullptr || h.by_entry == nullptr || pool_start(workers, n, serve_tasks) != 0) {
        heap_free(mine);
        mine = nullptr;
        heap_free(h.by_entry);
        h.by_entry = nullptr;
        return -1;
    }
    for (size_t k = 0; k < todo->count; k++) mine[todo->at[k]] = 1;
    tasks t = {p, todo, p->work / (4 * static_cast<uint64_t>(n)) + 1, 0};
    for (int w = 0; w < n; w++) give_task(&t, &workers[w], h.held);
    size_t settle_at = 0;  // the next entry to settle, in run order
    int failed = 0;
    uint8_t record[POOL_RECORD_MAX];
    int ended = 0;
    for (;;) {
        // Hand out what is left; a worker with nothing more to do ends.
        for (int w = 0; w < n; w++) {
            if (!workers[w].busy && workers[w].tasks >= 0) {
                give_task(&t, &workers[w], h.held);
                if (!workers[w].busy && t.next >= todo->count) {
                    close(workers[w].tasks);
                    workers[w].tasks = -1;
                }
            }
        }
        long len = 0;
        int w = pool_next(workers, n, record, &len);
        if (w < 0) break;
        record_head head;
        if (static_cast<size_t>(len) < sizeof head) {
            failed = 1;
            continue;
        }
        std::memcpy(&head, record, sizeof head);
        if (head.kind == RECORD_TASK_DONE) {
            workers[w].busy = 0;
        } else if (head.kind == RECORD_END) {
            ended++;
            if (head.flags) run->sync_failed = 1;
        } else if (head.kind == RECORD_OUTCOME && head.entry < p->count && (head.flags & RECORD_NOTHING) != 0) {
            mine[head.entry] = 0;  // a repeat: nothing to settle
        } else if (head.kind == RECORD_OUTCOME && head.entry < p->count && h.by_entry[head.entry] == nullptr) {
            size_t body = static_cast<size_t>(len) - sizeof head;
            if (body <= OUTCOME_HEAD) {
                failed = 1;  // no outcome in it
                continue;
            }
            uint8_t *copy = static_cast<uint8_t *>(heap_alloc(body + 1));
            if (copy == nullptr) {
                failed = 1;
                continue;
            }
            std::memcpy(copy, record + sizeof head, body);
            copy[body] = 0;
            h.by_entry[head.entry] = copy;
            h.held++;
        }
        // Settle what has come in run order.
        while (settle_at < p->count && (!mine[settle_at] || h.by_entry[settle_at] != nullptr)) {
            if (mine[settle_at]) {
                convert_outcome o;
                std::memcpy(&o, h.by_entry[settle_at], OUTCOME_HEAD);
                const char *name = reinterpret_cast<const char *>(h.by_entry[settle_at] + OUTCOME_HEAD);
                std::snprintf(o.out_name, sizeof o.out_name, "%s", name);
                heap_free(h.by_entry[settle_at]);
                h.by_entry[settle_at] = nullptr;
                h.held--;
                settle(run, &o, settle_at);
            }
            settle_at++;
        }
    }
    // An entry whose outcome never came (a worker that ended early).
    for (size_t i = settle_at; i < p->count; i++) {
        if (mine[i] && h.by_entry[i] == nullptr) failed = 1;
        heap_free(h.by_entry[i]);
        h.by_entry[i] = nullptr;
    }
    if (pool_end(workers, n) != 0 || ended != n) failed = 1;
    heap_free(mine);
    mine = nullptr;
    heap_free(h.by_entry);
    h.by_entry = nullptr;
    return failed ? -1 : 0;
}

// Converts the run's plan: its slice, in one process or with workers.
// 0, or -1 when the run could not be carried out (said).
int convert_plan(run_state *run) {
    todo_list todo = {nullptr, 0};
    if (make_todo(run, &todo) != 0) {
        if (!run->opt.quiet) report_no_listing(stderr, nullptr, ENOMEM);
        return -1;
    }
    int status = 0;
    if (run->opt.progress) {
        unsigned long long bytes = 0;
        for (size_t k = 0; k < todo.count; k++) bytes += run->plan->entries[todo.at[k]].size;
        progress_start(STDERR_FILENO, static_cast<unsigned long>(todo.count), bytes);
    }
    if (run->opt.jobs > 1 && todo.count > 1) {
        status = convert_with_workers(run, &todo);
        if (status != 0 && !run->opt.quiet) report_workers_failed(stderr, errno);
    } else {
        for (size_t k = 0; k < todo.count; k++) convert_match(run, todo.at[k]);
        commit_group();
    }
    heap_free(todo.at);
    todo.at = nullptr;
    return status;
}

// Writes the plan where --plan says.  0, or -1 (said).
int write_plan(const run_state *run, const plan *p) {
    const char *name = run->opt.plan;
    int to_stdout = std::strcmp(name, "-") == 0;
    int fd = to_stdout ? STDOUT_FILENO : open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int status = fd < 0 ? -1 : plan_write(fd, p);
    int err = errno;
    if (!to_stdout && fd >= 0 && close(fd) != 0 && status == 0) {
        status = -1;
        err = errno;
    }
    if (status != 0 && !run->opt.quiet) report_plan_error(stderr, name, err, 0, 0);
    return status;
}

// Reads the plan of --from-plan into p.  0, or -1 (said).
int read_plan(const run_state *run, plan *p) {
    const char *name = run->opt.from_plan;
    int from_stdin = std::strcmp(name, "-") == 0;
    int fd = from_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
    size_t bad_line = 0;
    int status = fd < 0 ? PLAN_ERR_READ : plan_read(fd, p, &bad_line);
    int err = errno;
    if (fd >= 0 && !from_stdin) close(fd);
    if (status == PLAN_OK) return 0;
    if (!run->opt.quiet) {
        if (status == PLAN_ERR_FORMAT) report_plan_error(stderr, name, 0, bad_line, 1);
        else report_plan_error(stderr, name, status == PLAN_ERR_MEMORY ? ENOMEM : err, 1, 0);
    }
    return -1;
}

}  // namespace

int d8tobmp_main(int argc, char **argv) {
    run_state run;
    std::memset(&run, 0, sizeof run);
    options_parse(argc, argv, &run.opt);
    const d8_options *opt = &run.opt;
    if (!opt->quiet) heap_on_damage(on_heap_damage);  // one line before status 1
    if (opt->action == OPTIONS_USAGE) {
        report_usage_error(stderr, opt->error, opt->error_arg);
        return finish(D8TOBMP_EXIT_STRICT);  // the command line cannot be followed
    }
    if (opt->action == OPTIONS_HELP) {
        report_help(stdout);
        return finish(D8TOBMP_EXIT_OK);
    }
    if (opt->action == OPTIONS_VERSION) {
        report_version(stdout);
        return finish(D8TOBMP_EXIT_OK);
    }
    int first = opt->first_pattern;
    if (first >= argc && opt->files_from == nullptr && opt->from_plan == nullptr) {
        if (!opt->quiet) report_no_pattern(stderr);
        return finish(D8TOBMP_EXIT_NO_PATTERN);  // no pattern
    }
    for (int i = first; i < argc; i++) {
        if (std::strcmp(argv[i], STDIN_PATTERN) != 0) continue;
        if (argc - first > 1 || opt->output_dir != nullptr || opt->recursive || opt->no_clobber ||
            opt->files_from != nullptr || opt->plan != nullptr || opt->jobs > 1 || opt->shards > 1 ||
            opt->json != nullptr) {
            report_usage_error(stderr, OPTIONS_ERR_STDIN, nullptr);
            return finish(D8TOBMP_EXIT_STRICT);  // "-" stands alone
        }
        return run_stdin(opt);
    }
    if (opt->output_dir != nullptr) {
        int status = prepare_output_dir(opt);
        if (status != 0) return finish(status);
    }
    run.json = -1;
    if (opt->json != nullptr) {
        run.json = std::strcmp(opt->json, "-") == 0
                       ? STDOUT_FILENO
                       : open(opt->json, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        if (run.json < 0) {
            if (!opt->quiet) report_json_error(stderr, opt->json, errno);
            return finish(D8TOBMP_EXIT_STRICT);  // the records asked for cannot be written
        }
    }
    char *out_dir = output_prefix(opt->output_dir);
    size_t patterns = static_cast<size_t>(argc - first);
    int *no_match = static_cast<int *>(heap_alloc((patterns + 1) * sizeof(int)));  // each pattern's errno, or -1
    if (out_dir == nullptr || no_match == nullptr) {
        heap_free(out_dir);
        out_dir = nullptr;
        heap_free(no_match);
        no_match = nullptr;
        if (!opt->quiet) report_no_listing(stderr, nullptr, ENOMEM);
        return finish(D8TOBMP_EXIT_NO_LISTING);  // not even room for the directory's name
    }
    run.out_dir = out_dir;
    run.durable = !opt->no_sync;
    run.want_identity = opt->verbose || opt->output_dir != nullptr || opt->recursive;
    // One pattern lists each file once (its folders are searched once, no
    // link to a folder is followed): only several sources need the table
    // of the files converted so far.
    run.many_sources = patterns > 1 || opt->files_from != nullptr;
    tempout_set_durable(run.durable);
    match_walk walk;
    std::memset(&walk, 0, sizeof walk);
    walk.down = opt->recursive;
    walk.unreadable = opt->verbose ? on_unreadable : nullptr;
    struct stat out_st;
    if (opt->recursive && opt->output_dir != nullptr && stat(opt->output_dir, &out_st) == 0) {
        walk.skip_dir = 1;  // a tree converted into a folder of its own: the outputs are no inputs
        walk.skip_dev = out_st.st_dev;
        walk.skip_ino = out_st.st_ino;
    }
    match_list list;
    match_start(&list);
    plan run_plan;
    plan_start(&run_plan);
    int status = MATCH_OK;
    for (int i = first; i < argc && status == MATCH_OK; i++) {
        match_pattern_result found;
        status = match_add_pattern(&list, argv[i], &walk, &found);
        no_match[i - first] = found.added > 0 ? -1 : found.top_errno;
        if (status == MATCH_OK && found.added == 0 && opt->verbose) report_no_match(stderr, argv[i], found.top_errno);
    }
    int exit_status = D8TOBMP_EXIT_OK;
    int list_failed = 0;  // the names of --files-from could not be had
    if (status == MATCH_OK && opt->files_from != nullptr) {
        int stdin_list = std::strcmp(opt->files_from, STDIN_PATTERN) == 0;
        int fd = stdin_list ? STDIN_FILENO : open(opt->files_from, O_RDONLY | O_CLOEXEC);
        int err = errno;
        size_t added = 0;
        int list_status = fd < 0 ? MATCH_ERR_SYSTEM : match_add_names(&list, fd, opt->null_names ? 0 : '\n', &added);
        if (fd >= 0) err = list.fault_errno;
        if (fd >= 0 && !stdin_list) close(fd);
        if (list_status != MATCH_OK) {
            list_failed = 1;
            if (!opt->quiet)
                report_list_error(stderr, opt->files_from,
                                  list_status == MATCH_ERR_NUL ? 0 : list_status == MATCH_ERR_MEMORY ? ENOMEM : err);
            exit_status = D8TOBMP_EXIT_STRICT;  // converts nothing
        } else if (added == 0 && opt->verbose) {
            report_list_error(stderr, opt->files_from, -1);
        }
    }
    if (list_failed) {
        // said above
    } else if (status != MATCH_OK) {
        if (!opt->quiet) report_no_listing(stderr, list.fault_dir, status == MATCH_ERR_MEMORY ? ENOMEM : list.fault_errno);
        exit_status = D8TOBMP_EXIT_NO_LISTING;  // converts nothing
    } else if (list.count == 0 && opt->from_plan == nullptr) {
        if (!opt->verbose && !opt->quiet) {
            begin_line();
            for (size_t i = 0; i < patterns; i++) report_no_match(stderr, argv[first + static_cast<int>(i)], no_match[i]);
            if (opt->files_from != nullptr) report_list_error(stderr, opt->files_from, -1);
            end_line();
        }
        exit_status = D8TOBMP_EXIT_NO_MATCH;  // nothing matches
    } else if (opt->from_plan == nullptr || read_plan(&run, &run_plan) == 0) {
        match_finish(&list);
        run.list = &list;
        group_run = &run;
        group_limit = group_limit_of_descriptors();
        int planned = opt->from_plan != nullptr || opt->plan != nullptr || opt->jobs > 1 || opt->shards > 1;
        if (planned && opt->from_plan == nullptr && make_plan(&run, &run_plan) != 0) {
            if (!opt->quiet) report_no_listing(stderr, nullptr, ENOMEM);
            exit_status = D8TOBMP_EXIT_NO_LISTING;  // no room for the plan
            planned = -1;
        }
        if (planned == 1) run.plan = &run_plan;
        if (planned == 1 && opt->plan != nullptr) {
            if (write_plan(&run, &run_plan) != 0) exit_status = D8TOBMP_EXIT_STRICT;  // said
            planned = -1;  // converts nothing
        } else if (planned == 1 && convert_plan(&run) != 0) {
            exit_status = D8TOBMP_EXIT_STRICT;  // said
        } else if (planned == 0) {
            if (opt->progress) {
                unsigned long long bytes = 0;
                for (size_t i = 0; i < list.count; i++) {
                    struct stat st;
                    if (stat(match_path(&list, i), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_size);
                }
                progress_start(STDERR_FILENO, static_cast<unsigned long>(list.count), bytes);
            }
            for (size_t i = 0; i < list.count; i++) convert_match(&run, i);
        }
        commit_group();  // the last outputs named, their folders synced
        group_release();
        progress_end();
        group_run = nullptr;
        if (run.durable) sync_folders(&run);  // folders made for outputs that never landed
        idtable_release(&written_files);
        idtable_release(&converted_inputs);
        if (!opt->quiet) {
            if (!opt->verbose) begin_line();
            for (int i = 0; i < run.fault_count; i++)
                if (run.faults[i].more > 0) report_repeated_fault(stderr, run.faults[i].err, run.faults[i].more);
            if (!opt->verbose) end_line();
        }
        if (opt->verbose) {
            run.counts.no_clobber = opt->no_clobber;
            run.counts.test = opt->test;
            report_summary(stderr, &run.counts);
        }
        if (run.d8_failed > 0 || (opt->strict && run.foreign_failed > 0) || run.sync_failed)
            exit_status = D8TOBMP_EXIT_STRICT;
        if (run.changed > 0) exit_status = D8TOBMP_EXIT_CHANGED;
    } else {
        exit_status = D8TOBMP_EXIT_STRICT;  // the plan cannot be had (said)
    }
    if (run.json >= 0) {
        json_summary js = {run.counts.matched, run.counts.written, run.counts.replaced, run.counts.kept,
                           run.counts.failed, run.changed, exit_status};
        if (run.json_failed || json_write_summary(run.json, &js) != 0) {
            int err = run.json_failed ? run.json_errno : errno;
            if (!opt->quiet) report_json_error(stderr, opt->json, err);
            if (exit_status == D8TOBMP_EXIT_OK) exit_status = D8TOBMP_EXIT_STRICT;  // the records asked for are lost
        }
        if (run.json != STDOUT_FILENO && close(run.json) != 0 && exit_status == D8TOBMP_EXIT_OK) {
            if (!opt->quiet) report_json_error(stderr, opt->json, errno);
            exit_status = D8TOBMP_EXIT_STRICT;
        }
        run.json = -1;
    }
    plan_free(&run_plan);
    run.plan = nullptr;
    match_free(&list);
    heap_free(no_match);
    no_match = nullptr;
    heap_free(out_dir);
    out_dir = nullptr;
    run.out_dir = nullptr;
    heap_check();
    return finish(exit_status);
}

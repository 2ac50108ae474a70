// libd8's public face (<d8/d8.h>): each call takes the library's one lock,
// sets the dither-mask positions from the caller's record, runs the one
// road of the loader (d8/decomp8.h) with a sink of its own or the caller's,
// and hands back the positions, the picture and the error record.
//
// Input that cannot be read twice (a pipe, a terminal, a file not at its
// start) is first held in a spool (d8/spool.h) as far as its own header
// claims, since an archive's headers are searched for and seeked over.
#include <d8/d8.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "d8/d8row.h"
#include "d8/d8words.h"
#include "d8/decomp8.h"
#include "d8/picsink.h"
#include "d8/spool.h"
#include "platform/heap.h"

#ifndef D8_VERSION
#error "D8_VERSION comes from the build (the project's version)"
#endif

namespace {

constexpr uint8_t MAGIC[4] = {'G', 'd', 'b', 'G'};
constexpr size_t WORDS_MAX = 160 + 4 * D8_MEMBER_MAX;  // the longest words: a member's name escaped

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // one decode at a time: the loader's state is the module's
thread_local char words[WORDS_MAX];                // d8_strerror's text, per thread

// The caller's side of a call: its positions and records.
struct call {
    d8_masks *masks;
    d8_error *err;
    d8_image img;
};

void enter(call *c, d8_masks *masks, d8_error *err) {
    pthread_mutex_lock(&lock);
    c->masks = masks;
    c->err = err;
    std::memset(&c->img, 0, sizeof c->img);  // palette bytes the file lacks are 0
    d8_set_blend_positions(masks != nullptr ? static_cast<int>(masks->left % D8_BLEND_LEFT_COUNT) : 0,
                           masks != nullptr ? static_cast<int>(masks->up % D8_BLEND_UP_COUNT) : 0);
    d8_stream_set_counting(D8_STREAM_DECODE);
}

// The counts of the call's load, into the caller's record.
void give_blends(d8_blends *blends) {
    if (blends == nullptr) return;
    uint64_t left = 0, up = 0;
    d8_stream_blends(&left, &up);
    blends->left = left;
    blends->up = up;
}

// The mask positions the call leaves, into the caller's record.
void give_masks(const call *c) {
    if (c->masks == nullptr) return;
    int left = 0, up = 0;
    d8_blend_positions(&left, &up);
    c->masks->left = static_cast<unsigned>(left);
    c->masks->up = static_cast<unsigned>(up);
}

// The error record of a call that ended with status (0: success) and why,
// from the loader's detail and the header as far as it was read.
void fill_error(d8_error *e, const d8_image *img, int status, int why) {
    std::memset(e, 0, sizeof *e);
    d8_detail d;
    d8_last_detail(&d);
    e->status = status;
    e->why = status == D8_STATUS_OK ? D8_WHY_NONE : why;
    e->sys_errno = d.read_errno;
    std::memcpy(e->member, d.arj_member, D8_MEMBER_MAX - 1);
    e->archive = d.arj;
    e->archive_status = d.arj_status;
    e->archive_method = d.arj_method;
    e->memory_for = d.memory_for;
    e->bytes = d.memory_bytes;
    e->type = img->hdr.type;
    e->width = img->hdr.width;
    e->height = img->hdr.height;
    e->palette_size = img->hdr.palette_size;
    e->pixel_size = img->hdr.pixel_size;
    // A file without the D8 signature (that of the archive's member on the
    // ARJ road) is no D8 image at all, unless it could not be read, its
    // archive failed, or memory ran short: those say nothing of what it is.
    int is_signed = std::memcmp(img->hdr.magic, MAGIC, sizeof MAGIC) == 0 && why != D8_WHY_MAGIC &&
                    why != D8_WHY_EMPTY;
    int unknown = why == D8_WHY_READ || why == D8_WHY_NO_PIXELS || why == D8_WHY_ARCHIVE || why == D8_WHY_HEAP ||
                  why == D8_WHY_CLAIM || why == D8_WHY_HOLD || why == D8_WHY_STOPPED ||
                  status == D8_STATUS_MEMORY || status == D8_STATUS_READ;
    e->foreign = status != D8_STATUS_OK && !unknown && !is_signed;
}

// Ends a call: the load's and the decode's statuses become one, the heap
// is checked, the positions and the error record go back.
int leave(call *c, int load_status, int decode_status) {
    int status = load_status != D8_OK ? load_status : decode_status;
    d8_detail d;
    d8_last_detail(&d);
    int why = d.why;
    if (!heap_is_sound()) {
        status = D8_STATUS_MEMORY;
        why = D8_WHY_HEAP;  // damage found: the caller decides to end
    }
    give_masks(c);
    if (c->err != nullptr) fill_error(c->err, &c->img, status, why);
    pthread_mutex_unlock(&lock);
    return status;
}

// A call refused before anything is read.
int refuse(d8_error *err, int status, int why, int sys_errno) {
    if (err != nullptr) {
        std::memset(err, 0, sizeof *err);
        err->status = status;
        err->why = why;
        err->sys_errno = sys_errno;
        err->archive_method = -1;
    }
    return status;
}

// The header and palette of a loaded record, as the caller sees them.
void describe(const d8_image *img, d8_picture *pic) {
    d8_detail d;
    d8_last_detail(&d);
    pic->width = static_cast<unsigned>(static_cast<int16_t>(img->hdr.width));
    pic->height = static_cast<unsigned>(static_cast<int16_t>(img->hdr.height));
    pic->type = img->hdr.type;
    unsigned bits = img->hdr.palette_bits > 8 ? 8 : img->hdr.palette_bits;
    pic->colours = 1u << bits;
    std::memcpy(pic->palette, img->palette, sizeof pic->palette);
    pic->indices = nullptr;
    pic->archive_method = d.arj ? d.arj_method : -1;
}

// The caller's row sink behind the loader's hooks: whole rows, or bytes.
struct rows_adapter {
    const d8_row_sink *sink;
    void *user;
    uint32_t width;      // bytes of a row
    uint64_t delivered;  // bytes of rows so far
    uint8_t *partial;    // whole-row sink: the row being gathered (width bytes), or null
};

int adapter_begin(void *user, const d8_image *img) {
    rows_adapter *a = static_cast<rows_adapter *>(user);
    d8_picture pic;
    describe(img, &pic);
    a->width = pic.width;
    a->delivered = 0;
    if (a->sink->bytes == nullptr) {
        a->partial = static_cast<uint8_t *>(heap_alloc(a->width));
        if (a->partial == nullptr) return 1;  // no room to gather a row: stopped
    }
    return a->sink->begin != nullptr ? a->sink->begin(a->user, &pic) : 0;
}

uint8_t *adapter_place(void *user, uint32_t count) {
    rows_adapter *a = static_cast<rows_adapter *>(user);
    if (a->sink->bytes == nullptr || a->sink->place == nullptr || a->sink->placed == nullptr) return nullptr;
    return a->sink->place(a->user, count);
}

int adapter_placed(void *user, uint32_t count) {
    rows_adapter *a = static_cast<rows_adapter *>(user);
    a->delivered += count;
    return a->sink->placed(a->user, count);
}

int adapter_rows(void *user, const uint8_t *data, uint32_t count) {
    rows_adapter *a = static_cast<rows_adapter *>(user);
    if (a->sink->bytes != nullptr) {
        a->delivered += count;
        return a->sink->bytes(a->user, data, count);
    }
    // Whole rows: those that lie whole in data go out from there, a row cut
    // by the end of data is gathered first.
    while (count > 0) {
        uint32_t in_row = static_cast<uint32_t>(a->delivered % a->width);
        unsigned row = static_cast<unsigned>(a->delivered / a->width);
        if (in_row == 0 && count >= a->width) {
            uint32_t n = count / a->width;
            if (a->sink->rows(a->user, data, row, n) != 0) return 1;
            a->delivered += static_cast<uint64_t>(n) * a->width;
            data += static_cast<size_t>(n) * a->width;
            count -= n * a->width;
            continue;
        }
        uint32_t take = a->width - in_row < count ? a->width - in_row : count;
        std::memcpy(a->partial + in_row, data, take);
        a->delivered += take;
        data += take;
        count -= take;
        if (in_row + take == a->width && a->sink->rows(a->user, a->partial, row, 1) != 0) return 1;
    }
    return 0;
}

const d8_row_hooks ADAPTER_HOOKS = {adapter_begin, adapter_place, adapter_placed, adapter_rows};

// A count calls the caller's begin, as a decode would, and no other hook.
struct count_sink {
    const d8_row_sink *sink;
    void *user;
};

int count_begin(void *user, const d8_image *img) {
    const count_sink *c = static_cast<const count_sink *>(user);
    if (c->sink == nullptr || c->sink->begin == nullptr) return 0;
    d8_picture pic;
    describe(img, &pic);
    return c->sink->begin(c->user, &pic);
}
int count_rows(void *, const uint8_t *, uint32_t) { return 1; }
const d8_row_hooks COUNT_HOOKS = {count_begin, nullptr, nullptr, count_rows};

// A row sink the library can call: one of its two modes given.
bool sink_usable(const d8_row_sink *sink) {
    return sink != nullptr && (sink->rows != nullptr || sink->bytes != nullptr);
}

// Ends a streamed call: the row being gathered released, then leave.
int finish_rows(call *c, rows_adapter *a, int load_status, int decoded) {
    heap_free(a->partial);
    a->partial = nullptr;
    return leave(c, load_status, decoded);
}

// The input on fd as a handle the loader can read from its start, with
// its size: fd itself when it is a regular file at its start, else a
// spool.  0, or a status with the reason in *why and *sys_errno.
int open_input(int fd, FILE **spool, int *handle, uint64_t *size, int *why, int *sys_errno,
               unsigned long long *claimed) {
    *spool = nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0) {
        *handle = fd;
        *size = static_cast<uint64_t>(st.st_size);
        return D8_OK;
    }
    spool_result r;
    *spool = spool_input(fd, &r);
    if (*spool == nullptr) {
        *sys_errno = r.sys_errno;
        *claimed = r.claimed;
        switch (r.status) {
        case SPOOL_ERR_READ: *why = D8_WHY_READ; return D8_STATUS_READ;
        case SPOOL_ERR_CLAIM: *why = D8_WHY_CLAIM; return D8_STATUS_READ;
        case SPOOL_ERR_MEMORY: *why = D8_WHY_NO_MEMORY; return D8_STATUS_MEMORY;
        default: *why = D8_WHY_HOLD; return D8_STATUS_READ;
        }
    }
    *handle = fileno(*spool);
    *size = r.spooled;
    return D8_OK;
}

// A call whose input could not be held for reading: nothing decoded,
// the positions unchanged.
int unheld(call *c, int status, int why, int sys_errno, unsigned long long claimed) {
    if (c->err != nullptr) {
        fill_error(c->err, &c->img, status, why);
        c->err->sys_errno = sys_errno;
        c->err->bytes = claimed;
        c->err->archive_method = -1;
    }
    give_masks(c);
    pthread_mutex_unlock(&lock);
    return status;
}

// The whole picture through the picture sink: its memory failure is the
// decode's, and the picture goes to out on success.
int finish_picture(call *c, d8_picsink *sink, int load_status, int decoded, d8_picture *out) {
    if (load_status == D8_OK && decoded == D8_STATUS_STOPPED && sink->no_room != 0) {
        decoded = D8_STATUS_MEMORY;
        d8_note_no_memory(D8_MEMORY_IMAGE, sink->no_room);  // no room for the picture
    }
    if (load_status == D8_OK && decoded == D8_OK) {
        describe(&c->img, out);
        d8_picsink_finish(sink);
    }
    int status = leave(c, load_status, decoded);
    if (status == D8_OK) {
        out->indices = sink->image;
    } else {
        heap_free(sink->image);
    }
    sink->image = nullptr;
    return status;
}

// The input on fd through hooks, held for reading first where it cannot
// be read twice: the load's status, the decode's in *decoded.  When the
// input could not even be held, the call is over (*over set to 1, the
// lock given back) and the status says why.
int run_input(call *c, int fd, const d8_row_hooks *hooks, void *user, int *decoded, int *over) {
    FILE *spool = nullptr;
    int handle = -1;
    uint64_t size = 0;
    int why = D8_WHY_NONE, sys_errno = 0;
    unsigned long long claimed = 0;
    *over = 0;
    *decoded = D8_OK;
    int status = open_input(fd, &spool, &handle, &size, &why, &sys_errno, &claimed);
    if (status != D8_OK) {
        *over = 1;
        return unheld(c, status, why, sys_errno, claimed);
    }
    status = d8_read_stream(&c->img, handle, size, hooks, user, decoded);
    if (spool != nullptr) std::fclose(spool);
    spool = nullptr;
    return status;
}

}  // namespace

extern "C" {

D8_API int d8_decode_memory(const void *data, size_t size, d8_masks *masks, d8_picture *out, d8_error *err) {
    if (out != nullptr) out->indices = nullptr;
    if ((data == nullptr && size > 0) || out == nullptr) return refuse(err, D8_STATUS_FORMAT, D8_WHY_ARGUMENT, 0);
    call c;
    enter(&c, masks, err);
    d8_picsink sink;
    std::memset(&sink, 0, sizeof sink);
    sink.top_first = 1;
    int decoded = D8_OK;
    int status = d8_read_memory(&c.img, static_cast<const uint8_t *>(data), size, &D8_PICSINK_HOOKS, &sink,
                                &decoded);
    return finish_picture(&c, &sink, status, decoded, out);
}

D8_API int d8_decode_fd(int fd, d8_masks *masks, d8_picture *out, d8_error *err) {
    if (out != nullptr) out->indices = nullptr;
    if (fd < 0 || out == nullptr) return refuse(err, D8_STATUS_READ, D8_WHY_ARGUMENT, EBADF);
    call c;
    enter(&c, masks, err);
    d8_picsink sink;
    std::memset(&sink, 0, sizeof sink);
    sink.top_first = 1;
    int decoded = D8_OK, over = 0;
    int status = run_input(&c, fd, &D8_PICSINK_HOOKS, &sink, &decoded, &over);
    if (over) return status;  // not even held for reading
    return finish_picture(&c, &sink, status, decoded, out);
}

D8_API int d8_decode_file(const char *path, d8_masks *masks, d8_picture *out, d8_error *err) {
    if (out != nullptr) out->indices = nullptr;
    if (path == nullptr || out == nullptr) return refuse(err, D8_STATUS_READ, D8_WHY_ARGUMENT, EINVAL);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse(err, D8_STATUS_READ, D8_WHY_READ, errno);  // cannot be opened
    int status = d8_decode_fd(fd, masks, out, err);
    close(fd);
    return status;
}

D8_API int d8_decode_rows(int fd, d8_masks *masks, const d8_row_sink *sink, void *user, d8_error *err) {
    if (fd < 0 || !sink_usable(sink)) {
        return refuse(err, D8_STATUS_READ, D8_WHY_ARGUMENT, fd < 0 ? EBADF : EINVAL);
    }
    call c;
    enter(&c, masks, err);
    rows_adapter a = {sink, user, 0, 0, nullptr};
    int decoded = D8_OK, over = 0;
    int status = run_input(&c, fd, &ADAPTER_HOOKS, &a, &decoded, &over);
    if (over) return status;  // not even held for reading
    return finish_rows(&c, &a, status, decoded);
}

D8_API int d8_decode_rows_sized(int fd, unsigned long long size, d8_masks *masks, const d8_row_sink *sink,
                                void *user, d8_error *err) {
    return d8_decode_rows_counted(fd, size, masks, sink, user, nullptr, err);
}

D8_API int d8_decode_rows_counted(int fd, unsigned long long size, d8_masks *masks, const d8_row_sink *sink,
                                  void *user, d8_blends *blends, d8_error *err) {
    if (blends != nullptr) *blends = d8_blends{0, 0};
    if (fd < 0 || !sink_usable(sink)) {
        return refuse(err, D8_STATUS_READ, D8_WHY_ARGUMENT, fd < 0 ? EBADF : EINVAL);
    }
    call c;
    enter(&c, masks, err);
    if (blends != nullptr) d8_stream_set_counting(D8_STREAM_COUNTED);
    rows_adapter a = {sink, user, 0, 0, nullptr};
    int decoded = D8_OK;
    int status = d8_read_stream(&c.img, fd, size, &ADAPTER_HOOKS, &a, &decoded);
    give_blends(blends);
    return finish_rows(&c, &a, status, decoded);
}

D8_API int d8_count_fd(int fd, unsigned long long size, unsigned flags, const d8_row_sink *sink, void *user,
                       d8_blends *blends, d8_error *err) {
    if (blends != nullptr) *blends = d8_blends{0, 0};
    if (fd < 0) return refuse(err, D8_STATUS_READ, D8_WHY_ARGUMENT, EBADF);
    call c;
    enter(&c, nullptr, err);
    d8_stream_set_counting((flags & D8_COUNT_QUICK) != 0 ? D8_STREAM_COUNT_QUICK : D8_STREAM_COUNT);
    int decoded = D8_OK;
    count_sink cs = {sink, user};
    int status = d8_read_stream(&c.img, fd, size, &COUNT_HOOKS, &cs, &decoded);
    give_blends(blends);
    return leave(&c, status, decoded);
}

D8_API int d8_count_memory(const void *data, size_t size, unsigned flags, const d8_row_sink *sink, void *user,
                           d8_blends *blends, d8_error *err) {
    if (blends != nullptr) *blends = d8_blends{0, 0};
    if (data == nullptr && size > 0) return refuse(err, D8_STATUS_FORMAT, D8_WHY_ARGUMENT, 0);
    call c;
    enter(&c, nullptr, err);
    d8_stream_set_counting((flags & D8_COUNT_QUICK) != 0 ? D8_STREAM_COUNT_QUICK : D8_STREAM_COUNT);
    int decoded = D8_OK;
    count_sink cs = {sink, user};
    int status = d8_read_memory(&c.img, static_cast<const uint8_t *>(data), size, &COUNT_HOOKS, &cs, &decoded);
    give_blends(blends);
    return leave(&c, status, decoded);
}

D8_API int d8_decode_memory_rows(const void *data, size_t size, d8_masks *masks, const d8_row_sink *sink,
                                 void *user, d8_error *err) {
    if ((data == nullptr && size > 0) || !sink_usable(sink)) {
        return refuse(err, D8_STATUS_FORMAT, D8_WHY_ARGUMENT, 0);
    }
    call c;
    enter(&c, masks, err);
    rows_adapter a = {sink, user, 0, 0, nullptr};
    int decoded = D8_OK;
    int status = d8_read_memory(&c.img, static_cast<const uint8_t *>(data), size, &ADAPTER_HOOKS, &a, &decoded);
    return finish_rows(&c, &a, status, decoded);
}

D8_API void d8_picture_free(d8_picture *pic) {
    if (pic == nullptr) return;
    pthread_mutex_lock(&lock);  // the heap is the decoders'
    heap_free(pic->indices);
    pthread_mutex_unlock(&lock);
    pic->indices = nullptr;
}

D8_API const char *d8_strerror(const d8_error *err) {
    if (err == nullptr) return "no error record";
    const char *text = d8_words(err, words, sizeof words);
    if (text != words) {
        std::snprintf(words, sizeof words, "%s", text);  // the thread's own copy: the caller may keep it
    }
    return words;
}

D8_API const char *d8_version(void) { return D8_VERSION; }

}  // extern "C"

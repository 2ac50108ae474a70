// The D8 loader: the incremental state machine every road pushes into,
// and the roads that read a file into it (plain from a descriptor or from
// memory, or the first member of an ARJ archive).
//
// The loader works in passes.  A pass copies bytes into the current piece
// or, when the piece is complete, makes the transition to the next, in a
// pass of its own and only while bytes of the call remain, so a complete
// piece is acted upon when the byte after it arrives; d8_load_finish
// settles what is complete at the end of the file, so that any division of
// the same bytes gives the same result.  Memory follows what the input
// holds: a stream longer than the road can still deliver is refused before
// it gets a buffer, the pixel stream is never held (it goes to the decode
// as it arrives), and a road stops as soon as the loader has failed, so a
// damaged file costs the bytes up to its damage.
#include "d8/decomp8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arj/arjunpack.h"
#include "arj/window.h"
#include "d8/picsink.h"
#include "io/farread.h"
#include "platform/heap.h"
#include "platform/passert.h"

namespace {

constexpr char MODULE[] = "decomp8";
constexpr uint8_t ARJ_MARK0 = 0x60;  // every ARJ header opens with 0x60 0xEA
constexpr uint8_t ARJ_MARK1 = 0xEA;
constexpr uint32_t ARJ_MATCH_OVERRUN = DECODE_MATCH_MAX - 1;  // a decoder's last match may pass origsize by this much
constexpr int ARJ_OUTPUT_HANDLE = 1;  // handed out by arjhook_open; nonzero means opened
constexpr size_t ARJ_STREAM_BUFFER = 256 * 1024;  // buffer of the archive stream
constexpr uint16_t MEMORY_PUSH = 65535;
constexpr uint16_t D8_READ_BLOCK = 7 * D8_READ_CHUNK;  // the plain road's later reads: seven loader chunks a call

int d8_state = D8_STATE_START;   // loader state
uint32_t d8_remaining = 0;       // bytes still missing from the current piece
uint8_t *d8_p = nullptr;         // where the next byte of the piece goes (null in the pixel piece)
d8_image *d8_target = nullptr;   // the record being filled
int d8_fault = D8_OK;            // status recorded when the loader fails
int d8_verdict = D8_OK;          // the decode's status, once the load has finished
uint64_t d8_source_left = UINT64_MAX;  // bytes the road can still deliver after this call
uint64_t d8_backed_left = 0;     // of those, bytes it surely has (a file's, or memory's)
d8_picsink load_picture;         // the whole picture of a load started without hooks (d8_read)
int load_whole = 0;              // 1: this load fills load_picture
void (*progress_fn)(void *) = nullptr;  // progress callback of the next extraction, or null
void *progress_user = nullptr;          // and its pointer
const d8_row_hooks *road_hooks = nullptr;  // what d8_read_arj starts its load with
void *road_user = nullptr;
uint8_t read_block[D8_READ_BLOCK];  // the plain road's reads after its first (one load at a time)
d8_detail detail = {D8_WHY_NONE, 0, 0, -1, 0, 0, D8_MEMORY_NONE, 0, {0}};  // why the last load or decode failed

void fail(int status, int why) {
    detail.why = why;
    d8_fault = status;
    d8_state = D8_STATE_FAILED;
    d8_p = nullptr;
    d8_remaining = 0;
}

// An allocation of memory_bytes for memory_for (D8_MEMORY_*) failed; a
// stream's own buffer gives its stream's size too (0 for anything else).
void no_memory(int memory_for, uint64_t memory_bytes, uint32_t stream_size) {
    detail.memory_for = memory_for;
    detail.memory_bytes = memory_bytes;
    detail.stream_size = stream_size;
}

// The header, complete and valid, dooms the picture (its verdict alone is
// a failure): nothing after it can change the outcome, so the load is
// over, with nothing allocated for the pieces after the header and none
// of their bytes taken.
void doom(void) {
    d8_state = D8_STATE_DOOMED;
    d8_p = nullptr;
    d8_remaining = 0;
}

// Whether the load takes no more bytes: it has failed, the header has
// doomed the picture, or the caller's hooks asked to stop.  A road stops
// reading then.
bool load_over(void) { return d8_state == D8_STATE_FAILED || d8_state == D8_STATE_DOOMED || d8_stream_stopped(); }

// One piece of a file, in the order of the file.
struct d8_piece {
    int state;                             // D8_STATE_* while the piece fills
    uint32_t (*size)(const d8_header *);   // its bytes, from the header
    int (*check)(const d8_header *);       // once it is complete: the D8_WHY_* that refuses it, or D8_WHY_NONE
    void (*open)(const d8_piece *self, uint32_t count, uint64_t available);  // makes it the current piece (below)
    int why_short;                         // D8_WHY_*: the file ends before the piece is complete
};

// Clears O_NONBLOCK on handle: 1 when it was set and is cleared now, else
// 0 (errno kept).
int clear_nonblock(int handle) {
    int saved = errno;
    int flags = fcntl(handle, F_GETFL);
    int cleared = flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) == 0;
    errno = saved;
    return cleared;
}

// One read call into buffer, taken up again while a signal interrupts it
// before any byte has moved (EINTR): an interrupted read says nothing
// about the file.  A file opened without blocking (so that a FIFO put in
// its place cannot stop the run) is read in that mode, which the reads of
// a regular file ignore; should one answer EAGAIN all the same, the mode
// is cleared and the read made again.  A short count is an answer like
// any other, and so are the end of the file (0) and a failed call (-1,
// errno set).
int32_t read_call(int handle, void *buffer, uint16_t count) {
    for (;;) {
        int32_t got = far_read(handle, buffer, count);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && clear_nonblock(handle)) continue;
        return got;
    }
}

// A read call failed: the load's outcome is a read error, with the
// system's reason.
void note_read_error(int err) {
    detail.why = D8_WHY_READ;
    detail.read_errno = err;
}

// The pieces' sizes.  The header's is fixed; the others are its fields.
uint32_t header_bytes(const d8_header *) { return D8_HEADER_SIZE; }
uint32_t palette_bytes(const d8_header *hdr) { return hdr->palette_size; }
uint32_t code_bytes(const d8_header *hdr) { return hdr->code_size; }
uint32_t pixel_bytes(const d8_header *hdr) { return hdr->pixel_size; }

// The pieces' checks: which check refuses a complete header, or
// D8_WHY_NONE when it is valid; nothing refuses the others.
int header_fault(const d8_header *hdr) {
    static const uint8_t MAGIC[4] = {'G', 'd', 'b', 'G'};
    if (std::memcmp(hdr->magic, MAGIC, sizeof MAGIC) != 0) return D8_WHY_MAGIC;  // not "GdbG"
    if (hdr->type != D8_TYPE_RAW && hdr->type != D8_TYPE_BLOCK) return D8_WHY_TYPE;  // unknown type
    if (hdr->palette_size > D8_PALETTE_MAX) return D8_WHY_PALETTE_SIZE;  // palette larger than 256 entries
    return D8_WHY_NONE;
}
int no_fault(const d8_header *) { return D8_WHY_NONE; }

// The openings of the pieces, with count bytes of this call at hand and
// available bytes that the road can deliver at most (this call's
// included: a damaged size field must not cost gigabytes of memory).  The header and the palette go into the
// record itself, the code stream into a buffer of its own (at most 64 KiB,
// so it gets its buffer whole), the pixel stream to the decode.
void open_header(const d8_piece *self, uint32_t, uint64_t) {
    d8_remaining = self->size(&d8_target->hdr);
    d8_p = reinterpret_cast<uint8_t *>(&d8_target->hdr);
    d8_state = self->state;
}

void open_palette(const d8_piece *self, uint32_t, uint64_t) {
    d8_remaining = self->size(&d8_target->hdr);
    d8_p = d8_target->palette;
    d8_state = self->state;
}

void open_codes(const d8_piece *self, uint32_t, uint64_t available) {
    d8_image *img = d8_target;
    uint32_t size = self->size(&img->hdr);
    if (size > available) {
        fail(D8_ERR_FORMAT, self->why_short);  // the source ends inside this stream
        return;
    }
    if (size != 0) {
        img->code_stream = static_cast<uint8_t *>(heap_alloc(size));
        if (img->code_stream == nullptr) {
            no_memory(D8_MEMORY_CODE_STREAM, size, size);
            fail(D8_ERR_MEMORY, D8_WHY_NO_MEMORY);  // no room for the stream
            return;
        }
    }
    d8_remaining = size;
    d8_p = img->code_stream;
    d8_state = self->state;
}

// The decode's course is set from the header, with backed 1 when the road
// surely delivers the whole pixel stream; a failure of memory for the band
// decoder fails the load.
void open_decode(int backed) {
    uint64_t bytes = 0;
    if (d8_stream_open(d8_target, backed, &bytes) != D8_OK) {
        d8_free_streams(d8_target);
        no_memory(D8_MEMORY_BLOCK_DECODER, bytes, 0);
        fail(D8_ERR_MEMORY, D8_WHY_NO_MEMORY);  // no room for the band decoder
    }
}

void open_pixels(const d8_piece *self, uint32_t count, uint64_t available) {
    d8_image *img = d8_target;
    if (img->hdr.pixel_size > available) {
        d8_free_streams(img);
        fail(D8_ERR_FORMAT, self->why_short);  // the source ends inside this stream
        return;
    }
    d8_remaining = img->hdr.pixel_size;
    d8_p = nullptr;
    d8_state = self->state;
    open_decode(img->hdr.pixel_size <= count + d8_backed_left);
}

// The pieces of a file in its order, each filled in a state of its own.
// The table drives the transitions (next_piece), the end of the file
// (d8_load_finish) and what a short file lacks:
//
//   START --first byte--> HEADER --valid--> PALETTE --> CODES --> PIXELS
//                           |  |               |          |         |
//                   bad magic, |       no code stream  no band    a byte after
//                   type or    |       (refused, or    decoder    the pixel
//                   palette    |       no memory)      (likewise) stream
//                   size       |               |          |         |
//                           +--|---------------+----------+---------+--> FAILED
//                              |
//                              +--valid, but it dooms the picture--> DOOMED
//
// and from every other state to FAILED at the end of a file whose pieces
// are not all complete (but for a complete header that dooms the picture:
// DOOMED).  FAILED and DOOMED take no more bytes.
constexpr d8_piece PIECES[] = {
    {D8_STATE_HEADER, header_bytes, header_fault, open_header, D8_WHY_SHORT_HEADER},
    {D8_STATE_PALETTE, palette_bytes, no_fault, open_palette, D8_WHY_SHORT_PALETTE},
    {D8_STATE_CODES, code_bytes, no_fault, open_codes, D8_WHY_SHORT_CODES},
    {D8_STATE_PIXELS, pixel_bytes, no_fault, open_pixels, D8_WHY_SHORT_PIXELS},
};
constexpr const d8_piece *PIECES_END = PIECES + sizeof PIECES / sizeof PIECES[0];

constexpr bool pieces_in_state_order(void) {
    for (const d8_piece *p = PIECES; p != PIECES_END; p++) {
        if (p->state != D8_STATE_HEADER + (p - PIECES)) return false;
    }
    return true;
}
static_assert(pieces_in_state_order(), "piece_of finds a piece by its state");

// The piece that fills in state, one of D8_STATE_HEADER to D8_STATE_PIXELS.
const d8_piece *piece_of(int state) { return &PIECES[state - D8_STATE_HEADER]; }

// The transition out of a complete piece, with count bytes of this call
// at hand.
void next_piece(uint32_t count) {
    const d8_piece *piece = piece_of(d8_state);
    int why = piece->check(&d8_target->hdr);
    if (why != D8_WHY_NONE) {
        fail(D8_ERR_FORMAT, why);  // bad magic, type or palette size
        return;
    }
    if (piece == PIECES && d8_header_verdict(&d8_target->hdr, &why) != D8_OK) {
        doom();  // the picture cannot decode, whatever follows the header
        return;
    }
    const d8_piece *next = piece + 1;
    if (next == PIECES_END) {
        d8_free_streams(d8_target);
        fail(D8_ERR_FORMAT, D8_WHY_TRAILING);  // a byte after the pixel stream
        return;
    }
    next->open(next, count, count + d8_source_left);
}

// Where the file's end leaves the load: its status, with the record's
// streams released on failure.
int settle_load(void) {
    d8_image *img = d8_target;
    if (d8_state == D8_STATE_FAILED) {
        d8_free_streams(img);
        return d8_fault;
    }
    if (d8_state == D8_STATE_DOOMED) return D8_OK;  // the header decides: the decode says how
    // The file has ended.  It is complete when the current piece is full
    // and passes its check (a header that arrived whole as the last bytes
    // is checked all the same) and every piece after it is empty; else the
    // first piece that is not complete names what the file lacks.
    int why = D8_WHY_EMPTY;  // START: not one byte came
    if (d8_state != D8_STATE_START) {
        const d8_piece *piece = piece_of(d8_state);
        why = d8_remaining > 0 ? piece->why_short : piece->check(&img->hdr);
        // A header that arrived whole as the last bytes and dooms the
        // picture decides, as it would with bytes after it.
        int verdict_why = D8_WHY_NONE;
        if (why == D8_WHY_NONE && piece == PIECES && d8_header_verdict(&img->hdr, &verdict_why) != D8_OK) {
            doom();
            return D8_OK;
        }
        for (const d8_piece *next = piece + 1; why == D8_WHY_NONE && next != PIECES_END; next++) {
            if (next->size(&img->hdr) > 0) {
                why = next->why_short;
            } else if (next->state == D8_STATE_CODES) {
                d8_state = next->state;  // an empty code stream is complete at once
            } else {
                next->open(next, 0, 0);  // an empty pixel stream: the decode's course is set all the same
                if (d8_state == D8_STATE_FAILED) return d8_fault;  // no room for the band decoder
            }
        }
    }
    if (why != D8_WHY_NONE) {
        d8_free_streams(img);
        fail(D8_ERR_FORMAT, why);  // the file ended before its last piece was complete
        return D8_ERR_FORMAT;
    }
    return D8_OK;
}

}  // namespace

int d8_check_header(const d8_image *img) {
    if (header_fault(&img->hdr) != D8_WHY_NONE) return D8_ERR_FORMAT;  // bad magic, type or palette size
    return D8_OK;
}

void d8_load_limit(uint64_t source_size) { d8_source_left = source_size; }

void d8_load_backed(uint64_t backed_size) { d8_backed_left = backed_size; }

void d8_load_start(d8_image *img, const d8_row_hooks *hooks, void *user) {
    d8_source_left = UINT64_MAX;
    d8_backed_left = 0;
    d8_target = img;
    d8_state = D8_STATE_START;
    d8_remaining = 0;
    d8_p = nullptr;
    d8_fault = D8_OK;
    d8_verdict = D8_OK;
    detail.why = D8_WHY_NONE;
    no_memory(D8_MEMORY_NONE, 0, 0);
    load_whole = hooks == nullptr;
    if (load_whole) {
        std::memset(&load_picture, 0, sizeof load_picture);
        hooks = &D8_PICSINK_HOOKS;
        user = &load_picture;
    }
    d8_stream_start(hooks, user);
}

int d8_load_state(void) { return d8_state; }

void d8_last_detail(d8_detail *out) { *out = detail; }

void d8_note_no_memory(int memory_for, uint64_t memory_bytes) {
    detail.why = D8_WHY_NO_MEMORY;
    no_memory(memory_for, memory_bytes, 0);
}

void d8_push(const uint8_t *data, uint16_t count_in) {
    uint32_t count = count_in;
    d8_source_left = d8_source_left > count ? d8_source_left - count : 0;
    d8_backed_left = d8_backed_left > count ? d8_backed_left - count : 0;
    while (count > 0 && !load_over()) {
        uint32_t take = count < d8_remaining ? count : d8_remaining;
        switch (d8_state) {
        case D8_STATE_START:
            PIECES[0].open(&PIECES[0], count, count + d8_source_left);
            take = 0;
            break;
        case D8_STATE_HEADER:
        case D8_STATE_PALETTE:
        case D8_STATE_CODES:
        case D8_STATE_PIXELS:
            if (d8_remaining == 0) next_piece(count);  // take is 0: no copy
            break;
        default:
            platform_assert_fail("FALSE", MODULE, __LINE__);
        }
        if (take == 0 || load_over()) continue;
        if (d8_state == D8_STATE_PIXELS) {
            d8_stream_take(data, take);  // the pixel stream goes to the decode
        } else {
            PLATFORM_ASSERT(d8_p != NULL, MODULE);
            std::memcpy(d8_p, data, take);
            d8_p += take;
        }
        data += take;
        d8_remaining -= take;
        count -= take;
    }
}

uint8_t *d8_push_target(uint16_t count) {
    // The bytes go straight to the piece only where d8_push would take all
    // of them into it in one pass: no transition is due (the piece still
    // lacks at least count bytes) and the load is not over.
    if (count == 0 || d8_remaining < count || load_over()) return nullptr;
    if (d8_state == D8_STATE_PIXELS) return d8_stream_target(count);
    if (d8_state != D8_STATE_CODES || d8_p == nullptr) return nullptr;
    return d8_p;
}

void d8_pushed_in_place(uint16_t count) {
    // What d8_push does with count bytes that all belong to the current
    // piece, without the copy: they are already where they belong.
    d8_source_left = d8_source_left > count ? d8_source_left - count : 0;
    d8_backed_left = d8_backed_left > count ? d8_backed_left - count : 0;
    d8_remaining -= count;
    if (d8_state == D8_STATE_PIXELS) {
        d8_stream_placed(count);
        return;
    }
    d8_p += count;
}

int d8_load_finish(void) {
    d8_image *img = d8_target;
    // A load the caller's hooks stopped is no failure of the file's.
    int status = d8_stream_stopped() ? D8_OK : settle_load();
    if (status == D8_OK && !d8_stream_opened()) open_decode(1);  // a doomed picture: the header's verdict
    if (status == D8_OK && d8_state == D8_STATE_FAILED) status = d8_fault;
    d8_verdict = D8_OK;
    if (status == D8_OK) {
        int why = D8_WHY_NONE;
        d8_verdict = d8_stream_verdict(&why);
        detail.why = why;
        if (load_whole && load_picture.no_room != 0) {
            d8_verdict = D8_ERR_MEMORY;  // no room for the picture
            d8_note_no_memory(D8_MEMORY_IMAGE, load_picture.no_room);
        }
    } else {
        d8_stream_abandon();  // nothing of a file that fails to load is decoded
    }
    d8_stream_end();
    d8_free_streams(img);
    if (load_whole) {
        if (status == D8_OK && d8_verdict == D8_OK) img->image = load_picture.image;
        else heap_free(load_picture.image);
        load_picture.image = nullptr;
    }
    return status;
}

int d8_load_verdict(void) { return d8_verdict; }

namespace {

// The load ends with a failed read call: whatever the bytes so far said,
// the outcome is a read error.
void fail_read(int err) {
    fail(D8_ERR_READ, D8_WHY_READ);
    note_read_error(err);
}

// The pixel bytes the load can pass over unread: the rest of the pixel
// stream of a load that only counts (d8/bandrun.h), else 0.  A road that
// passes over them calls skipped; the load is then as d8_push would have
// left it.
uint32_t skippable(void) {
    if (d8_state != D8_STATE_PIXELS || load_over() || !d8_stream_dropping()) return 0;
    return d8_remaining;
}

void skipped(uint32_t count) {
    d8_source_left = d8_source_left > count ? d8_source_left - count : 0;
    d8_backed_left = d8_backed_left > count ? d8_backed_left - count : 0;
    d8_remaining -= count;
}

// The plain road's reads after the first file_read bytes of a file of
// file_size bytes (0: not known, read to the end), pushed into the loader.
// 0, or the errno of a read call that failed.
int read_plain_rest(int handle, uint64_t file_size, uint64_t file_read) {
    // Once the load is over nothing the file still holds can change the
    // outcome, so the reading stops there: a damaged file costs the bytes
    // up to its damage, whatever its size.  A complete image needs one
    // read more, which finds the end of the file or a byte after the pixel
    // stream (a failure), unless the file's size says there is none: then
    // the read that would only find the end is not made.
    while (!load_over() && (file_size == 0 || file_read < file_size)) {
        // A count needs the pixel stream's length, not its bytes: the file's
        // size says it is all there (the stream opened), so the reads pass
        // over it to what follows it.
        uint32_t skip = file_size > 0 ? skippable() : 0;
        if (skip > 0) {
            if (lseek(handle, static_cast<off_t>(skip), SEEK_CUR) < 0) return errno != 0 ? errno : EIO;
            skipped(skip);
            file_read += skip;
            continue;
        }
        // One call reads seven of the loader's chunks, which it is fed one
        // after another as if each had been read alone: the loader sees
        // the same chunks as ever, and the reading still stops at the
        // block in which the load ends.  Inside a stream whose decode can
        // take the whole block (a wide type-32 picture's stage, the code
        // stream), the read lands where the bytes go; else it goes through
        // the read block.  The reads themselves are the same either way.
        uint8_t *direct = d8_push_target(D8_READ_BLOCK);
        int32_t got = read_call(handle, direct != nullptr ? direct : read_block, D8_READ_BLOCK);
        if (got < 0) return errno != 0 ? errno : EIO;  // the read call itself failed
        if (got == 0) break;
        file_read += static_cast<uint64_t>(got);
        for (int32_t at = 0; at < got && !load_over(); at += D8_READ_CHUNK) {
            uint16_t n = static_cast<uint16_t>(got - at < D8_READ_CHUNK ? got - at : D8_READ_CHUNK);
            if (direct != nullptr) d8_pushed_in_place(n);
            else d8_push(read_block + at, n);
        }
    }
    return 0;
}

}  // namespace

namespace {

// The extractor's output hooks: the member's bytes go into the loader.
// The loader's state is this module's own, so the user pointer is unused.

int arjhook_open(void *user, const char *name, const char *mode) {
    (void)user;
    (void)name;  // the member's name is never used as a path
    (void)mode;
    const arj_member *member = arj_opened_member();
    detail.arj_method = member->method;
    static_assert(D8_MEMBER_NAME_MAX >= ARJ_NAME_MAX, "the detail holds any member name");
    std::memcpy(detail.arj_member, member->name, ARJ_NAME_MAX);
    detail.arj_member[ARJ_NAME_MAX - 1] = 0;
    // The member's size is known now: a stored member delivers compsize
    // bytes, a packed one origsize and at most 255 more (its last match).
    // Both are claims of the member's header.  Of a stored member's, the
    // part the file holds is sure to come; of a packed one's, nothing is
    // until it has been decoded.
    bool stored = member->method == 0;
    uint32_t size = stored ? member->compsize : member->origsize;
    d8_load_limit(static_cast<uint64_t>(size) + (stored ? 0 : ARJ_MATCH_OVERRUN));
    d8_load_backed(member->stored_in_file);
    return ARJ_OUTPUT_HANDLE;
}

uint16_t arjhook_write(void *user, const void *data, uint16_t size, uint16_t count, int handle) {
    (void)user;
    (void)handle;
    d8_push(static_cast<const uint8_t *>(data), static_cast<uint16_t>((static_cast<uint32_t>(size) * count) & 0xFFFFu));
    // Once the loader has failed, or the header has doomed the picture,
    // nothing can come of the member's other bytes: a short write stops the
    // extractor.
    if (load_over()) return 0;
    return count;  // taken
}

int arjhook_close(void *user, int handle) {
    (void)user;
    (void)handle;
    return 0;
}

void arjhook_input4k(void *user) {
    (void)user;
    if (progress_fn != nullptr) progress_fn(progress_user);
}

const arj_hooks ARJ_LOADER_HOOKS = {arjhook_open, arjhook_write, arjhook_close, arjhook_input4k};

}  // namespace

int d8_read_arj(d8_image *img, FILE *stream) {
    // The extractor takes the archive one character at a time from the
    // stream's buffer; a large buffer makes its refills (read calls) few.
    // The stream has not been read through yet, so it can still take one.
    char *stream_buffer = static_cast<char *>(heap_alloc(ARJ_STREAM_BUFFER));
    if (stream_buffer == nullptr) {
        std::fclose(stream);
        detail.why = D8_WHY_NO_MEMORY;
        no_memory(D8_MEMORY_READ_BUFFER, ARJ_STREAM_BUFFER, 0);
        return D8_ERR_MEMORY;  // no stream buffer
    }
    setvbuf(stream, stream_buffer, _IOFBF, ARJ_STREAM_BUFFER);
    d8_load_start(img, road_hooks, road_user);
    int arj_status = arj_unpack_first(stream, &ARJ_LOADER_HOOKS, nullptr);
    detail.arj_status = arj_status;
    std::fclose(stream);
    heap_free(stream_buffer);
    stream_buffer = nullptr;
    if (arj_status == ARJ_ERR_READ && arj_unpack_errno() != 0) {
        fail_read(arj_unpack_errno());
        d8_load_finish();
        return D8_ERR_READ;  // a read of the archive failed
    }
    // The extractor stopped because the load was over: the loader's
    // status is the outcome.
    if (arj_status == ARJ_ERR_WRITE) return d8_load_finish();
    int status = D8_OK;
    if (arj_status == ARJ_ERR_READ) {
        status = D8_ERR_READ;
    } else if (arj_status == ARJ_ERR_MEMORY) {
        status = D8_ERR_MEMORY;
        uint32_t bytes = 0;
        int what = arj_unpack_memory(&bytes);
        no_memory(what == ARJ_MEMORY_WINDOW ? D8_MEMORY_WINDOW : what == ARJ_MEMORY_READER ? D8_MEMORY_ARCHIVE
                                                                                            : D8_MEMORY_NONE,
                  bytes, 0);
    } else if (arj_status != ARJ_OK) {
        status = D8_ERR_FORMAT;
    }
    if (status != D8_OK) {
        fail(status, D8_WHY_ARCHIVE);
        d8_load_finish();
        return status;  // the extractor's failure comes before the loader's
    }
    return d8_load_finish();
}

void d8_set_progress(void (*progress)(void *user), void *user) {
    progress_fn = progress;
    progress_user = user;
}

namespace {

// The detail of a new load.
void reset_detail(d8_image *img, int *decode_status) {
    d8_clear(img);
    detail = d8_detail{D8_WHY_NONE, 0, 0, -1, 0, 0, D8_MEMORY_NONE, 0, {0}};
    *decode_status = D8_OK;
    d8_verdict = D8_OK;
}

// The ARJ road over stream, with the caller's hooks.
int read_archive(d8_image *img, FILE *stream, const d8_row_hooks *hooks, void *user) {
    detail.arj = 1;
    road_hooks = hooks;
    road_user = user;
    int status = d8_read_arj(img, stream);
    road_hooks = nullptr;
    road_user = nullptr;
    return status;
}

}  // namespace

int d8_read_stream(d8_image *img, int handle, uint64_t file_size, const d8_row_hooks *hooks, void *user,
                   int *decode_status) {
    reset_detail(img, decode_status);
    // The first read takes a whole block: its first bytes tell the road,
    // and the plain road takes all of them as its own first read, so a
    // small file costs one read and no seek.  A short count is read on
    // from until the two bytes of the ARJ mark are there.
    uint8_t buffer[D8_READ_CHUNK];
    uint16_t got = 0;
    while (got < 2) {
        int32_t n = read_call(handle, buffer + got, static_cast<uint16_t>(D8_READ_CHUNK - got));
        if (n < 0) {
            note_read_error(errno);
            return D8_ERR_READ;  // the file cannot be read: neither road can tell what it is
        }
        if (n == 0) break;
        got = static_cast<uint16_t>(got + n);
    }
    int status = D8_OK;
    if (got >= 2 && buffer[0] == ARJ_MARK0 && buffer[1] == ARJ_MARK1) {
        // The extractor reads the archive from its start, and seeks in it,
        // through a stream of its own on the file (a second descriptor
        // that shares the file's position, so the caller's stays open).
        // Its reads are the stream's own, in blocking mode.
        clear_nonblock(handle);
        int own = lseek(handle, -static_cast<off_t>(got), SEEK_CUR) >= 0 ? dup(handle) : -1;
        FILE *stream = own >= 0 ? fdopen(own, "rb") : nullptr;
        if (stream == nullptr) {
            int err = errno != 0 ? errno : EIO;
            if (own >= 0) close(own);
            detail.arj = 1;
            note_read_error(err);
            return D8_ERR_READ;  // the archive cannot be read from its start (a pipe, say)
        }
        status = read_archive(img, stream, hooks, user);
    } else {
        d8_load_start(img, hooks, user);
        if (file_size > 0) {
            d8_load_limit(file_size);
            d8_load_backed(file_size);
        }
        d8_push(buffer, got);
        int read_failed = got == 0 ? 0 : read_plain_rest(handle, file_size, got);
        if (read_failed != 0) fail_read(read_failed);  // the read call itself failed
        status = d8_load_finish();
    }
    if (status == D8_OK) *decode_status = d8_verdict;
    return status;
}

int d8_read_memory(d8_image *img, const uint8_t *data, size_t size, const d8_row_hooks *hooks, void *user,
                   int *decode_status) {
    reset_detail(img, decode_status);
    int status = D8_OK;
    if (size >= 2 && data[0] == ARJ_MARK0 && data[1] == ARJ_MARK1) {
        // The extractor reads through a stream; one on the bytes themselves.
        FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "rb");
        if (stream == nullptr) {
            detail.arj = 1;
            detail.why = D8_WHY_NO_MEMORY;
            no_memory(D8_MEMORY_READ_BUFFER, 0, 0);
            return D8_ERR_MEMORY;  // no stream on the bytes
        }
        status = read_archive(img, stream, hooks, user);
    } else {
        d8_load_start(img, hooks, user);
        d8_load_limit(size);
        d8_load_backed(size);
        for (size_t pos = 0; pos < size && !load_over();) {
            uint32_t skip = skippable();
            if (skip > 0) {
                skipped(skip);  // within size: the stream opened
                pos += skip;
                continue;
            }
            uint16_t n = size - pos < MEMORY_PUSH ? static_cast<uint16_t>(size - pos) : MEMORY_PUSH;
            d8_push(data + pos, n);
            pos += n;
        }
        status = d8_load_finish();
    }
    if (status == D8_OK) *decode_status = d8_verdict;
    return status;
}

int d8_read(d8_image *img, FILE *stream, void (*progress)(void *user), void *user) {
    int handle = fileno(stream);
    struct stat st;
    uint64_t size = fstat(handle, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    d8_set_progress(progress, user);
    int decoded = D8_OK;
    int status = d8_read_stream(img, handle, size, nullptr, nullptr, &decoded);
    std::fclose(stream);
    d8_set_progress(nullptr, nullptr);
    d8_verdict = decoded;
    return status;
}

int d8_decompress(d8_image *img) {
    // The decode was made as the file loaded; its verdict was kept.
    if (d8_verdict != D8_OK) d8_free(img);
    return d8_verdict;
}

const char *d8_memory_words(int memory_for) {
    switch (memory_for) {
    case D8_MEMORY_READ_BUFFER: return "the read buffer's";
    case D8_MEMORY_CODE_STREAM: return "the code stream's";
    case D8_MEMORY_PIXEL_STREAM: return "the pixel stream's";
    case D8_MEMORY_BLOCK_DECODER: return "the block decoder's";
    case D8_MEMORY_IMAGE: return "the image's";
    case D8_MEMORY_ARCHIVE: return "the archive reader's";
    case D8_MEMORY_WINDOW: return "the unpacking window's";
    default: return nullptr;  // none failed, or not known
    }
}

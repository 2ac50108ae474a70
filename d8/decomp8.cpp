// The D8 loader: reading a file by either road into a d8_image, the
// incremental state machine both roads push into, and the decoding of the
// uncompressed type.
//
// The loader works in passes.  A pass copies bytes into the current piece
// or, when the piece is complete, makes the transition to the next, in a
// pass of its own and only while bytes of the call remain, so a complete
// piece is acted upon when the byte after it arrives; d8_load_finish
// settles what is complete at the end of the file, so that any division of
// the same bytes gives the same result.  Memory follows what the input
// holds: a stream longer than the road can still deliver is refused before
// it gets a buffer, a pixel stream that only a header claims grows with its
// bytes, and a road stops as soon as the loader has failed, so a damaged
// file costs the bytes up to its damage.
#include "d8/decomp8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arj/arjunpack.h"
#include "arj/window.h"
#include "d8/d8band.h"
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

// A pixel stream that the road cannot back (below) starts with room for
// D8_GROW_FIRST bytes, or for the bytes at hand when they are more, and
// the room doubles as the bytes arrive, up to the stream's size: memory
// follows what the input really holds, not what its headers claim.  The
// first growth goes to D8_GROW_SECOND at once: from that size the heap
// maps a block of its own, whose pages cost nothing until touched and come
// as huge pages, where each step below it would fault in and copy small
// pages (the steps from 64 KiB to 4 MiB cost a 4 MiB image from a packed
// member 40% more time than its whole conversion took before).  So the
// room stays below twice the bytes so far, or 4 MiB.
constexpr uint32_t D8_GROW_FIRST = 64 * 1024;
constexpr uint32_t D8_GROW_SECOND = 4 * 1024 * 1024;

int d8_state = D8_STATE_START;   // loader state
uint32_t d8_remaining = 0;       // bytes still missing from the current piece
uint8_t *d8_p = nullptr;         // where the next byte of the piece goes
d8_image *d8_target = nullptr;   // the record being filled
int d8_error = D8_OK;            // status recorded when the loader fails
uint64_t d8_source_left = UINT64_MAX;  // bytes the road can still deliver after this call
uint64_t d8_backed_left = 0;     // of those, bytes it surely has (a regular file's)
uint32_t d8_held = 0;            // PIXELS: bytes of the pixel stream its buffer has room for
size_t d8_lead = 0;              // PIXELS, decoded in place: offset of the stream in pixel_block
void (*progress_fn)(void) = nullptr;  // progress callback, or null
d8_detail detail = {D8_WHY_NONE, 0, 0, -1, 0, 0, D8_MEMORY_NONE, 0, {0}};  // why the last load or decode failed

void fail(int status, int why) {
    detail.why = why;
    d8_error = status;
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

// The header, complete and valid, dooms the picture (d8_decompress's
// verdict on it alone is a failure): nothing after it can change the
// outcome, so the load is over, with nothing allocated for the pieces
// after the header and none of their bytes taken.
void doom(void) {
    d8_state = D8_STATE_DOOMED;
    d8_p = nullptr;
    d8_remaining = 0;
}

// Whether the load takes no more bytes: it has failed, or the header has
// doomed the picture.  A road stops reading then.
bool load_over(void) { return d8_state == D8_STATE_FAILED || d8_state == D8_STATE_DOOMED; }

// One piece of a file, in the order of the file.
struct d8_piece {
    int state;                             // D8_STATE_* while the piece fills
    uint32_t (*size)(const d8_header *);   // its bytes, from the header
    int (*check)(const d8_header *);       // once it is complete: the D8_WHY_* that refuses it, or D8_WHY_NONE
    void (*open)(const d8_piece *self, uint32_t count, uint64_t available);  // makes it the current piece (below)
    int why_short;                         // D8_WHY_*: the file ends before the piece is complete
};

// The room a pixel stream of size bytes gets when it opens, with count
// bytes of this call at hand: all of it when the road surely delivers that
// much (a file's size backs the claim), else a first part that grows.
uint32_t first_room(uint32_t size, uint32_t count) {
    if (size <= count + d8_backed_left) return size;
    uint32_t room = count > D8_GROW_FIRST ? count : D8_GROW_FIRST;
    return room < size ? room : size;
}

// The bytes of the buffer that holds a type-32 pixel stream of room bytes
// at offset lead: once it has room for the whole stream it is the image's
// buffer too, of width * height bytes at least.
size_t block_size(size_t lead, uint32_t room) {
    const d8_image *img = d8_target;
    size_t size = lead + room;
    if (room < img->hdr.pixel_size) return size;
    size_t total = static_cast<size_t>(img->hdr.width) * img->hdr.height;  // both below 32768 here
    return size > total ? size : total;
}

// Opens the stream piece: refused when the road cannot deliver its size
// (available, this call's bytes included: a damaged size field must not
// cost gigabytes of memory), else given its buffer with room for room
// bytes of it, none for 0 bytes.  A failure releases what the load has
// built.
void open_stream(const d8_piece *piece, uint32_t room, uint64_t available, uint8_t **buffer) {
    uint32_t size = piece->size(&d8_target->hdr);
    if (size > available) {
        d8_free_streams(d8_target);
        fail(D8_ERR_FORMAT, piece->why_short);  // the source ends inside this stream
        return;
    }
    if (size != 0) {
        *buffer = static_cast<uint8_t *>(heap_alloc(room));
        if (*buffer == nullptr) {
            d8_free_streams(d8_target);
            no_memory(piece->state == D8_STATE_CODES ? D8_MEMORY_CODE_STREAM : D8_MEMORY_PIXEL_STREAM, room, size);
            fail(D8_ERR_MEMORY, D8_WHY_NO_MEMORY);  // no room for the stream
            return;
        }
    }
    d8_remaining = size;
    d8_p = *buffer;
    d8_held = room;
    d8_lead = 0;
    d8_state = piece->state;
}

// A type-32 pixel stream that can fill its image goes into the buffer that
// the decoder turns into the image, lead bytes from its start: the image's
// pages are then touched once, not once for the stream and once more for
// the image.  0 when the layout does not apply, so that the stream gets
// its own buffer; else 1, with the piece opened or the load failed.
int open_pixels_in_place(const d8_piece *piece, uint32_t count, uint64_t available) {
    d8_image *img = d8_target;
    size_t lead = 0;
    if (img->hdr.pixel_size > available || !d8_unblock_lead(img, &lead)) return 0;
    uint32_t room = first_room(img->hdr.pixel_size, count);
    // Zero-filled, as the image buffer always is: from 1 MiB on that costs
    // nothing, the pages arrive zeroed.
    uint8_t *block = static_cast<uint8_t *>(heap_alloc_zero(block_size(lead, room)));
    if (block == nullptr) {
        d8_free_streams(img);
        no_memory(D8_MEMORY_PIXEL_STREAM, block_size(lead, room), img->hdr.pixel_size);
        fail(D8_ERR_MEMORY, D8_WHY_NO_MEMORY);  // no room for the stream and image
        return 1;
    }
    img->pixel_block = block;
    img->pixel_stream = block + lead;
    d8_remaining = img->hdr.pixel_size;
    d8_p = img->pixel_stream;
    d8_held = room;
    d8_lead = lead;
    d8_state = piece->state;
    return 1;
}

// Gives the pixel stream room for need more bytes (need is at most
// d8_remaining): a new buffer with twice the room (at least
// D8_GROW_SECOND), or more when need asks for it, up to the whole stream,
// the bytes so far copied to the same place in it (for a block decoded in
// place, lead bytes from its start).
void grow_pixels(uint32_t need) {
    d8_image *img = d8_target;
    uint32_t size = img->hdr.pixel_size;
    uint32_t filled = size - d8_remaining;
    uint64_t room = 2 * static_cast<uint64_t>(d8_held);
    if (room < D8_GROW_SECOND) room = D8_GROW_SECOND;
    if (room < static_cast<uint64_t>(filled) + need) room = static_cast<uint64_t>(filled) + need;
    if (room > size) room = size;
    uint32_t new_room = static_cast<uint32_t>(room);
    size_t request = img->pixel_block != nullptr ? block_size(d8_lead, new_room) : new_room;
    uint8_t *buffer = img->pixel_block != nullptr ? static_cast<uint8_t *>(heap_alloc_zero(request))
                                                  : static_cast<uint8_t *>(heap_alloc(request));
    if (buffer == nullptr) {
        d8_free_streams(img);
        no_memory(D8_MEMORY_PIXEL_STREAM, request, size);
        fail(D8_ERR_MEMORY, D8_WHY_NO_MEMORY);  // no room for more of the stream
        return;
    }
    std::memcpy(buffer + d8_lead, img->pixel_stream, filled);
    if (img->pixel_block != nullptr) {
        heap_free(img->pixel_block);
        img->pixel_block = buffer;
    } else {
        heap_free(img->pixel_stream);
    }
    img->pixel_stream = buffer + d8_lead;
    d8_p = img->pixel_stream + filled;
    d8_held = new_room;
}

// Bytes the current piece's buffer can still take at d8_p.
uint32_t room_left(void) {
    if (d8_state != D8_STATE_PIXELS) return d8_remaining;
    return d8_held - (d8_target->hdr.pixel_size - d8_remaining);
}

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

// The decode as the file arrives (d8_read_stream).  The pixel piece of a
// streamed load keeps no buffer of its own: its bytes go to stream_take
// (or are put in place through stream_target), which hands a type-16
// stream's rows on as they are and stages a type-32 stream's bytes until
// the next band has all it reads.  A band's needs are found by a walk of
// its codes (band_walk) before it is decoded, so a band is decoded once,
// with every pixel byte it reads at hand.
//
//   NONE --pixel piece opens--> RAW (type 16) or BANDS (type 32)
//   NONE --the load ends without it--> SKIP (a pixel stream of no bytes,
//          or a header that doomed the picture: the header's verdict)
//   BANDS --a band fails--> SKIP; BANDS --last band--> SKIP
//
// SKIP counts the bytes for the loader and drops them.
constexpr int STREAM_NONE = 0;   // the pixel piece has not opened
constexpr int STREAM_RAW = 1;    // type 16: the bytes are the rows
constexpr int STREAM_BANDS = 2;  // type 32: bands decoded as their bytes arrive
constexpr int STREAM_SKIP = 3;   // the decode is decided: bytes only counted

// The stage holds STAGE_BANDS of a band's largest need, and room for a
// read block and the rest of a push beyond them, so that a push always
// makes progress once a band is decoded.  The bytes a band has not read
// move to the stage's start only when a read no longer fits behind them:
// at most a band's largest need for every three of them read.
constexpr size_t STAGE_BANDS = 4;
constexpr size_t STAGE_SLACK = 2 * D8_READ_CHUNK;

const d8_row_hooks *stream_hooks = nullptr;  // set: the load is a streamed one
int stream_mode = STREAM_NONE;               // STREAM_*
int stream_status = D8_OK;                   // the decode's status so far
int stream_why = D8_WHY_NONE;                // its D8_WHY_*
int saved_left = 0, saved_up = 0;            // mask positions when the pixel piece opened

// The band decoder's state, in one block: the similarity table, the
// column table, the rows of one band and the staged pixel bytes.
uint8_t *band_block = nullptr;
d8_similar_bits *band_similar = nullptr;
d8_column *band_columns = nullptr;
uint8_t *band_rows = nullptr;       // D8_BAND_ROWS * width bytes, zero at first (an odd width's last column stays 0)
uint8_t *stage = nullptr;           // staged pixel bytes: [stage_pos, stage_fill) not read by a band yet
size_t stage_cap = 0, stage_pos = 0, stage_fill = 0;
const uint8_t *band_codes = nullptr;  // the next band's first code byte
int band_row = 0;                   // the next band's first row
int band_known = 0;                 // 1 when band_need holds the next band's need
size_t band_need = 0;               // pixel bytes the next band reads (up to its failing block, if it fails)
uint64_t band_left = 0;             // pixel-stream bytes not read by the bands decoded so far

void release_bands(void) {
    heap_free(band_block);
    band_block = nullptr;
    band_similar = nullptr;
    band_columns = nullptr;
    band_rows = nullptr;
    stage = nullptr;
    stage_cap = stage_pos = stage_fill = 0;
}

// What d8_decompress makes of the header alone: D8_OK when the pixels
// decide, else its status, with its reason in *why.
int header_verdict(const d8_header *hdr, int *why) {
    int16_t w = static_cast<int16_t>(hdr->width);
    int16_t h = static_cast<int16_t>(hdr->height);
    *why = D8_WHY_NONE;
    if (w < 0 || h < 0) {
        *why = D8_WHY_DIMENSIONS;
        return D8_ERR_FORMAT;  // a dimension of 32768 or more
    }
    uint32_t total = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    if (total == 0) {
        *why = D8_WHY_NO_PIXELS;
        // Type 32: its image of no bytes gets no buffer.
        return hdr->type == D8_TYPE_RAW ? D8_ERR_FORMAT : D8_ERR_MEMORY;  // a BMP of no pixels
    }
    if (hdr->type == D8_TYPE_RAW && hdr->pixel_size != total) {
        *why = D8_WHY_RAW_SIZE;
        return D8_ERR_FORMAT;  // pixel stream of the wrong size
    }
    return D8_OK;
}

// The pixel bytes the next band reads, from a walk of its codes as the
// band decoder makes it: all of them when the band decodes, else those of
// the blocks before the one that fails (a code or pixel bytes missing), so
// that the decoder, given them, fails at that very block.
size_t band_walk(void) {
    const d8_image *img = d8_target;
    const uint8_t *codes = band_codes;
    const uint8_t *const codes_end = img->code_stream + img->hdr.code_size;
    uint64_t need = 0;
    for (int blocks_left = static_cast<int16_t>(img->hdr.width) / 2; blocks_left > 0;) {
        if (codes == codes_end) break;  // a code missing: the band fails here
        if (*codes & 0x80) {
            if (codes_end - codes < 2 || band_left - need < 1) break;  // a colour or the pattern byte missing
            codes += 2;
            need += 1;
            blocks_left--;
        } else {
            uint64_t bytes = static_cast<uint64_t>((*codes & 0x7F) + 1) * D8_RAW_BLOCK_BYTES;
            if (band_left - need < bytes) break;  // the run's pixel bytes missing
            blocks_left -= (*codes & 0x7F) + 1;
            codes++;
            need += bytes;
        }
    }
    return static_cast<size_t>(need);
}

// Decodes every band whose bytes are staged; a band that fails decides the
// decode, and so does the last one.
void decode_ready_bands(void) {
    const d8_image *img = d8_target;
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    while (stream_mode == STREAM_BANDS) {
        if (band_row >= h) {
            stream_mode = STREAM_SKIP;  // every band decoded: the rest of the stream is not read
            break;
        }
        if (!band_known) {
            band_need = band_walk();
            band_known = 1;
        }
        if (stage_fill - stage_pos < band_need) break;  // its bytes are still to come
        d8_cursor cur;
        cur.codes = band_codes;
        cur.codes_end = img->code_stream + img->hdr.code_size;
        cur.pixels = stage + stage_pos;
        cur.pixels_end = stage + stage_fill;
        int rows = h - band_row < D8_BAND_ROWS ? h - band_row : D8_BAND_ROWS;
        int status = d8_unblock_band(img, band_similar, band_columns, &cur, band_rows, rows);
        if (status != D8_OK) {
            stream_status = D8_ERR_FORMAT;
            stream_why = D8_WHY_BLOCKS;
            stream_mode = STREAM_SKIP;
            break;  // a stream was too short for the band's blocks
        }
        size_t read = static_cast<size_t>(cur.pixels - (stage + stage_pos));
        stage_pos += read;
        band_left -= read;
        band_codes = cur.codes;
        band_row += rows;
        band_known = 0;
        stream_hooks->rows(band_rows, static_cast<uint32_t>(rows) * static_cast<uint32_t>(w));
    }
}

// Moves the staged bytes not read yet to the stage's start.
void compact_stage(void) {
    if (stage_pos == 0) return;
    std::memmove(stage, stage + stage_pos, stage_fill - stage_pos);
    stage_fill -= stage_pos;
    stage_pos = 0;
}

// The pixel piece of a streamed load opens (or the load ended without
// opening it: a stream of no bytes, or a header that doomed the picture
// and so ended the load): the decode's course is set from the header, and
// a type-32 image gets its band decoder.  A failure of memory fails the
// load, as the pixel stream's own buffer would.
void stream_begin(void) {
    d8_image *img = d8_target;
    d8_blend_positions(&saved_left, &saved_up);
    stream_status = header_verdict(&img->hdr, &stream_why);
    stream_mode = STREAM_SKIP;
    if (stream_status != D8_OK) return;  // decided by the header: no row goes out
    if (img->hdr.type == D8_TYPE_RAW) {
        stream_mode = STREAM_RAW;
        stream_hooks->begin(img);
        return;
    }
    const size_t w = static_cast<size_t>(static_cast<int16_t>(img->hdr.width));
    // A band reads at most a raw block for each of its w / 2 blocks and for
    // the 127 blocks a run can take past the right edge.
    const size_t band_max = (w / 2 + 127) * D8_RAW_BLOCK_BYTES;
    const size_t columns = w / 2 > 0 ? w / 2 : 1;
    const size_t rows_bytes = D8_BAND_ROWS * w;
    stage_cap = STAGE_BANDS * band_max + STAGE_SLACK;
    size_t bytes = sizeof(d8_similar_bits) + columns * sizeof(d8_column) + rows_bytes + stage_cap;
    band_block = static_cast<uint8_t *>(heap_alloc_zero(bytes));
    if (band_block == nullptr) {
        stage_cap = 0;
        d8_free_streams(img);
        no_memory(D8_MEMORY_BLOCK_DECODER, bytes, 0);
        fail(D8_ERR_MEMORY, D8_WHY_NO_MEMORY);  // no room for the band decoder
        return;
    }
    band_similar = reinterpret_cast<d8_similar_bits *>(band_block);
    band_columns = reinterpret_cast<d8_column *>(band_block + sizeof(d8_similar_bits));
    band_rows = band_block + sizeof(d8_similar_bits) + columns * sizeof(d8_column);
    stage = band_rows + rows_bytes;
    stage_pos = stage_fill = 0;
    d8_similar_table(img, band_similar);
    band_codes = img->code_stream;
    band_row = 0;
    band_known = 0;
    band_left = img->hdr.pixel_size;
    stream_mode = STREAM_BANDS;
    stream_hooks->begin(img);
    decode_ready_bands();  // bands of no blocks (width 1) need no byte
}

// count bytes of the pixel stream for the decode.
void stream_take(const uint8_t *data, uint32_t count) {
    if (stream_mode == STREAM_RAW) {
        stream_hooks->rows(data, count);
        return;
    }
    while (count > 0 && stream_mode == STREAM_BANDS) {
        if (stage_cap - stage_fill < count) compact_stage();
        size_t room = stage_cap - stage_fill;
        uint32_t take = count < room ? count : static_cast<uint32_t>(room);
        std::memcpy(stage + stage_fill, data, take);
        stage_fill += take;
        data += take;
        count -= take;
        decode_ready_bands();
    }
}

// Where count bytes of the pixel stream can go straight to the decode, or
// null.
uint8_t *stream_target(uint16_t count) {
    if (stream_mode == STREAM_RAW) return stream_hooks->place(count);
    if (stream_mode != STREAM_BANDS) return nullptr;
    if (stage_cap - stage_fill < count) compact_stage();
    if (stage_cap - stage_fill < count) return nullptr;
    return stage + stage_fill;
}

void stream_placed(uint16_t count) {
    if (stream_mode == STREAM_RAW) {
        stream_hooks->placed(count);
        return;
    }
    stage_fill += count;
    decode_ready_bands();
}

// Opens the pixel piece of a streamed load: refused as open_stream
// refuses it, else the decode begins.
void open_pixels_stream(const d8_piece *piece, uint64_t available) {
    d8_image *img = d8_target;
    if (img->hdr.pixel_size > available) {
        d8_free_streams(img);
        fail(D8_ERR_FORMAT, piece->why_short);  // the source ends inside this stream
        return;
    }
    d8_remaining = img->hdr.pixel_size;
    d8_p = nullptr;
    d8_held = 0;
    d8_lead = 0;
    d8_state = piece->state;
    stream_begin();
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
// available bytes that the road can deliver at most.  The header and the
// palette go into the record itself.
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
    // At most 64 KiB: the code stream gets its buffer whole.
    uint32_t size = self->size(&d8_target->hdr);
    open_stream(self, size, available, &d8_target->code_stream);
}

void open_pixels(const d8_piece *self, uint32_t count, uint64_t available) {
    d8_image *img = d8_target;
    if (stream_hooks != nullptr) {
        open_pixels_stream(self, available);
        return;
    }
    if (img->hdr.type == D8_TYPE_BLOCK && open_pixels_in_place(self, count, available)) return;
    open_stream(self, first_room(self->size(&img->hdr), count), available, &img->pixel_stream);
}

// The pieces of a file in its order, each filled in a state of its own.
// The table drives the transitions (next_piece), the end of the file
// (d8_load_finish) and what a short file lacks:
//
//   START --first byte--> HEADER --valid--> PALETTE --> CODES --> PIXELS
//                           |  |               |          |         |
//                   bad magic, |       no code stream  no pixel   a byte after
//                   type or    |       (refused, or    stream     the pixel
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
    if (piece == PIECES && header_verdict(&d8_target->hdr, &why) != D8_OK) {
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

}  // namespace

int d8_check_header(const d8_image *img) {
    if (header_fault(&img->hdr) != D8_WHY_NONE) return D8_ERR_FORMAT;  // bad magic, type or palette size
    return D8_OK;
}

void d8_load_limit(uint64_t source_size) { d8_source_left = source_size; }

void d8_load_backed(uint64_t backed_size) { d8_backed_left = backed_size; }

void d8_load_start(d8_image *img) {
    d8_source_left = UINT64_MAX;
    d8_backed_left = 0;
    d8_held = 0;
    d8_lead = 0;
    d8_target = img;
    d8_state = D8_STATE_START;
    d8_remaining = 0;
    d8_p = nullptr;
    d8_error = D8_OK;
    detail.why = D8_WHY_NONE;
    no_memory(D8_MEMORY_NONE, 0, 0);
}

int d8_load_state(void) { return d8_state; }

void d8_last_detail(d8_detail *out) { *out = detail; }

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
        if (take > 0 && d8_state == D8_STATE_PIXELS && stream_hooks != nullptr) {
            stream_take(data, take);  // a streamed pixel piece keeps no buffer
            data += take;
            d8_remaining -= take;
            count -= take;
            continue;
        }
        if (take > 0 && !load_over() && take > room_left()) grow_pixels(take);
        if (take > 0 && !load_over()) {
            PLATFORM_ASSERT(d8_p != NULL, MODULE);
            std::memcpy(d8_p, data, take);
            d8_p += take;
            data += take;
            d8_remaining -= take;
            count -= take;
        }
    }
}

uint8_t *d8_push_target(uint16_t count) {
    // The bytes go straight to the piece only where d8_push would copy all
    // of them into it in one pass: no transition is due (the piece still
    // lacks at least count bytes) and the loader has not failed.
    if (count == 0 || d8_remaining < count) return nullptr;
    if (d8_state == D8_STATE_PIXELS && stream_hooks != nullptr) return stream_target(count);
    if (d8_p == nullptr) return nullptr;
    if (d8_state != D8_STATE_CODES && d8_state != D8_STATE_PIXELS) return nullptr;
    if (room_left() < count) return nullptr;  // a growing stream: d8_push makes the room
    return d8_p;
}

void d8_pushed_in_place(uint16_t count) {
    // What d8_push does with count bytes that all belong to the current
    // piece, without the copy: they are already where they belong.
    d8_source_left = d8_source_left > count ? d8_source_left - count : 0;
    d8_backed_left = d8_backed_left > count ? d8_backed_left - count : 0;
    d8_remaining -= count;
    if (d8_state == D8_STATE_PIXELS && stream_hooks != nullptr) {
        stream_placed(count);
        return;
    }
    d8_p += count;
}

int d8_load_finish(void) {
    d8_image *img = d8_target;
    if (d8_state == D8_STATE_FAILED) {
        d8_free_streams(img);
        return d8_error;
    }
    if (d8_state == D8_STATE_DOOMED) return D8_OK;  // the header decides: d8_decompress says how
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
        int verdict_why = D8_WHY_NONE;  // d8_decompress sets it again
        if (why == D8_WHY_NONE && piece == PIECES && header_verdict(&img->hdr, &verdict_why) != D8_OK) {
            doom();
            return D8_OK;
        }
        for (const d8_piece *next = piece + 1; why == D8_WHY_NONE && next != PIECES_END; next++) {
            if (next->size(&img->hdr) > 0) why = next->why_short;
            else d8_state = next->state;  // an empty piece is complete at once
        }
    }
    if (why != D8_WHY_NONE) {
        d8_free_streams(img);
        fail(D8_ERR_FORMAT, why);  // the file ended before its last piece was complete
        return D8_ERR_FORMAT;
    }
    return D8_OK;
}

namespace {

// The plain road's reads after the first file_read bytes of a file of
// file_size bytes (0: not known, read to the end), pushed into the loader.
// 0, or the errno of a read call that failed.
int read_plain_rest(int handle, uint8_t *buffer, uint64_t file_size, uint64_t file_read) {
    // Once the loader has failed nothing the file still holds can change
    // the outcome, so the reading stops there: a damaged file costs the
    // bytes up to its damage, whatever its size.  A complete image needs
    // one read more, which finds the end of the file or a byte after the
    // pixel stream (a failure), unless the file's size says there is none:
    // then the read that would only find the end is not made.
    while (!load_over() && (file_size == 0 || file_read < file_size)) {
        // Inside a stream a whole read lands where the bytes stay, so the
        // large pixel stream is not copied a second time; reads that
        // straddle pieces go through the read buffer.  The reads themselves
        // are the same either way.
        uint8_t *direct = d8_push_target(D8_READ_CHUNK);
        int32_t got = read_call(handle, direct != nullptr ? direct : buffer, D8_READ_CHUNK);
        if (got < 0) return errno != 0 ? errno : EIO;  // the read call itself failed
        if (got == 0) break;
        file_read += static_cast<uint64_t>(got);
        if (direct != nullptr) d8_pushed_in_place(static_cast<uint16_t>(got));
        else d8_push(buffer, static_cast<uint16_t>(got));
    }
    return 0;
}

}  // namespace

int d8_read_plain(d8_image *img, FILE *stream) {
    uint8_t *buffer = static_cast<uint8_t *>(heap_alloc(D8_READ_CHUNK));
    if (buffer == nullptr) {
        std::fclose(stream);
        detail.why = D8_WHY_NO_MEMORY;
        no_memory(D8_MEMORY_READ_BUFFER, D8_READ_CHUNK, 0);
        return D8_ERR_MEMORY;  // no read buffer
    }
    d8_load_start(img);
    struct stat st;
    // A regular file's size bounds what it can deliver and backs every
    // stream it can hold: those get their buffers whole, at once.
    uint64_t file_size = 0;  // a regular file's size when it has one, else 0: read to the end
    if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) {
        d8_load_limit(static_cast<uint64_t>(st.st_size));
        d8_load_backed(static_cast<uint64_t>(st.st_size));
        file_size = static_cast<uint64_t>(st.st_size);
    }
    int read_failed = read_plain_rest(fileno(stream), buffer, file_size, 0);
    std::fclose(stream);
    heap_free(buffer);
    buffer = nullptr;
    heap_check();
    int status = d8_load_finish();
    if (read_failed != 0) {
        d8_free_streams(img);
        note_read_error(read_failed);
        return D8_ERR_READ;  // the read call itself failed
    }
    return status;
}

// The extractor's output hooks: the member's bytes go into the loader.

int arjhook_open(const char *name, const char *mode) {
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

uint16_t arjhook_write(const void *data, uint16_t size, uint16_t count, int handle) {
    (void)handle;
    d8_push(static_cast<const uint8_t *>(data), static_cast<uint16_t>((size * count) & 0xFFFF));
    // Once the loader has failed, or the header has doomed the picture,
    // nothing can come of the member's other bytes: a short write stops the
    // extractor.
    if (load_over()) return 0;
    return count;  // taken
}

int arjhook_close(int handle) {
    (void)handle;
    return 0;
}

void arjhook_input4k(void) {
    if (progress_fn != nullptr) progress_fn();
}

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
    d8_load_start(img);
    int arj_status = arj_unpack_first(stream);
    detail.arj_status = arj_status;
    std::fclose(stream);
    heap_free(stream_buffer);
    stream_buffer = nullptr;
    if (arj_status == ARJ_ERR_READ && arj_unpack_errno() != 0) {
        note_read_error(arj_unpack_errno());
        d8_free(img);
        return D8_ERR_READ;  // a read of the archive failed
    }
    // The extractor stopped because the loader had failed: the loader's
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
        detail.why = D8_WHY_ARCHIVE;
        d8_free(img);
        return status;  // the extractor's failure comes before the loader's
    }
    return d8_load_finish();
}

int d8_read(d8_image *img, FILE *stream, void (*progress)(void)) {
    d8_clear(img);
    progress_fn = progress;
    detail = d8_detail{D8_WHY_NONE, 0, 0, -1, 0, 0, D8_MEMORY_NONE, 0, {0}};
    int handle = fileno(stream);
    // The header's bytes as far as the file has them: a short count is
    // read on from, so that only the end of the file leaves fewer.
    uint8_t *hdr = reinterpret_cast<uint8_t *>(&img->hdr);
    uint16_t got = 0;
    while (got < D8_HEADER_SIZE) {
        int32_t n = read_call(handle, hdr + got, static_cast<uint16_t>(D8_HEADER_SIZE - got));
        if (n < 0) {
            note_read_error(errno);
            std::fclose(stream);
            return D8_ERR_READ;  // the file cannot be read: neither road can tell what it is
        }
        if (n == 0) break;
        got = static_cast<uint16_t>(got + n);
    }
    lseek(handle, 0, SEEK_SET);
    if (got >= 2 && img->hdr.magic[0] == ARJ_MARK0 && img->hdr.magic[1] == ARJ_MARK1) {
        detail.arj = 1;
        return d8_read_arj(img, stream);
    }
    return d8_read_plain(img, stream);
}

int d8_decompress(d8_image *img) {
    detail.why = D8_WHY_NONE;
    // The header's own verdict first: a load that it doomed read nothing
    // past the header, so no stream is there to look at.
    int why = D8_WHY_NONE;
    int status = header_verdict(&img->hdr, &why);
    if (status != D8_OK) {
        detail.why = why;
        d8_free(img);
        heap_check();
        return status;  // dimensions, no pixels, or a type-16 stream of the wrong size
    }
    if (img->hdr.type == D8_TYPE_RAW) {
        img->image = img->pixel_stream;  // adopted, not copied
        img->pixel_stream = nullptr;
        heap_check();
        return D8_OK;
    }
    status = d8_unblock_image(img);
    if (status != D8_OK) detail.why = status == D8_ERR_MEMORY ? D8_WHY_NO_MEMORY : D8_WHY_BLOCKS;
    if (status == D8_ERR_MEMORY) {
        uint64_t bytes = 0;
        int what = d8_unblock_memory(&bytes);
        no_memory(what == D8_UNBLOCK_NO_IMAGE ? D8_MEMORY_IMAGE : D8_MEMORY_BLOCK_DECODER, bytes, 0);
    }
    return status;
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

int d8_read_stream(d8_image *img, int handle, uint64_t file_size, const d8_row_hooks *hooks, int *decode_status) {
    d8_clear(img);
    progress_fn = nullptr;
    detail = d8_detail{D8_WHY_NONE, 0, 0, -1, 0, 0, D8_MEMORY_NONE, 0, {0}};
    *decode_status = D8_OK;
    stream_hooks = hooks;
    stream_mode = STREAM_NONE;
    stream_status = D8_OK;
    stream_why = D8_WHY_NONE;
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
            close(handle);
            stream_hooks = nullptr;
            return D8_ERR_READ;  // the file cannot be read: neither road can tell what it is
        }
        if (n == 0) break;
        got = static_cast<uint16_t>(got + n);
    }
    int status = D8_OK;
    if (got >= 2 && buffer[0] == ARJ_MARK0 && buffer[1] == ARJ_MARK1) {
        // The extractor reads the archive from its start through a stream.
        // Its reads are the stream's own, in blocking mode.
        detail.arj = 1;
        clear_nonblock(handle);
        FILE *stream = lseek(handle, 0, SEEK_SET) == 0 ? fdopen(handle, "rb") : nullptr;
        if (stream == nullptr) {
            note_read_error(errno != 0 ? errno : EIO);
            close(handle);
            stream_hooks = nullptr;
            return D8_ERR_READ;  // the archive cannot be read from its start
        }
        status = d8_read_arj(img, stream);
    } else {
        d8_load_start(img);
        d8_load_limit(file_size);
        d8_load_backed(file_size);
        d8_push(buffer, got);
        int read_failed = got == 0 ? 0 : read_plain_rest(handle, buffer, file_size, got);
        close(handle);
        heap_check();
        status = d8_load_finish();
        if (read_failed != 0) {
            d8_free_streams(img);
            note_read_error(read_failed);
            status = D8_ERR_READ;  // the read call itself failed
        }
    }
    // A pixel stream of no bytes at the end of the file never opened its
    // piece, nor did that of a picture its header doomed: the decode's
    // course is set now (for the latter, the header's verdict).
    if (status == D8_OK && stream_mode == STREAM_NONE) {
        stream_begin();
        if (d8_state == D8_STATE_FAILED) status = d8_error;  // no room for the band decoder
    }
    if (status == D8_OK) {
        decode_ready_bands();
        if (stream_mode == STREAM_BANDS) {
            stream_status = D8_ERR_FORMAT;  // not reached: every band's bytes are in
            stream_why = D8_WHY_BLOCKS;
        }
        *decode_status = stream_status;
        detail.why = stream_why;
    } else if (stream_mode != STREAM_NONE) {
        // The whole-image road decodes nothing of a file that fails to
        // load: the blends made on the way are taken back.
        d8_set_blend_positions(saved_left, saved_up);
    }
    release_bands();
    d8_free_streams(img);
    stream_hooks = nullptr;
    stream_mode = STREAM_NONE;
    return status;
}

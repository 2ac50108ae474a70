// The D8 loader: a file read by either road (plain, or the first member of
// an ARJ archive) and decoded in the same pass.
//
// The loader is a state machine with a state for each piece of the file
// (header, palette, code stream, pixel stream; its transitions are drawn
// in decomp8.cpp).  d8_push feeds it any division of the file's bytes with
// the same result, and d8_load_finish settles what the end of the file
// leaves.  A header that dooms the picture (a dimension above 32767, no
// pixels, or a type-16 pixel stream that is not width * height bytes)
// ends the load as soon as it is complete: nothing after it is allocated
// or read, the load succeeds, and the decode gives the header's verdict.
// A header that claims gigabytes for such a picture costs nothing.  A file
// that begins with the ARJ mark 0x60 0xEA is an archive whose first member
// is the D8 file; it is extracted in memory and pushed through the same
// loader.  The pixel stream is never held: its bytes go to the decode as
// they arrive (d8/bandrun.h), whose rows go to the caller's hooks.  A whole
// picture in memory is that road with a sink that fills a buffer
// (d8/picsink.h).
#pragma once

#include <d8/d8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "d8/bandrun.h"
#include "d8/d8image.h"

constexpr uint16_t D8_READ_CHUNK = 8192;  // plain files are fed to the loader in chunks of this size (the first read one, then seven a read)

// Loader states.
constexpr int D8_STATE_START = 0;    // no piece yet
constexpr int D8_STATE_HEADER = 1;   // filling hdr
constexpr int D8_STATE_PALETTE = 2;  // filling palette
constexpr int D8_STATE_CODES = 3;    // filling code_stream
constexpr int D8_STATE_PIXELS = 4;   // passing the pixel stream to the decode
constexpr int D8_STATE_FAILED = 5;   // the loader has failed: its status is kept
constexpr int D8_STATE_DOOMED = 6;   // the header dooms the picture: the load is over, nothing more is taken

// The whole picture in one record: d8_read loads and decodes the file open
// on stream (binary, not yet read from; closed on every outcome) into
// img->image (width * height indices, rows as stored: bottom row first),
// reading it once, front to back, with no seek back (a pipe reads like a
// file, but for an archive, whose headers are searched for, which needs a
// file it can seek in).  progress, which may be null, is called with
// progress_user while an archived file is extracted.  It returns the
// load's status; d8_decompress, called once after it succeeded, returns
// the decode's (and on failure releases the image).  On failure img holds
// no buffer and its pointers are null.
int d8_read(d8_image *img, FILE *stream, void (*progress)(void *user) = nullptr, void *progress_user = nullptr);
int d8_decompress(d8_image *img);
// d8_read's archive road: the archive on stream (positioned where the
// header search begins; closed on every outcome).
int d8_read_arj(d8_image *img, FILE *stream);

// D8_OK when magic, type and palette_size are valid, else D8_ERR_FORMAT.
int d8_check_header(const d8_image *img);

// The loader itself.  d8_load_start begins a load into img whose pixel
// stream goes to the decode with hooks and user (d8/bandrun.h); with null
// hooks the picture is decoded into img->image, as d8_read does.  d8_push
// feeds it count bytes; d8_load_finish ends the load and returns its
// status: the loader's own failure, or D8_ERR_FORMAT when the file ended
// before every piece was complete, releasing what was built in both
// cases; D8_OK for a complete file, and for one whose header doomed the
// picture.  It ends the decode too (the mask positions taken back when
// the load failed), whose status d8_load_verdict then gives.
void d8_load_start(d8_image *img, const d8_row_hooks *hooks = nullptr, void *user = nullptr);
// Tells a load started by d8_load_start how many bytes its road will still
// deliver at most; a stream that cannot fit is refused with D8_ERR_FORMAT
// before its buffer is allocated.  Unlimited by default.
void d8_load_limit(uint64_t source_size);
// Tells the load how many of those bytes the road surely has (a regular
// file's or memory's, counted from now): a decode whose pixel stream they
// hold, and whose codes fill the picture, is sure to succeed, and a sink
// may take the whole picture's memory at once.  0 by default.
void d8_load_backed(uint64_t backed_size);
void d8_push(const uint8_t *data, uint16_t count);
int d8_load_finish(void);
int d8_load_verdict(void);
// For a road that can put bytes where they belong itself: where the next
// count bytes go when d8_push would take all of them into the current
// piece in one pass (no transition due, the loader not failed), else
// null.  After writing got bytes (at most count) there the road calls
// d8_pushed_in_place(got) instead of d8_push; the load is then as d8_push
// would have left it.
uint8_t *d8_push_target(uint16_t count);
void d8_pushed_in_place(uint16_t count);

// The loader's current state (one of D8_STATE_*), for tests.
int d8_load_state(void);

// Loads and decodes in one pass the file open on handle (not read from
// yet, possibly in non-blocking mode; left open), of file_size bytes when
// it is a regular file (0: not known, read to its end), the rows going to
// hooks with user as they are decoded.  Returns the load's status;
// *decode_status gets the decode's after a load that succeeded (D8_OK when
// the load failed).  Rows may have gone out before a failure: only a
// result of D8_OK with a *decode_status of D8_OK makes them a whole image.
// The record keeps the header and palette and owns no buffer.  The
// dither-mask positions end as a whole-picture decode leaves them: a load
// that fails leaves them as they were before it, though bands were
// decoded on the way.  An archive needs a handle it can seek in; its
// extraction calls progress with progress_user (both may be null).
int d8_read_stream(d8_image *img, int handle, uint64_t file_size, const d8_row_hooks *hooks, void *user,
                   int *decode_status);
// The same over size bytes in memory.
int d8_read_memory(d8_image *img, const uint8_t *data, size_t size, const d8_row_hooks *hooks, void *user,
                   int *decode_status);
// The progress callback of the next archive extraction of either.
void d8_set_progress(void (*progress)(void *user), void *progress_user);

// The reasons of a failure (D8_WHY_*) and what an allocation that failed
// was for (D8_MEMORY_*) are those of the public header <d8/d8.h>.

// The owner of what memory_for names, as a person reads it before the
// bytes ("the block decoder's" 123456 bytes); null for D8_MEMORY_NONE and
// values that are none of the above.
const char *d8_memory_words(int memory_for);

constexpr size_t D8_MEMBER_NAME_MAX = 512;  // an archive member's name, terminating zero included

// The detail of the last d8_read and d8_decompress.
struct d8_detail {
    int why;          // D8_WHY_*
    int arj;          // 1 when the last d8_read took the ARJ road
    int arj_status;   // that road: the extractor's status (arj/arjstatus.h)
    int arj_method;   // that road: the member's packing method, -1 when no member was opened
    int read_errno;   // D8_WHY_READ: errno of the failed read call
    uint32_t stream_size;  // D8_WHY_NO_MEMORY for a stream's buffer: the size of the stream that got none
    int memory_for;        // D8_ERR_MEMORY: what the allocation that failed was for (D8_MEMORY_*)
    uint64_t memory_bytes;  // D8_ERR_MEMORY: the bytes it asked for
    char arj_member[D8_MEMBER_NAME_MAX];  // that road: the member's name as stored, "" when none was opened
};
void d8_last_detail(d8_detail *out);
// The last decode failed for want of memory_bytes for memory_for
// (D8_MEMORY_*), as a sink of its own found: the detail says so.
void d8_note_no_memory(int memory_for, uint64_t memory_bytes);

// The D8 loader: a file read by either road into a d8_image (d8/d8image.h),
// and the decode that follows it.
//
// The loader is a state machine with a state for each piece of the file
// (header, palette, code stream, pixel stream; its transitions are drawn
// in decomp8.cpp).  d8_push feeds it any division of the file's bytes with
// the same result, and d8_load_finish settles what the end of the file
// leaves.  A header that dooms the picture (a dimension above 32767, no
// pixels, or a type-16 pixel stream that is not width * height bytes:
// what d8_decompress refuses on the header alone) ends the load as soon
// as it is complete: nothing after it is allocated or read, the load
// succeeds, and the decode gives the header's verdict, on either road.  A
// header that claims gigabytes for such a picture costs nothing.  A file
// that begins with the ARJ mark 0x60 0xEA is an archive whose first member
// is the D8 file; it is extracted in memory and pushed through the same
// loader.  d8_decompress adopts a type-16 pixel stream as
// the image and hands a type-32 one to the block decoder (d8/d8band.h).
// d8_read_stream does both in one pass and holds no image: the rows go to
// its caller as the pixel stream arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "d8/d8image.h"

constexpr uint16_t D8_READ_CHUNK = 8192;  // plain files are read in blocks of this size

// Loader states.
constexpr int D8_STATE_START = 0;    // no piece yet
constexpr int D8_STATE_HEADER = 1;   // filling hdr
constexpr int D8_STATE_PALETTE = 2;  // filling palette
constexpr int D8_STATE_CODES = 3;    // filling code_stream
constexpr int D8_STATE_PIXELS = 4;   // filling pixel_stream
constexpr int D8_STATE_FAILED = 5;   // d8_error holds the status
constexpr int D8_STATE_DOOMED = 6;   // the header dooms the picture: the load is over, nothing more is taken

// Loads the file open on stream (binary, not yet read from) into img and
// closes the stream on every outcome.  progress, which may be null, is
// called while an archived file is extracted.  On failure img holds no
// buffer and its three pointers are null.
int d8_read(d8_image *img, FILE *stream, void (*progress)(void));

// Turns the loaded streams into img->image.  On failure everything has been
// released.  Called once, after d8_read succeeded.
int d8_decompress(d8_image *img);

// D8_OK when magic, type and palette_size are valid, else D8_ERR_FORMAT.
int d8_check_header(const d8_image *img);

// The two roads, each closing stream.
int d8_read_plain(d8_image *img, FILE *stream);
int d8_read_arj(d8_image *img, FILE *stream);

// The loader itself.  d8_load_start begins a load into img; d8_push feeds
// it count bytes; d8_load_finish ends the load and returns its status: the
// loader's own failure, or D8_ERR_FORMAT when the file ended before every
// piece was complete, releasing what was built in both cases; D8_OK for a
// complete file, and for one whose header doomed the picture (the record
// then holds the header alone, and d8_decompress fails).
void d8_load_start(d8_image *img);
// Tells a load started by d8_load_start how many bytes its road will still
// deliver at most; a stream that cannot fit is refused with D8_ERR_FORMAT
// before its buffer is allocated.  Unlimited by default.
void d8_load_limit(uint64_t source_size);
// Tells the load how many of those bytes the road surely has (a regular
// file's, counted from now): a pixel stream that fits gets its buffer
// whole when it opens.  A longer one, which only a header claims, gets a
// buffer that grows, doubling, as its bytes arrive.  0 by default.
void d8_load_backed(uint64_t backed_size);
void d8_push(const uint8_t *data, uint16_t count);
int d8_load_finish(void);
// For a road that can put bytes where they belong itself: where the next
// count bytes go when d8_push would copy all of them into the current
// stream in one pass (no transition due, the loader not failed), else
// null.  After writing got bytes (at most count) there the road calls
// d8_pushed_in_place(got) instead of d8_push; the record is then as
// d8_push would have left it.
uint8_t *d8_push_target(uint16_t count);
void d8_pushed_in_place(uint16_t count);

// The loader's current state (one of D8_STATE_*), for tests.
int d8_load_state(void);

// Conversion as a stream: the image's rows leave as the pixel stream
// arrives, and nothing holds the whole image.  A type-16 pixel stream is
// its rows as they are; a type-32 one is decoded a band of four rows at a
// time, as soon as the pixel bytes of the band are there (the code stream,
// at most 65535 bytes, is kept whole; a band takes at most 4 * width pixel
// bytes and the extra blocks of a run that passes its right edge), with
// the column table and the stream positions carried from band to band.
// The rows go to the hooks of the caller, width bytes a row, first row
// first.
struct d8_row_hooks {
    // Header, palette and code stream are loaded and sound and the header
    // lets the picture decode: rows follow.  Called at most once per load,
    // before any row; never for a picture that cannot decode.
    void (*begin)(const d8_image *img);
    // Where the next count bytes of rows may be put directly by the road
    // (type 16 only), or null: then they come through rows.
    uint8_t *(*place)(uint32_t count);
    // count bytes (at most the count of the last place) were put there.
    void (*placed)(uint32_t count);
    // The next count bytes of rows.
    void (*rows)(const uint8_t *data, uint32_t count);
};

// d8_read followed by d8_decompress, in one pass over the regular file of
// file_size bytes open on handle (not read from yet, possibly in
// non-blocking mode; closed on every outcome), the rows going to hooks as
// they are decoded.  Returns what
// d8_read returns; *decode_status gets what d8_decompress would return
// after a load that succeeded (D8_OK when the load failed).  Rows may
// have gone out before a failure: only a result of D8_OK with a
// *decode_status of D8_OK makes them a whole image.  d8_last_detail is
// that of the step that decided, as after the two calls.  The record
// keeps the header and palette and owns no buffer.  The dither-mask
// positions end as the two calls leave them: a load that fails leaves
// them as they were before it, though bands were decoded on the way.
int d8_read_stream(d8_image *img, int handle, uint64_t file_size, const d8_row_hooks *hooks, int *decode_status);

// Why the last load or decode failed, for a report to the user: set where
// the status arises, beside it; the statuses themselves are as above.
constexpr int D8_WHY_NONE = 0;            // no failure
constexpr int D8_WHY_EMPTY = 1;           // the file has no bytes
constexpr int D8_WHY_SHORT_HEADER = 2;    // the file ends inside the 24-byte header
constexpr int D8_WHY_MAGIC = 3;           // the header does not begin with "GdbG"
constexpr int D8_WHY_TYPE = 4;            // type neither 16 nor 32
constexpr int D8_WHY_PALETTE_SIZE = 5;    // palette_size above 1024
constexpr int D8_WHY_SHORT_PALETTE = 6;   // the file ends inside the palette
constexpr int D8_WHY_SHORT_CODES = 7;     // the code stream ends early
constexpr int D8_WHY_SHORT_PIXELS = 8;    // the pixel stream ends early
constexpr int D8_WHY_TRAILING = 9;        // bytes after the pixel stream
constexpr int D8_WHY_NO_MEMORY = 10;      // an allocation failed
constexpr int D8_WHY_READ = 11;           // a read call failed (errno in the detail)
constexpr int D8_WHY_ARCHIVE = 12;        // the extractor failed (its status in the detail)
constexpr int D8_WHY_DIMENSIONS = 13;     // width or height above 32767
constexpr int D8_WHY_RAW_SIZE = 14;       // type 16: pixel_size is not width * height
constexpr int D8_WHY_BLOCKS = 15;         // type 32: the streams do not hold the blocks
constexpr int D8_WHY_NO_PIXELS = 16;      // width or height 0: a picture no BMP reader takes

// What an allocation that failed was for (d8_detail.memory_for).
constexpr int D8_MEMORY_NONE = 0;           // none failed, or not known
constexpr int D8_MEMORY_READ_BUFFER = 1;    // a road's read buffer: the plain road's, or the archive stream's
constexpr int D8_MEMORY_CODE_STREAM = 2;    // the code stream
constexpr int D8_MEMORY_PIXEL_STREAM = 3;   // the pixel stream, or room for more of it (a type-32 one in place:
                                            //   its image around it)
constexpr int D8_MEMORY_BLOCK_DECODER = 4;  // the block decoder: the streamed road's band decoder (its tables, rows
                                            //   and staged bytes), the whole road's column table
constexpr int D8_MEMORY_IMAGE = 5;          // the image a type-32 picture is decoded into
constexpr int D8_MEMORY_ARCHIVE = 6;        // the extractor's work arrays, or a stored member's copy buffer
constexpr int D8_MEMORY_WINDOW = 7;         // the window of a packed member's decoder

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

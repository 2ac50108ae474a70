// The decode as the pixel stream arrives: the rows of a loading picture
// leave through the caller's hooks while the loader (d8/decomp8.h) is still
// taking its bytes, and nothing holds the whole picture.
//
// A type-16 pixel stream is its rows as they are.  A type-32 one is decoded
// a band of four rows at a time by the band loop (d8/d8band.h), as soon as
// the pixel bytes of the band are staged: the code stream (at most 65535
// bytes) is kept whole by the loader, a band reads at most a raw block for
// each of its width / 2 blocks and for the 127 blocks a run can take past
// the right edge, and the column table and the stream positions carry from
// band to band.  A band's needs are found by a walk of its codes before it
// is decoded, so a band is decoded once, with every byte it reads at hand:
//
//   NONE --the pixel piece opens--> RAW (type 16) or BANDS (type 32)
//   NONE --the load ends without it--> SKIP (no pixel bytes, or a header
//          that doomed the picture: the header's verdict decides)
//   BANDS --a band fails, or the last band is decoded--> SKIP
//   any --a hook asks to stop--> SKIP
//
// SKIP counts the bytes for the loader and drops them.
#pragma once

#include <cstdint>

#include "d8/d8image.h"

// The caller's side of a streamed load, each hook with the caller's user
// pointer.
struct d8_row_hooks {
    // Header, palette and code stream are loaded and sound and the header
    // lets the picture decode: rows follow.  Called at most once per load,
    // before any row; never for a picture that cannot decode.  Nonzero
    // stops the decode.
    int (*begin)(void *user, const d8_image *img);
    // Where the next count bytes of rows may be put directly by the road
    // (type 16 only), or null: then they come through rows.  May be null.
    uint8_t *(*place)(void *user, uint32_t count);
    // count bytes (at most the count of the last place) were put there.
    // Nonzero stops the decode.
    int (*placed)(void *user, uint32_t count);
    // The next count bytes of rows, width bytes a row, bottom row first.
    // Nonzero stops the decode.
    int (*rows)(void *user, const uint8_t *data, uint32_t count);
};

// The header's own verdict on a picture, the same on every road: D8_OK
// when the pixels decide, else the decode's status, with its
// reason (D8_WHY_*) in *why.
int d8_header_verdict(const d8_header *hdr, int *why);

// What a load counts besides (or instead of) decoding: the raw numbers of
// left and up blends the file makes, which decide the mask positions of
// the files after it.  They come from one walk of the codes when the pixel
// piece opens (d8_count_blends): a decode that succeeds or fails part way
// makes exactly those, a load that fails none.
constexpr int D8_STREAM_DECODE = 0;  // decode only
constexpr int D8_STREAM_COUNTED = 1;  // decode, and count
constexpr int D8_STREAM_COUNT = 2;  // count: no band is decoded, no hook called, the pixel bytes dropped
constexpr int D8_STREAM_COUNT_QUICK = 3; // count only, and stop the load (D8_STATUS_STOPPED) once the counts are
                                  // known before its end: a type-16 picture makes none whether it loads or not
// Sets the counting of the loads that follow (D8_STREAM_DECODE until set).
void d8_stream_set_counting(int how);
// The blends of the last load, once it ended: 0, 0 when it failed or did
// not count.
void d8_stream_blends(uint64_t *left, uint64_t *up);
// 1 while the pixel bytes that still come change nothing but the load's
// own verdict on the file's length (D8_STREAM_COUNT, the pixel piece open):
// a road may pass over them unread.
int d8_stream_dropping(void);

// A streamed load begins: nothing decided yet.
void d8_stream_start(const d8_row_hooks *hooks, void *user);

// The pixel piece opens for img, whose header, palette and code stream
// are loaded (or the load ended without opening it): the decode's course
// is set from the header, and a type-32 picture gets its band decoder.
// backed is 1 when the road surely delivers the whole pixel stream (a
// file or memory that holds it).  D8_OK, or D8_ERR_MEMORY with the bytes
// asked for in *bytes when there is no room for the band decoder.  The
// mask positions are noted, for d8_stream_abandon.
int d8_stream_open(const d8_image *img, int backed, uint64_t *bytes);

// 1 once d8_stream_open was called for this load.
int d8_stream_opened(void);

// Once the pixel piece opened, for a sink's begin: 1 when the code stream
// and the pixel stream the header claims hold every block of the picture
// (type 16: always), 0 when the decode is bound to fail however the
// pixel bytes come (one walk of the codes tells); d8_stream_assured, 1
// when besides the road surely delivers every pixel byte, so that the
// decode succeeds.  A sink that holds the whole picture takes its memory
// by them.
int d8_stream_can_fill(void);
int d8_stream_assured(void);

// count bytes of the pixel stream.
void d8_stream_take(const uint8_t *data, uint32_t count);

// Where count bytes of the pixel stream can go straight to the decode, or
// null; after putting got bytes there the road calls d8_stream_placed.
uint8_t *d8_stream_target(uint32_t count);
void d8_stream_placed(uint32_t count);

// 1 once a hook asked to stop: the loader takes no more bytes.
int d8_stream_stopped(void);

// After a load that succeeded: the decode's status (D8_OK when every row
// went out), its reason in *why.
int d8_stream_verdict(int *why);

// After a load that failed: the blends made by the bands decoded on the
// way are taken back, as no whole-picture decode would have made them.
void d8_stream_abandon(void);

// Releases the band decoder and ends the streamed load.
void d8_stream_end(void);

// The decode as the pixel stream arrives (d8/bandrun.h): a type-16 stream
// handed on as rows, a type-32 one staged until the next band has every
// byte it reads, then decoded by the band loop.
#include "d8/bandrun.h"

#include <cstring>

#include <d8/d8.h>

#include "d8/d8band.h"
#include "platform/heap.h"

namespace {

constexpr int STREAM_NONE = 0;   // the pixel piece has not opened
constexpr int STREAM_RAW = 1;    // type 16: the bytes are the rows
constexpr int STREAM_BANDS = 2;  // type 32: bands decoded as their bytes arrive
constexpr int STREAM_SKIP = 3;   // the decode is decided: bytes only counted

// The stage holds STAGE_BANDS of a band's largest need, and room for a
// read block of the plain road (8 KiB) and the rest of a push beyond
// them, so that a push always makes progress once a band is decoded.  The bytes a band has not read
// move to the stage's start only when a read no longer fits behind them:
// at most a band's largest need for every three of them read.
constexpr size_t STAGE_BANDS = 4;
constexpr size_t STAGE_SLACK = 16 * 1024;

const d8_row_hooks *hooks = nullptr;  // the caller's hooks
void *hooks_user = nullptr;           // and its pointer
const d8_image *pic = nullptr;        // the picture being decoded
int mode = STREAM_NONE;               // STREAM_*
int stopped = 0;                      // 1 once a hook asked to stop
int status = D8_OK;                   // the decode's status so far
int status_why = D8_WHY_NONE;         // its D8_WHY_*
int saved_left = 0, saved_up = 0;     // mask positions when the pixel piece opened
int can_fill = 0;                     // 1 when the streams hold every block of the picture
int assured = 0;                      // 1 when, besides, the road surely delivers every pixel byte
int counting = D8_STREAM_DECODE;       // D8_STREAM_*
uint64_t blends_left = 0, blends_up = 0;  // the load's blends, when counted
d8_column count_columns[32768 / 2];   // the column table of the count's walk: one entry per block column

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

// A hook answered nonzero: the decode stops where it is.
void stop(void) {
    stopped = 1;
    status = D8_STATUS_STOPPED;
    status_why = D8_WHY_STOPPED;
    mode = STREAM_SKIP;
}

// The walk of one band's codes from *codes that the band decoder makes,
// with left pixel-stream bytes still to come: the pixel bytes the band
// reads, all of them when the band decodes (*complete set to 1), else
// those of the blocks before the one that fails (a code or pixel bytes
// missing: *complete 0), so that the decoder, given them, fails at that
// very block.  *codes moves past the codes the band takes.
uint64_t walk_band(const uint8_t **codes, uint64_t left, int *complete) {
    const uint8_t *c = *codes;
    const uint8_t *const codes_end = pic->code_stream + pic->hdr.code_size;
    uint64_t need = 0;
    *complete = 0;
    for (int blocks_left = static_cast<int16_t>(pic->hdr.width) / 2; blocks_left > 0;) {
        if (c == codes_end) return need;  // a code missing: the band fails here
        if (*c & 0x80) {
            if (codes_end - c < 2 || left - need < 1) return need;  // a colour or the pattern byte missing
            c += 2;
            need += 1;
            blocks_left--;
        } else {
            uint64_t bytes = static_cast<uint64_t>((*c & 0x7F) + 1) * D8_RAW_BLOCK_BYTES;
            if (left - need < bytes) return need;  // the run's pixel bytes missing
            blocks_left -= (*c & 0x7F) + 1;
            c++;
            need += bytes;
        }
    }
    *codes = c;
    *complete = 1;
    return need;
}

// The pixel bytes the next band reads.
size_t band_walk(void) {
    const uint8_t *codes = band_codes;
    int complete = 0;
    return static_cast<size_t>(walk_band(&codes, band_left, &complete));
}

// Whether the code stream and the pixel stream the header claims hold
// every block of the picture: if not, the decode is bound to fail (a band
// runs short), whatever the pixel bytes are.
int streams_fill_picture(void) {
    const int h = static_cast<int16_t>(pic->hdr.height);
    const uint8_t *codes = pic->code_stream;
    uint64_t left = pic->hdr.pixel_size;
    for (int row = 0; row < h; row += D8_BAND_ROWS) {
        int complete = 0;
        left -= walk_band(&codes, left, &complete);
        if (!complete) return 0;  // this band fails
    }
    return 1;
}

// Decodes every band whose bytes are staged; a band that fails decides the
// decode, and so does the last one.
void decode_ready_bands(void) {
    const int w = static_cast<int16_t>(pic->hdr.width);
    const int h = static_cast<int16_t>(pic->hdr.height);
    while (mode == STREAM_BANDS) {
        if (band_row >= h) {
            mode = STREAM_SKIP;  // every band decoded: the rest of the stream is not read
            break;
        }
        if (!band_known) {
            band_need = band_walk();
            band_known = 1;
        }
        if (stage_fill - stage_pos < band_need) break;  // its bytes are still to come
        d8_cursor cur;
        cur.codes = band_codes;
        cur.codes_end = pic->code_stream + pic->hdr.code_size;
        cur.pixels = stage + stage_pos;
        cur.pixels_end = stage + stage_fill;
        int rows = h - band_row < D8_BAND_ROWS ? h - band_row : D8_BAND_ROWS;
        if (d8_unblock_band(pic, band_similar, band_columns, &cur, band_rows, rows) != D8_OK) {
            status = D8_ERR_FORMAT;
            status_why = D8_WHY_BLOCKS;
            mode = STREAM_SKIP;
            break;  // a stream was too short for the band's blocks
        }
        size_t read = static_cast<size_t>(cur.pixels - (stage + stage_pos));
        stage_pos += read;
        band_left -= read;
        band_codes = cur.codes;
        band_row += rows;
        band_known = 0;
        if (hooks->rows(hooks_user, band_rows, static_cast<uint32_t>(rows) * static_cast<uint32_t>(w)) != 0) stop();
    }
}

// Moves the staged bytes not read yet to the stage's start.
void compact_stage(void) {
    if (stage_pos == 0) return;
    std::memmove(stage, stage + stage_pos, stage_fill - stage_pos);
    stage_fill -= stage_pos;
    stage_pos = 0;
}

}  // namespace

int d8_header_verdict(const d8_header *hdr, int *why) {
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

void d8_stream_start(const d8_row_hooks *h, void *user) {
    hooks = h;
    hooks_user = user;
    pic = nullptr;
    mode = STREAM_NONE;
    stopped = 0;
    status = D8_OK;
    status_why = D8_WHY_NONE;
    blends_left = blends_up = 0;
}

void d8_stream_set_counting(int how) { counting = how; }

void d8_stream_blends(uint64_t *left, uint64_t *up) {
    *left = blends_left;
    *up = blends_up;
}

int d8_stream_dropping(void) {
    return (counting == D8_STREAM_COUNT || counting == D8_STREAM_COUNT_QUICK) && mode == STREAM_SKIP;
}

int d8_stream_open(const d8_image *img, int backed, uint64_t *bytes) {
    pic = img;
    d8_blend_positions(&saved_left, &saved_up);
    status = d8_header_verdict(&img->hdr, &status_why);
    mode = STREAM_SKIP;
    can_fill = 0;
    assured = 0;
    if (status != D8_OK) return D8_OK;  // decided by the header: no row goes out
    if (img->hdr.type == D8_TYPE_RAW) {
        can_fill = 1;
    } else if (counting != D8_STREAM_DECODE) {
        // The count's walk tells as well whether the codes fill the picture.
        can_fill = d8_count_blends(img, img->hdr.pixel_size, count_columns, &blends_left, &blends_up) == D8_OK;
    } else {
        can_fill = streams_fill_picture();
    }
    assured = can_fill && backed;
    if (counting == D8_STREAM_COUNT || counting == D8_STREAM_COUNT_QUICK) {
        // Counted: nothing is decoded, but the caller learns the header
        // and palette as a decode's would.
        if (hooks->begin(hooks_user, img) != 0) {
            stop();
        } else if (counting == D8_STREAM_COUNT_QUICK && img->hdr.type == D8_TYPE_RAW) {
            stop();  // no blends, whatever the rest of the file holds
        } else if (!can_fill) {
            status = D8_ERR_FORMAT;  // the decode would fail at the band the walk stopped in
            status_why = D8_WHY_BLOCKS;
        }
        return D8_OK;
    }
    if (img->hdr.type == D8_TYPE_RAW) {
        mode = STREAM_RAW;
        if (hooks->begin(hooks_user, img) != 0) stop();
        return D8_OK;
    }
    const size_t w = static_cast<size_t>(static_cast<int16_t>(img->hdr.width));
    // A band reads at most a raw block for each of its w / 2 blocks and for
    // the 127 blocks a run can take past the right edge.
    const size_t band_max = (w / 2 + 127) * D8_RAW_BLOCK_BYTES;
    const size_t columns = w / 2 > 0 ? w / 2 : 1;
    const size_t rows_bytes = D8_BAND_ROWS * w;
    stage_cap = STAGE_BANDS * band_max + STAGE_SLACK;
    size_t size = sizeof(d8_similar_bits) + columns * sizeof(d8_column) + rows_bytes + stage_cap;
    band_block = static_cast<uint8_t *>(heap_alloc_zero(size));
    if (band_block == nullptr) {
        stage_cap = 0;
        *bytes = size;
        return D8_ERR_MEMORY;  // no room for the band decoder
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
    mode = STREAM_BANDS;
    if (hooks->begin(hooks_user, img) != 0) {
        stop();
        return D8_OK;
    }
    decode_ready_bands();  // bands of no blocks (width 1) need no byte
    return D8_OK;
}

int d8_stream_opened(void) { return mode != STREAM_NONE; }

int d8_stream_can_fill(void) { return can_fill; }

int d8_stream_assured(void) { return assured; }

void d8_stream_take(const uint8_t *data, uint32_t count) {
    if (mode == STREAM_RAW) {
        if (hooks->rows(hooks_user, data, count) != 0) stop();
        return;
    }
    while (count > 0 && mode == STREAM_BANDS) {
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

uint8_t *d8_stream_target(uint32_t count) {
    if (mode == STREAM_RAW) return hooks->place != nullptr ? hooks->place(hooks_user, count) : nullptr;
    if (mode != STREAM_BANDS) return nullptr;
    if (stage_cap - stage_fill < count) compact_stage();
    if (stage_cap - stage_fill < count) return nullptr;
    return stage + stage_fill;
}

void d8_stream_placed(uint32_t count) {
    if (mode == STREAM_RAW) {
        if (hooks->placed(hooks_user, count) != 0) stop();
        return;
    }
    stage_fill += count;
    decode_ready_bands();
}

int d8_stream_stopped(void) { return stopped; }

int d8_stream_verdict(int *why) {
    decode_ready_bands();
    if (mode == STREAM_BANDS) {
        status = D8_ERR_FORMAT;  // not reached: every band's bytes are in
        status_why = D8_WHY_BLOCKS;
    }
    *why = status_why;
    return status;
}

void d8_stream_abandon(void) {
    if (mode != STREAM_NONE) d8_set_blend_positions(saved_left, saved_up);
    blends_left = blends_up = 0;  // nothing of a file that fails to load is decoded
}

void d8_stream_end(void) {
    release_bands();
    hooks = nullptr;
    hooks_user = nullptr;
    pic = nullptr;
    mode = STREAM_NONE;
}

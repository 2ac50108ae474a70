// BMP output: the 14-byte file header and 40-byte info header filled in
// memory, little-endian, then gathered with the colour table and the
// padded rows in one chunk, written whenever it is full; the road may read
// straight into it.  A whole picture in memory goes through the same
// writer, row after row.
#include "app/bmpout.h"

#include <cerrno>
#include <cstring>

#include "io/writeall.h"
#include "platform/heap.h"

namespace {

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

}  // namespace

void bmp_fill_headers(const d8_picture *pic, bmp_headers *h) {
    uint32_t width = pic->width;
    uint32_t height = pic->height;
    uint32_t colours = pic->colours;
    h->palette_bytes = 4 * colours;
    h->row_stride = (width + 3) & ~3u;
    h->image_bytes = h->row_stride * height;
    uint32_t offset = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE + h->palette_bytes;

    std::memset(h->file, 0, sizeof h->file);
    h->file[0] = 'B';
    h->file[1] = 'M';
    put32(h->file + 2, offset + h->image_bytes);  // bfSize
    put32(h->file + 10, offset);                  // bfOffBits

    std::memset(h->info, 0, sizeof h->info);
    put32(h->info + 0, BMP_INFO_HEADER_SIZE);  // biSize
    put32(h->info + 4, width);                 // biWidth
    put32(h->info + 8, height);                // biHeight, positive
    put16(h->info + 12, 1);                    // biPlanes
    put16(h->info + 14, 8);                    // biBitCount
    put32(h->info + 20, h->image_bytes);       // biSizeImage
    put32(h->info + 32, colours);              // biClrUsed
}

namespace {

// Writes the chunk's bytes, unless a write failed before: a failure is
// kept with its reason (write_all_reason).
void stream_flush(bmp_stream *s) {
    if (!s->failed && s->fill > 0) {
        errno = 0;
        if (write_all(s->handle, s->chunk, s->fill) != 0) {
            s->failed = 1;
            s->err = write_all_reason(s->handle);
        }
    }
    s->fill = 0;
}

// count zero bytes of padding.
void stream_pad(bmp_stream *s, uint32_t count) {
    while (count > 0) {
        uint32_t n = BMP_WRITE_CHUNK - s->fill < count ? BMP_WRITE_CHUNK - s->fill : count;
        std::memset(s->chunk + s->fill, 0, n);
        s->fill += n;
        count -= n;
        if (s->fill == BMP_WRITE_CHUNK) stream_flush(s);
    }
}

}  // namespace

int bmp_stream_open(bmp_stream *s, int handle, const d8_picture *pic) {
    bmp_headers h;
    bmp_fill_headers(pic, &h);
    s->handle = handle;
    s->fill = 0;
    s->width = pic->width;
    s->stride = h.row_stride;
    s->column = 0;
    s->failed = 0;
    s->err = 0;
    s->chunk = static_cast<uint8_t *>(heap_alloc(BMP_WRITE_CHUNK));
    if (s->chunk == nullptr) return -1;  // no chunk
    // 54 bytes of headers and at most 1024 of colour table: the first chunk has room.
    std::memcpy(s->chunk, h.file, BMP_FILE_HEADER_SIZE);
    std::memcpy(s->chunk + BMP_FILE_HEADER_SIZE, h.info, BMP_INFO_HEADER_SIZE);
    s->fill = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE;
    std::memcpy(s->chunk + s->fill, pic->palette, h.palette_bytes);
    s->fill += h.palette_bytes;
    return 0;
}

uint8_t *bmp_stream_place(bmp_stream *s, uint32_t count) {
    if (s->failed || s->stride != s->width || count > BMP_WRITE_CHUNK) return nullptr;
    if (BMP_WRITE_CHUNK - s->fill < count) stream_flush(s);
    if (s->failed) return nullptr;
    return s->chunk + s->fill;
}

void bmp_stream_placed(bmp_stream *s, uint32_t count) {
    s->fill += count;
    s->column = static_cast<uint32_t>((s->column + static_cast<uint64_t>(count)) % s->width);
    if (s->fill == BMP_WRITE_CHUNK) stream_flush(s);
}

void bmp_stream_rows(bmp_stream *s, const uint8_t *pixels, uint32_t count) {
    if (s->failed || s->width == 0) return;  // nothing more goes out; no row to fill
    while (count > 0) {
        uint32_t n = s->width - s->column;
        if (n > count) n = count;
        if (n > BMP_WRITE_CHUNK - s->fill) n = BMP_WRITE_CHUNK - s->fill;
        std::memcpy(s->chunk + s->fill, pixels, n);
        s->fill += n;
        s->column += n;
        pixels += n;
        count -= n;
        if (s->fill == BMP_WRITE_CHUNK) stream_flush(s);
        if (s->column == s->width) {
            s->column = 0;
            stream_pad(s, s->stride - s->width);  // the row is complete: its padding follows it
        }
    }
}

int bmp_stream_finish(bmp_stream *s) {
    stream_flush(s);
    bmp_stream_release(s);
    return s->failed ? -1 : 0;
}

void bmp_stream_release(bmp_stream *s) {
    heap_free(s->chunk);
    s->chunk = nullptr;
    s->fill = 0;
}

int bmp_write(int handle, const d8_picture *pic) {
    bmp_stream s;
    if (bmp_stream_open(&s, handle, pic) != 0) {
        errno = ENOMEM;
        return -1;  // no chunk
    }
    // The picture's rows are top row first; the file's, bottom row first.
    for (uint32_t r = pic->height; r > 0; r--) {
        bmp_stream_rows(&s, pic->indices + static_cast<size_t>(r - 1) * pic->width, pic->width);
    }
    int status = bmp_stream_finish(&s);
    if (status != 0) errno = s.err;
    return status;
}

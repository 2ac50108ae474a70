// BMP output: the 14-byte file header and 40-byte info header filled in
// memory, little-endian, then written with the colour table in three direct
// writes and the rows in chunks of at most 32768 bytes.  Rows whose width
// is a multiple of 4 go out from the image buffer itself; other rows are
// assembled with their zero padding in one chunk buffer.  The stream
// writer gathers everything in its chunk, and the road may read straight
// into it.
#include "app/bmpout.h"

#include <cerrno>
#include <cstring>

#include "io/farwrite.h"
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

// One block out, whole: a write cut short by a signal is retried, and one
// that fell short goes on with the rest, as the system may move fewer
// bytes than asked (a pipe, a signal after some bytes); a failure (the
// disk full, the file-size limit) ends it with errno set.  A write that
// moves nothing without an error is a failure too (errno 0).
int write_all(int handle, const uint8_t *p, uint32_t n) {
    while (n > 0) {
        int32_t got = far_write(handle, p, static_cast<uint16_t>(n));
        if (got < 0 && errno == EINTR) continue;  // interrupted before a byte moved
        if (got <= 0) return -1;  // failed, or no progress
        p += got;
        n -= static_cast<uint32_t>(got);
    }
    return 0;
}

// Rows whose width is not a multiple of 4: the rows and their zero padding
// are assembled in a buffer and written in chunks of 32768 bytes.
int write_padded_rows(int handle, const d8_image *img, uint32_t width, uint32_t height, uint32_t stride) {
    uint8_t *chunk = static_cast<uint8_t *>(heap_alloc(BMP_WRITE_CHUNK));
    if (chunk == nullptr) return -1;  // no row buffer
    int status = 0;
    uint32_t fill = 0;  // bytes waiting in chunk
    for (uint32_t r = 0; r < height && status == 0; r++) {
        const uint8_t *row = img->image + static_cast<size_t>(r) * width;
        for (uint32_t done = 0; done < stride && status == 0;) {
            uint32_t n = stride - done;
            if (n > BMP_WRITE_CHUNK - fill) n = BMP_WRITE_CHUNK - fill;
            // Bytes done to done + n of the padded row: pixels up to the
            // width, then the padding, which is written every time since
            // the chunk holds the bytes of the previous one.
            uint32_t pixels = done < width ? (n < width - done ? n : width - done) : 0;
            if (pixels > 0) std::memcpy(chunk + fill, row + done, pixels);
            std::memset(chunk + fill + pixels, 0, n - pixels);
            fill += n;
            done += n;
            if (fill == BMP_WRITE_CHUNK) {
                status = write_all(handle, chunk, fill);
                fill = 0;
            }
        }
    }
    if (status == 0 && fill > 0) status = write_all(handle, chunk, fill);
    heap_free(chunk);
    chunk = nullptr;
    return status;
}

// A file of at most one chunk: headers, colour table and padded rows put
// together and written with one call, where the general road takes four
// (a collection of small pictures pays per call, not per byte).
int write_small_file(int handle, const d8_image *img, const bmp_headers *h, uint32_t total) {
    uint8_t file[BMP_WRITE_CHUNK];
    std::memcpy(file, h->file, BMP_FILE_HEADER_SIZE);
    std::memcpy(file + BMP_FILE_HEADER_SIZE, h->info, BMP_INFO_HEADER_SIZE);
    uint32_t at = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE;
    std::memcpy(file + at, img->palette, h->palette_bytes);
    at += h->palette_bytes;
    uint32_t width = img->hdr.width;
    for (uint32_t r = 0; r < img->hdr.height; r++) {
        std::memcpy(file + at, img->image + static_cast<size_t>(r) * width, width);
        std::memset(file + at + width, 0, h->row_stride - width);
        at += h->row_stride;
    }
    return write_all(handle, file, total);
}

}  // namespace

void bmp_fill_headers(const d8_image *img, bmp_headers *h) {
    uint32_t width = img->hdr.width;
    uint32_t height = img->hdr.height;
    int n = img->hdr.palette_bits > BMP_MAX_PALETTE_BITS ? BMP_MAX_PALETTE_BITS : img->hdr.palette_bits;
    uint32_t colours = 1u << n;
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

int huge_write(int handle, const uint8_t *buffer, uint32_t length) {
    while (length > BMP_WRITE_CHUNK) {
        if (write_all(handle, buffer, BMP_WRITE_CHUNK) != 0) return -1;  // short or failed chunk
        buffer += BMP_WRITE_CHUNK;
        length -= BMP_WRITE_CHUNK;
    }
    if (length > 0 && write_all(handle, buffer, length) != 0) return -1;  // short or failed last chunk
    return 0;
}

int bmp_write(int handle, const d8_image *img) {
    bmp_headers h;
    bmp_fill_headers(img, &h);
    uint64_t total = uint64_t{BMP_FILE_HEADER_SIZE} + BMP_INFO_HEADER_SIZE + h.palette_bytes + h.image_bytes;
    if (total <= BMP_WRITE_CHUNK) return write_small_file(handle, img, &h, static_cast<uint32_t>(total));
    if (write_all(handle, h.file, BMP_FILE_HEADER_SIZE) != 0) return -1;  // file header
    if (write_all(handle, h.info, BMP_INFO_HEADER_SIZE) != 0) return -1;  // info header
    if (write_all(handle, img->palette, h.palette_bytes) != 0) return -1;  // colour table
    uint32_t width = img->hdr.width;
    uint32_t height = img->hdr.height;
    if (width % 4 == 0) return huge_write(handle, img->image, width * height);
    return write_padded_rows(handle, img, width, height, h.row_stride);
}

namespace {

// Writes the chunk's bytes, unless a write failed before: a failure is
// kept with its reason.  A write that fell short sets no errno: one more
// byte is offered (to a file that is removed anyway), and the system's
// answer, as ENOSPC or EFBIG, is the reason.
void stream_flush(bmp_stream *s) {
    if (!s->failed && s->fill > 0) {
        errno = 0;
        if (write_all(s->handle, s->chunk, s->fill) != 0) {
            s->failed = 1;
            s->err = errno;
            const uint8_t probe = 0;
            if (s->err == 0 && far_write(s->handle, &probe, 1) < 0) s->err = errno;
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

int bmp_stream_open(bmp_stream *s, int handle, const d8_image *img) {
    bmp_headers h;
    bmp_fill_headers(img, &h);
    s->handle = handle;
    s->fill = 0;
    s->width = img->hdr.width;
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
    std::memcpy(s->chunk + s->fill, img->palette, h.palette_bytes);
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

// PNG output (app/pngout.h): the rows gathered top row first with their
// filter bytes, packed to the bit depth once the largest index is known,
// compressed by libdeflate into one IDAT, and the chunks written.
#include "app/pngout.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/writeall.h"
#include "platform/heap.h"

namespace {

constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t CHUNK_FRAME = 12;       // length, type and CRC around a chunk's data
constexpr size_t IHDR_BYTES = 13;        // width, height, depth, colour type, compression, filter, interlace
constexpr uint8_t COLOUR_PALETTE = 3;    // colour type 3: indices into PLTE
constexpr unsigned PALETTE_MAX = 256;    // PLTE holds at most 2^8 entries
constexpr size_t HEAD_MAX = sizeof SIGNATURE + CHUNK_FRAME + IHDR_BYTES + CHUNK_FRAME + 3 * PALETTE_MAX + 8;

// One compressor serves the run, made again only when the level changes
// (a level of 10 or more holds megabytes of tables).
libdeflate_compressor *compressor = nullptr;
int compressor_level = -1;

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>((v >> 16) & 0xFF);
    p[2] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[3] = static_cast<uint8_t>(v & 0xFF);
}

// Room for bytes bytes: on the heap up to PNG_HEAP_MAX, else a shared
// mapping of an unnamed scratch file in dir, its blocks booked first so
// that a full disk is said here and never met as a fault of the mapping.
// *fd gets the file, or -1.  Null with errno set when there is no room.
uint8_t *hold(size_t bytes, const char *dir, int *fd) {
    *fd = -1;
    if (bytes <= PNG_HEAP_MAX) {
        uint8_t *p = static_cast<uint8_t *>(heap_alloc(bytes));
        if (p == nullptr) errno = ENOMEM;
        return p;
    }
    const char *folder = dir[0] != 0 ? dir : ".";
    int f = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (f < 0) {
        // No unnamed files there: a hidden name, gone at once, which a
        // later run would clear away should this one die between the two.
        char name[PATH_MAX];
        int n = std::snprintf(name, sizeof name, "%s.d8tobmp-%ld-XXXXXX", dir, static_cast<long>(getpid()));
        if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        f = mkostemp(name, O_CLOEXEC);
        if (f < 0) return nullptr;
        unlink(name);
    }
    int err = posix_fallocate(f, 0, static_cast<off_t>(bytes));
    if (err != 0) {
        close(f);
        errno = err;
        return nullptr;  // the disk cannot hold it
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (p == MAP_FAILED) {
        err = errno;
        close(f);
        errno = err;
        return nullptr;
    }
    *fd = f;
    return static_cast<uint8_t *>(p);
}

void let_go(uint8_t **p, size_t bytes, int *fd) {
    if (*p == nullptr) return;
    if (*fd >= 0) {
        munmap(*p, bytes);
        close(*fd);
        *fd = -1;
    } else {
        heap_free(*p);
    }
    *p = nullptr;
}

// The smallest bit depth whose values hold entries palette entries.
unsigned depth_for(unsigned entries) {
    if (entries <= 2) return 1;
    if (entries <= 4) return 2;
    if (entries <= 16) return 4;
    return 8;
}

// Packs every row of 1 + width bytes (filter byte, one index a byte) in
// place to 1 + ceil(width * depth / 8) bytes.  A packed row starts no
// later than its unpacked self and each packed byte is written after the
// indices it holds were read, so no index is overwritten before its use.
void pack_rows(uint8_t *raw, uint32_t width, uint32_t height, unsigned depth) {
    const size_t wide = size_t{width} + 1;
    const size_t packed = 1 + (size_t{width} * depth + 7) / 8;
    const unsigned per_byte = 8 / depth;
    for (size_t row = 0; row < height; row++) {
        const uint8_t *src = raw + row * wide + 1;
        uint8_t *dst = raw + row * packed;
        dst[0] = 0;  // filter type 0
        dst++;
        for (uint32_t x = 0; x < width; x += per_byte) {
            unsigned byte = 0;
            for (unsigned k = 0; k < per_byte; k++) {
                unsigned v = x + k < width ? src[x + k] : 0;  // the last byte's spare bits are 0
                byte |= v << (8 - depth * (k + 1));
            }
            *dst++ = static_cast<uint8_t>(byte);
        }
    }
}

// A chunk's CRC-32, over its type and data.
uint32_t chunk_crc(const char *type, const uint8_t *data, size_t bytes) {
    uint32_t crc = libdeflate_crc32(0, type, 4);
    return bytes > 0 ? libdeflate_crc32(crc, data, bytes) : crc;  // a null buffer would start it afresh
}

// Appends a whole chunk (frame and data) at *at.
void put_chunk(uint8_t *buf, size_t *at, const char *type, const uint8_t *data, size_t bytes) {
    put32(buf + *at, static_cast<uint32_t>(bytes));
    std::memcpy(buf + *at + 4, type, 4);
    if (bytes > 0) std::memcpy(buf + *at + 8, data, bytes);
    put32(buf + *at + 8 + bytes, chunk_crc(type, data, bytes));
    *at += CHUNK_FRAME + bytes;
}

void fail(png_stream *s, int err) {
    if (s->failed) return;
    s->failed = 1;
    s->err = err;
}

}  // namespace

int png_stream_open(png_stream *s, int handle, const d8_picture *pic, int level, const char *scratch_dir) {
    std::memset(s, 0, sizeof *s);
    s->handle = handle;
    s->level = level;
    s->scratch_dir = scratch_dir;
    s->width = pic->width;
    s->height = pic->height;
    s->colours = pic->colours > PALETTE_MAX ? PALETTE_MAX : pic->colours;
    std::memcpy(s->palette, pic->palette, sizeof s->palette);
    s->raw_bytes = static_cast<size_t>(s->height) * (size_t{s->width} + 1);  // below 2^30 + 2^15
    s->raw = hold(s->raw_bytes, scratch_dir, &s->raw_fd);
    if (s->raw == nullptr) return -1;  // no room for the picture
    return 0;
}

void png_stream_rows(png_stream *s, const uint8_t *pixels, size_t count) {
    const uint64_t total = static_cast<uint64_t>(s->width) * s->height;
    if (count > total - s->filled) count = static_cast<size_t>(total - s->filled);  // never past the picture
    while (count > 0) {
        // The rest of the current row: stored row r is the PNG's row
        // height - 1 - r.
        uint64_t row = s->filled / s->width;
        uint32_t column = static_cast<uint32_t>(s->filled % s->width);
        uint8_t *line = s->raw + (s->height - 1 - row) * (size_t{s->width} + 1);
        size_t n = s->width - column < count ? s->width - column : count;
        if (column == 0) line[0] = 0;  // filter type 0
        std::memcpy(line + 1 + column, pixels, n);
        for (size_t i = 0; i < n; i++) {
            if (pixels[i] > s->highest) s->highest = pixels[i];
        }
        s->filled += n;
        pixels += n;
        count -= n;
    }
}

int png_stream_finish(png_stream *s) {
    if (s->raw == nullptr) return -1;
    // The palette as long as the BMP's colour table, longer where an index
    // lies beyond it; the bit depth that holds both.
    unsigned entries = s->colours > s->highest + 1 ? s->colours : s->highest + 1;
    unsigned depth = depth_for(entries);
    if (depth < 8) pack_rows(s->raw, s->width, s->height, depth);
    size_t raw_len = static_cast<size_t>(s->height) * (1 + (size_t{s->width} * depth + 7) / 8);
    if (compressor == nullptr || compressor_level != s->level) {
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
        compressor = libdeflate_alloc_compressor(s->level);
        compressor_level = compressor != nullptr ? s->level : -1;
    }
    uint8_t *packed = nullptr;
    int packed_fd = -1;
    size_t bound = 0, idat = 0;
    if (compressor == nullptr) {
        fail(s, ENOMEM);
    } else {
        bound = libdeflate_zlib_compress_bound(compressor, raw_len);
        packed = hold(bound, s->scratch_dir, &packed_fd);
        if (packed == nullptr) fail(s, errno);
    }
    if (!s->failed) {
        idat = libdeflate_zlib_compress(compressor, s->raw, raw_len, packed, bound);
        if (idat == 0) fail(s, ENOMEM);  // not reached: the bound holds any input
    }
    let_go(&s->raw, s->raw_bytes, &s->raw_fd);
    if (!s->failed) {
        uint8_t head[HEAD_MAX];
        size_t at = 0;
        std::memcpy(head, SIGNATURE, sizeof SIGNATURE);
        at += sizeof SIGNATURE;
        uint8_t ihdr[IHDR_BYTES] = {0};
        put32(ihdr, s->width);
        put32(ihdr + 4, s->height);
        ihdr[8] = static_cast<uint8_t>(depth);
        ihdr[9] = COLOUR_PALETTE;  // compression, filter and interlace 0
        put_chunk(head, &at, "IHDR", ihdr, sizeof ihdr);
        uint8_t plte[3 * PALETTE_MAX];
        for (unsigned i = 0; i < entries; i++) {
            plte[3 * i] = s->palette[4 * i + 2];  // red, green, blue from B, G, R, 0
            plte[3 * i + 1] = s->palette[4 * i + 1];
            plte[3 * i + 2] = s->palette[4 * i];
        }
        put_chunk(head, &at, "PLTE", plte, 3 * entries);
        put32(head + at, static_cast<uint32_t>(idat));
        std::memcpy(head + at + 4, "IDAT", 4);
        at += 8;
        uint8_t tail[4 + CHUNK_FRAME];
        put32(tail, chunk_crc("IDAT", packed, idat));
        size_t tail_at = 4;
        put_chunk(tail, &tail_at, "IEND", nullptr, 0);
        // A small file goes out in one write, as a small BMP does.
        uint8_t whole[WRITE_ALL_CALL];
        int status;
        errno = 0;
        if (at + idat + sizeof tail <= sizeof whole) {
            std::memcpy(whole, head, at);
            std::memcpy(whole + at, packed, idat);
            std::memcpy(whole + at + idat, tail, sizeof tail);
            status = write_all(s->handle, whole, at + idat + sizeof tail);
        } else {
            status = write_all(s->handle, head, at);
            if (status == 0) status = write_all(s->handle, packed, idat);
            if (status == 0) status = write_all(s->handle, tail, sizeof tail);
        }
        s->bytes_out = at + idat + sizeof tail;
        if (status != 0) fail(s, write_all_reason(s->handle));
    }
    let_go(&packed, bound, &packed_fd);
    return s->failed ? -1 : 0;
}

void png_stream_release(png_stream *s) { let_go(&s->raw, s->raw_bytes, &s->raw_fd); }

int png_write(int handle, const d8_picture *pic, int level, const char *scratch_dir) {
    png_stream s;
    if (png_stream_open(&s, handle, pic, level, scratch_dir) != 0) return -1;  // no room for the picture
    // The picture's rows are top row first; the stream takes them as stored.
    for (uint32_t r = pic->height; r > 0; r--) {
        png_stream_rows(&s, pic->indices + static_cast<size_t>(r - 1) * pic->width, pic->width);
    }
    int status = png_stream_finish(&s);
    if (status != 0) errno = s.err;
    return status;
}

// Fuzz target of the public calls (<d8/d8.h>): the same file decoded whole
// from memory, streamed as whole rows, and streamed as bytes into memory
// the sink hands out, with the same start positions.  All three must give
// the same status, reason and words, the same positions afterwards and,
// on success, the same pixels; nothing may stay allocated.  Input: a byte
// of mask positions, a byte that chooses the container (0 to 4: an
// archive of that method packed by the project's own writer; anything
// else: the bytes as they are), then the file, as for stream_diff.
#include <d8/d8.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/heap.h"
#include "fuzz/api_input.h"

namespace {

constexpr size_t PLACE_MAX = 4096;    // the byte sink's room for one placed read

void differ(const char *what) {
    std::fprintf(stderr, "the public calls differ: %s\n", what);
    std::abort();
}

struct collected {
    unsigned width, height;
    std::vector<uint8_t> rows;       // as they came, bottom row first
    uint8_t room[PLACE_MAX];         // where a placed read goes
};

int on_begin(void *user, const d8_picture *pic) {
    collected *c = static_cast<collected *>(user);
    c->width = pic->width;
    c->height = pic->height;
    return 0;
}

int on_rows(void *user, const unsigned char *rows, unsigned first_row, unsigned count) {
    collected *c = static_cast<collected *>(user);
    if (static_cast<size_t>(first_row) * c->width != c->rows.size()) differ("rows out of order");
    c->rows.insert(c->rows.end(), rows, rows + static_cast<size_t>(count) * c->width);
    return 0;
}

int on_bytes(void *user, const unsigned char *data, size_t count) {
    collected *c = static_cast<collected *>(user);
    c->rows.insert(c->rows.end(), data, data + count);
    return 0;
}

unsigned char *on_place(void *user, size_t count) {
    collected *c = static_cast<collected *>(user);
    return count <= PLACE_MAX ? c->room : nullptr;
}

int on_placed(void *user, size_t count) {
    collected *c = static_cast<collected *>(user);
    c->rows.insert(c->rows.end(), c->room, c->room + count);
    return 0;
}

int file_of(const std::vector<uint8_t> &file) {
    int fd = memfd_create("api", 0);
    if (fd < 0) return -1;
    if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

int streamed(const std::vector<uint8_t> &file, const d8_row_sink *sink, collected *c, d8_masks *masks,
             d8_error *err) {
    int fd = file_of(file);
    if (fd < 0) std::exit(0);  // no file to stream from: nothing to compare
    int status = d8_decode_rows(fd, masks, sink, c, err);
    close(fd);
    return status;
}

void same(int sa, const d8_error &a, const d8_masks &ma, int sb, const d8_error &b, const d8_masks &mb) {
    if (sa != sb) differ("status");
    if (a.why != b.why) differ("reason");
    if (a.foreign != b.foreign) differ("foreign");
    char words[4096];
    std::snprintf(words, sizeof words, "%s", d8_strerror(&a));
    if (std::strcmp(words, d8_strerror(&b)) != 0) differ("words");
    if (ma.left != mb.left || ma.up != mb.up) differ("mask positions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    d8_masks start;
    std::vector<uint8_t> file;
    if (fuzz_api_input(data, size, &start, &file) != 0) return 0;

    d8_masks whole_masks = start, rows_masks = start, bytes_masks = start;
    d8_picture pic;
    d8_error whole_err, rows_err, bytes_err;
    int whole = d8_decode_memory(file.data(), file.size(), &whole_masks, &pic, &whole_err);
    collected *by_rows = new collected();
    collected *by_bytes = new collected();
    const d8_row_sink rows_sink = {on_begin, on_rows, nullptr, nullptr, nullptr};
    const d8_row_sink bytes_sink = {on_begin, nullptr, on_bytes, on_place, on_placed};
    int rows = streamed(file, &rows_sink, by_rows, &rows_masks, &rows_err);
    int bytes = streamed(file, &bytes_sink, by_bytes, &bytes_masks, &bytes_err);
    same(whole, whole_err, whole_masks, rows, rows_err, rows_masks);
    same(whole, whole_err, whole_masks, bytes, bytes_err, bytes_masks);
    if (whole == D8_STATUS_OK) {
        size_t total = static_cast<size_t>(pic.width) * pic.height;
        if (by_rows->rows.size() != total || by_bytes->rows != by_rows->rows) differ("rows");
        for (unsigned r = 0; r < pic.height; r++) {
            const uint8_t *top = pic.indices + static_cast<size_t>(pic.height - 1 - r) * pic.width;
            if (std::memcmp(top, by_rows->rows.data() + static_cast<size_t>(r) * pic.width, pic.width) != 0) {
                differ("pixels");
            }
        }
    } else if (pic.indices != nullptr) {
        differ("a picture after a failure");
    }
    d8_picture_free(&pic);
    delete by_rows;
    delete by_bytes;
    if (heap_live_blocks() != 0) differ("blocks left");
    return 0;
}

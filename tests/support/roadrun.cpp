// The two roads of a conversion, each from a file of the given bytes and
// into a BMP file read back as bytes.
#include "tests/support/roadrun.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "app/bmpout.h"
#include "d8/d8row.h"
#include "tests/support/d8fixture.h"
#include "platform/heap.h"

namespace {

// An anonymous file holding bytes, at position 0; -1 when it cannot be made.
int file_of(const std::vector<uint8_t> &bytes) {
    int fd = memfd_create("road", 0);
    if (fd < 0) return -1;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    // The writes left the position at the end, and the loaders read from where it stands.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Empty for a failed or short read as well as for an empty file. pread takes its own offset, so
// the lseek to the end does not matter to it.
std::vector<uint8_t> contents(int fd) {
    std::vector<uint8_t> out;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0) return out;
    out.resize(static_cast<size_t>(size));
    if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) out.clear();
    return out;
}

// Called right after the load and decode, so that the detail and mask positions are the ones they
// left. live_blocks is the growth since before.
void finish(road_result *r, long before) {
    d8_last_detail(&r->detail);
    d8_blend_positions(&r->left, &r->up);
    r->live_blocks = heap_live_blocks() - before;
}

// The stream road's output: a BMP written as its rows come.
struct {
    int fd;
    int open;
    bmp_stream bmp;
    road_result *r;
} sink;

// Returns 0 even when the BMP does not open: the decode is not stopped for it, and r->bmp stays
// empty.
int sink_begin(void *, const d8_image *img) {
    sink.r->began = 1;
    d8_picture pic = d8fix_picture_of(img);
    sink.open = bmp_stream_open(&sink.bmp, sink.fd, &pic) == 0;
    return 0;
}
uint8_t *sink_place(void *, uint32_t count) { return sink.open ? bmp_stream_place(&sink.bmp, count) : nullptr; }
// Needs the open BMP from which sink_place gave memory; count is the bytes filled there.
int sink_placed(void *, uint32_t count) {
    sink.r->rows_bytes += count;
    bmp_stream_placed(&sink.bmp, count);
    return 0;
}
int sink_rows(void *, const uint8_t *data, uint32_t count) {
    sink.r->rows_bytes += count;
    if (sink.open) bmp_stream_rows(&sink.bmp, data, count);
    return 0;
}
const d8_row_hooks SINK_HOOKS = {sink_begin, sink_place, sink_placed, sink_rows};

}  // namespace

road_result road_whole(const std::vector<uint8_t> &file, int left, int up) {
    road_result r{};
    long before = heap_live_blocks();
    // The mask positions are kept outside the record, so both roads must start from the same ones
    // to be comparable.
    d8_set_blend_positions(left, up);
    int fd = file_of(file);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        r.load = -1;
        return r;
    }
    d8_image img;
    std::memset(&img, 0, sizeof img);
    r.load = d8_read(&img, f, nullptr);
    if (r.load == D8_OK) r.decode = d8_decompress(&img);
    finish(&r, before);
    // Only a success is freed here; blocks that a failed load or decode leaves stay in the count
    // that finish took.
    if (r.load == D8_OK && r.decode == D8_OK) {
        int out = memfd_create("road-bmp", 0);
        std::vector<uint8_t> top;
        d8_picture pic = d8fix_picture_top_first(&img, &top);
        if (out >= 0 && bmp_write(out, &pic) == 0) r.bmp = contents(out);
        if (out >= 0) close(out);
        d8_free(&img);
        r.live_blocks = heap_live_blocks() - before;
    }
    return r;
}

road_result road_stream(const std::vector<uint8_t> &file, int left, int up, int nonblocking) {
    road_result r{};
    long before = heap_live_blocks();
    d8_set_blend_positions(left, up);
    int fd = file_of(file);
    sink.fd = memfd_create("road-bmp", 0);
    sink.open = 0;
    sink.r = &r;
    if (fd < 0 || sink.fd < 0) {
        if (fd >= 0) close(fd);
        if (sink.fd >= 0) close(sink.fd);
        r.load = -1;
        return r;
    }
    if (nonblocking) fcntl(fd, F_SETFL, O_NONBLOCK);
    d8_image img;
    std::memset(&img, 0, sizeof img);
    r.load = d8_read_stream(&img, fd, file.size(), &SINK_HOOKS, nullptr, &r.decode);
    close(fd);
    finish(&r, before);
    // A success must finish the BMP before its bytes are read back; after a failure it is released
    // and r.bmp stays empty.
    if (sink.open) {
        if (r.load == D8_OK && r.decode == D8_OK) {
            if (bmp_stream_finish(&sink.bmp) == 0) r.bmp = contents(sink.fd);
        } else {
            bmp_stream_release(&sink.bmp);
        }
    }
    close(sink.fd);
    sink.fd = -1;
    // r is a local of this call, so the sink must not keep pointing to it.
    sink.r = nullptr;
    // Counted again, since finish ran while the BMP stream could still be open.
    r.live_blocks = heap_live_blocks() - before;
    return r;
}

// Names the first difference, statuses before details and output, or gives null. The heap counts
// are tested against 0, not against each other, so equal leaks on both roads are reported too.
// began and rows_bytes are not compared.
const char *road_difference(const road_result &whole, const road_result &stream) {
    if (whole.load != stream.load) return "load status";
    if (whole.decode != stream.decode) return "decode status";
    const d8_detail &a = whole.detail, &b = stream.detail;
    if (a.why != b.why) return "detail: why";
    if (a.arj != b.arj || a.arj_status != b.arj_status || a.arj_method != b.arj_method) return "detail: archive";
    if (a.read_errno != b.read_errno) return "detail: read errno";
    if (a.stream_size != b.stream_size) return "detail: stream size";
    if (std::strcmp(a.arj_member, b.arj_member) != 0) return "detail: member name";
    if (whole.bmp != stream.bmp) return "BMP bytes";
    if (whole.left != stream.left || whole.up != stream.up) return "mask positions";
    if (whole.live_blocks != 0 || stream.live_blocks != 0) return "heap blocks left alive";
    return nullptr;
}

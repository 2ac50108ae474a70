/*
 * Puts a stdio stream on top of a byte vector by means of fopencookie. The cookie holds its own
 * copy of the bytes and of the plan, while the log stays the caller's. Reads and seeks share the
 * position kept in the cookie, and closing the stream frees it.
 */
#include "tests/support/faultstream.h"

#include <cerrno>
#include <cstring>

namespace {

struct cookie {
    std::vector<uint8_t> bytes;
    faultstream_plan plan;
    faultstream_log *log;
    uint64_t pos;
};

ssize_t cookie_read(void *c, char *buf, size_t size) {
    cookie *k = static_cast<cookie *>(c);
    if (k->log != nullptr) k->log->reads++;
    // A negative times is never counted down, so the failure repeats; a positive one drops to 0,
    // after which reads pass fail_at.
    if (k->pos == k->plan.fail_at && k->plan.times != 0) {
        if (k->plan.times > 0) k->plan.times--;
        if (k->log != nullptr) k->log->failures++;
        errno = k->plan.err;
        return -1;
    }
    uint64_t end = k->pos + size;
    // With fail_at 100, a read of 50 from 80 is cut to 20 bytes, so the next read starts exactly
    // at 100 and fails.
    if (k->pos < k->plan.fail_at && end > k->plan.fail_at && k->plan.times != 0) end = k->plan.fail_at;
    if (end > k->bytes.size()) end = k->bytes.size();
    if (end <= k->pos) return 0;
    size_t n = static_cast<size_t>(end - k->pos);
    std::memcpy(buf, k->bytes.data() + k->pos, n);
    k->pos = end;
    if (k->log != nullptr && end > k->log->furthest) k->log->furthest = end;
    return static_cast<ssize_t>(n);
}

int cookie_seek(void *c, off64_t *offset, int whence) {
    cookie *k = static_cast<cookie *>(c);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(k->pos)
                                                               : static_cast<int64_t>(k->bytes.size());
    int64_t to = base + *offset;
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    k->pos = static_cast<uint64_t>(to);
    *offset = to;
    return 0;
}

int cookie_close(void *c) {
    delete static_cast<cookie *>(c);
    return 0;
}

}  // namespace

FILE *faultstream_open(const std::vector<uint8_t> &bytes, const faultstream_plan &plan, faultstream_log *log) {
    cookie *k = new cookie{bytes, plan, log, 0};
    cookie_io_functions_t io = {cookie_read, nullptr, cookie_seek, cookie_close};
    FILE *f = fopencookie(k, "rb", io);
    if (f == nullptr) delete k;
    return f;
}

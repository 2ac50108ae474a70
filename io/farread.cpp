// far_read: one read() call of up to 65535 bytes into any buffer.  For the
// tests it can be made to fail at its n-th call (far_read_fail_nth).
#include "io/farread.h"

#include <unistd.h>

#include <cerrno>

namespace {

long fail_countdown = 0;  // >0: the read that brings it to 0 fails
int fail_errno = 0;       // the errno of that read

}  // namespace

int32_t far_read(int handle, void *buffer, uint16_t count) {
    if (fail_countdown > 0 && --fail_countdown == 0) {
        errno = fail_errno;
        return -1;  // the failure a test asked for
    }
    ssize_t got = read(handle, buffer, count);
    if (got < 0) return -1;  // failed call: not a count
    return static_cast<int32_t>(got);
}

void far_read_fail_nth(long n, int err) {
    fail_countdown = n > 0 ? n : 0;
    fail_errno = err;
}

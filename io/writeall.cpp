// Whole blocks out through far_write (io/writeall.h).
#include "io/writeall.h"

#include <cerrno>

#include "io/farwrite.h"

int write_all(int handle, const uint8_t *p, size_t n) {
    while (n > 0) {
        uint16_t part = n < WRITE_ALL_CALL ? static_cast<uint16_t>(n) : static_cast<uint16_t>(WRITE_ALL_CALL);
        errno = 0;
        int32_t got = far_write(handle, p, part);
        if (got < 0 && errno == EINTR) continue;  // interrupted before a byte moved
        if (got <= 0) return -1;  // failed, or no progress
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

int write_all_reason(int handle) {
    int err = errno;
    if (err != 0) return err;
    const uint8_t probe = 0;
    if (far_write(handle, &probe, 1) < 0) return errno;
    return 0;
}

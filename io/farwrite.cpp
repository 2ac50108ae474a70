// far_write: one write() call of up to 65535 bytes from any buffer; a
// short count is returned as it is, a failure as -1.
#include "io/farwrite.h"

#include <unistd.h>

int32_t far_write(int handle, const void *buffer, uint16_t count) {
    ssize_t put = write(handle, buffer, count);
    if (put < 0) return -1;  // failed call: not a count
    return static_cast<int32_t>(put);
}

#include "io/farread.h"

#include <unistd.h>

int32_t far_read(int handle, void *buffer, uint16_t count) {
    ssize_t got = read(handle, buffer, count);
    if (got < 0) return -1;  // failed call: not a count
    return static_cast<int32_t>(got);
}

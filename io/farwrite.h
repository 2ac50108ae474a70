// Direct write of one block to a file handle: one write() system call, no
// stream buffering.  The block may lie anywhere in memory.
#pragma once

#include <cstdint>

// Writes count bytes from buffer at the handle's position.  Returns the
// number of bytes written (fewer than count when the device is full), or
// -1 when the call fails; a failure is never reported as a count.
int32_t far_write(int handle, const void *buffer, uint16_t count);

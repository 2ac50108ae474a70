// Direct read of one block from a file handle: one read() system call, no
// stream buffering.  The block may lie anywhere in memory.
#pragma once

#include <cstdint>

// Reads up to count bytes at the handle's position into buffer.  Returns
// the number of bytes read (0 at the end of the file), or -1 when the call
// fails; a failure is never reported as a count.
int32_t far_read(int handle, void *buffer, uint16_t count);

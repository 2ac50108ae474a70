// Direct read of one block from a file handle: one read() system call, no
// stream buffering.  The block may lie anywhere in memory.
#pragma once

#include <cstdint>

// Reads up to count bytes at the handle's position into buffer.  Returns
// the number of bytes read (0 at the end of the file), or -1 when the call
// fails, with errno set by it; a failure is never reported as a count.  A
// call that a signal interrupted fails too (EINTR): its callers retry.
int32_t far_read(int handle, void *buffer, uint16_t count);

// Test control: the nth far_read from now (1 = the next) fails once with
// errno err, without reading, as a failed read() call would; 0 turns the
// switch off.  So every road's answer to a read error (EIO) or an
// interrupted read (EINTR) can be reached.
void far_read_fail_nth(long n, int err);

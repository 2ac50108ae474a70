// One block out to a handle, whole, through far_write's calls of at most
// 32768 bytes: a call cut short by a signal is made again, one that
// moved fewer bytes goes on with the rest (a pipe, a signal after some
// bytes), and a failure (the disk full, the file-size limit) ends it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t WRITE_ALL_CALL = 32768;  // the most one call moves

// 0 when all n bytes were written, else -1 with errno set (0 for a call
// that moved nothing without an error).
int write_all(int handle, const uint8_t *p, size_t n);

// The reason of the write_all on handle that just failed: its errno, or,
// for a call that moved nothing without one, the errno of one more byte
// offered (to a file that is removed anyway): the system's answer, as
// ENOSPC or EFBIG.  0 when even that says nothing.
int write_all_reason(int handle);

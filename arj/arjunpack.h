// ARJ extractor entry point and the output hooks its user provides.
//
// arj_unpack_first finds the main header of an ARJ archive, reads the
// first member's header, checks the member, and delivers the member's
// bytes (stored, or decoded with method 1 to 4) in order through
// arjhook_write.  Nothing is written to disk; only the first member is
// read.  The result is an ARJ status (arj/arjstatus.h), 0 for success.
#pragma once

#include <cstdint>
#include <cstdio>

#include "arj/arjstatus.h"

// Extracts the first member of the archive read from stream, whose position
// is where the header search begins.  The stream stays open.
int arj_unpack_first(FILE *stream);

// Checks, delivers and verifies the member whose header was read last,
// with its data at the position of arcfile (arj/arjhdr.h).
int arj_extract(void);

// Output hooks, implemented by the extractor's user.
//   arjhook_open: once per extraction, after the member checks passed and
//     before any data, with the member's name and "wb" (binary) or "w"
//     (text).  Returns a handle; 0 fails the extraction with ARJ_ERR_OPEN.
//   arjhook_write: each block of member data, in order, with size 1 and
//     count the number of bytes (at least 1).  Returns count, or less when
//     the output has failed: the extraction then stops with ARJ_ERR_WRITE
//     (ARJ_ERR_FOREIGN_BINARY for a foreign binary member).
//   arjhook_close: once, after all data was written, before the CRC verdict;
//     not called when the copy or a decoder fails.  Result ignored.
//   arjhook_input4k: after each stored chunk, and each time the bit input
//     has taken another 2048 bytes of compressed data.
int arjhook_open(const char *name, const char *mode);
uint16_t arjhook_write(const void *data, uint16_t size, uint16_t count, int handle);
int arjhook_close(int handle);
void arjhook_input4k(void);

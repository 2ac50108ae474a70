// The output side of an extraction: the sink every block of a member's
// bytes passes on its way to the output hook, and the copy of a stored
// member (method 0) into it.
//
// The sink takes blocks of at most 65535 bytes, feeds them through the
// CRC-32 register (arj/crc32.h) and hands them to the write hook
// (arj/arjhook.h) on the handle that the open hook gave.  A stored
// member's compsize bytes are copied from arcfile in chunks of
// ARJ_COPY_CHUNK bytes, the first one cut so that every later read starts
// at a multiple of ARJ_COPY_CHUNK in the file, each chunk followed by a
// progress call (the input4k hook).  The CRC is taken on each block as it
// is delivered, so the member is never held whole.
#pragma once

#include <cstdint>

constexpr uint16_t ARJ_COPY_CHUNK = 2048;  // stored copy: bytes per read, reads aligned to it

// The output handle from the open hook.
extern int outfile;

// Output sink of every block of member data: CRC, then the write hook.
// ARJ_OK, or ARJ_ERR_WRITE when the hook took fewer bytes than given (the
// output has failed, and the extraction stops).
int arj_sink_write(const uint8_t *buffer, uint16_t count);

// Method 0: copies compsize bytes from arcfile to the sink in chunks.
// ARJ_OK, ARJ_ERR_MEMORY (no copy buffer), ARJ_ERR_READ (the data ends
// early) or the sink's ARJ_ERR_WRITE.
int arj_copy_stored(void);

// Of the bytes a stored member claims (compsize), how many the archive
// file still holds from arcfile's position on: what the member can surely
// deliver.  0 when the file's size is not known (not a regular file).
uint32_t arj_stored_in_file(void);

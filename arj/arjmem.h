// What an extraction's failed allocation was for.
//
// ARJ_ERR_MEMORY alone does not say which of the extractor's allocations
// failed, and the user words its message by what was asked for.  The part
// of the extractor whose allocation fails notes it here; the entry point
// clears the note when an extraction begins and reads it back for its user
// (arj_unpack_memory, arj/arjunpack.h).
#pragma once

#include <cstdint>

// ARJ_MEMORY_READER: the work arrays and CRC-32 table, or a stored
// member's copy buffer; ARJ_MEMORY_WINDOW: the window of a packed member's
// decoder.
constexpr int ARJ_MEMORY_READER = 1;
constexpr int ARJ_MEMORY_WINDOW = 2;

// Records that the allocation of bytes for what (ARJ_MEMORY_*) failed;
// what 0 and bytes 0 clear the note.
void arj_note_memory(int what, uint32_t bytes);

// The note: what, with the bytes in *bytes; 0, and *bytes 0, when none.
int arj_noted_memory(uint32_t *bytes);

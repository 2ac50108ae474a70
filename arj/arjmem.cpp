// The note of a failed allocation.  See arjmem.h.
#include "arj/arjmem.h"

namespace {

int memory_for = 0;         // ARJ_MEMORY_* of the allocation that failed, 0 while none has
uint32_t memory_bytes = 0;  // the bytes it asked for

}  // namespace

void arj_note_memory(int what, uint32_t bytes) {
    memory_for = what;
    memory_bytes = bytes;
}

int arj_noted_memory(uint32_t *bytes) {
    *bytes = memory_bytes;
    return memory_for;
}

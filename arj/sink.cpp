// The sink of a member's bytes and the stored copy.  See sink.h.
#include "arj/sink.h"

#include <sys/stat.h>

#include <cstdio>

#include "arj/arjhdr.h"
#include "arj/arjhook.h"
#include "arj/arjmem.h"
#include "arj/crc32.h"
#include "platform/heap.h"

int outfile = 0;

int arj_copy_stored(void) {
    uint8_t *buffer = static_cast<uint8_t *>(heap_alloc(ARJ_COPY_CHUNK));
    if (buffer == nullptr) {
        arj_note_memory(ARJ_MEMORY_READER, ARJ_COPY_CHUNK);
        return ARJ_ERR_MEMORY;  // no copy buffer
    }
    long pos = ftell(arcfile);
    if (pos < 0) pos = 0;
    // The first chunk ends at a multiple of ARJ_COPY_CHUNK in the file, so
    // every later read is aligned.
    uint16_t chunk = static_cast<uint16_t>(ARJ_COPY_CHUNK - pos % ARJ_COPY_CHUNK);
    if (compsize < chunk) chunk = static_cast<uint16_t>(compsize > 0 ? compsize : 0);
    while (compsize > 0) {
        if (arj_read_block(buffer, 1, chunk, arcfile) < chunk) {
            heap_free(buffer);
            buffer = nullptr;
            return ARJ_ERR_READ;  // the member's data ends early
        }
        compsize -= chunk;
        int status = arj_sink_write(buffer, chunk);
        if (status != ARJ_OK) {
            heap_free(buffer);
            buffer = nullptr;
            return status;  // the output has failed: the rest would be lost
        }
        chunk = compsize < ARJ_COPY_CHUNK ? static_cast<uint16_t>(compsize) : ARJ_COPY_CHUNK;
        arj_call_input4k();
    }
    heap_free(buffer);
    buffer = nullptr;
    return ARJ_OK;  // all compsize bytes delivered
}

uint32_t arj_stored_in_file(void) {
    struct stat st;
    long pos = ftell(arcfile);
    if (pos < 0 || fstat(fileno(arcfile), &st) != 0 || !S_ISREG(st.st_mode)) return 0;  // size not known
    uint64_t left = st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
    uint32_t claim = static_cast<uint32_t>(compsize);
    return left < claim ? static_cast<uint32_t>(left) : claim;
}

int arj_sink_write(const uint8_t *buffer, uint16_t count) {
    crc32_update(buffer, count);
    if (arj_call_write(buffer, 1, count, outfile) < count) return ARJ_ERR_WRITE;  // the output has failed
    return ARJ_OK;  // taken whole
}

// The words of a failed decode (d8/d8words.h).
#include "d8/d8words.h"

#include <cstdio>
#include <cstring>

#include "arj/arjstatus.h"
#include "d8/decomp8.h"
#include "platform/showname.h"

namespace {

// The words of a failure that the loader's check of the header or the
// pieces found, after "damaged (".
const char *damage_words(const d8_error *err, char *buf, size_t size) {
    // Some cases return a fixed text and leave buf unwritten, others format into buf, so the
    // caller must use the result while its buf still lives. A reason without a case here, such as
    // D8_WHY_MAGIC, gives null.
    switch (err->why) {
    case D8_WHY_SHORT_HEADER: return "the file ends inside the header";
    case D8_WHY_TYPE:
        std::snprintf(buf, size, "type %u: neither plain (type 16) nor block-coded (type 32)", err->type);
        return buf;
    case D8_WHY_PALETTE_SIZE:
        std::snprintf(buf, size, "a palette of %u bytes, more than %zu", err->palette_size, D8_PALETTE_MAX);
        return buf;
    case D8_WHY_SHORT_PALETTE: return "the palette ends early";
    case D8_WHY_SHORT_CODES: return "the code stream ends early";
    case D8_WHY_SHORT_PIXELS: return "the pixel stream ends early";
    case D8_WHY_TRAILING: return "bytes after the pixel stream";
    // The decoder reads both 16-bit fields as signed: a stored 40000 would be -25536.
    case D8_WHY_DIMENSIONS: return "width or height above 32767";
    // Plain pixels take one byte each, so 320x200 needs 64000 bytes.
    case D8_WHY_RAW_SIZE:
        std::snprintf(buf, size, "a pixel stream of %u bytes for %ux%u pixels", err->pixel_size, err->width,
                      err->height);
        return buf;
    case D8_WHY_BLOCKS: return "the code or pixel stream is too short for the blocks";
    default: return nullptr;
    }
}

}  // namespace

// The order of the tests decides which words win when several fields of err are set: the heap,
// then memory, the specific reason, a read status, a foreign file, and damage last.
const char *d8_words(const d8_error *err, char *buf, size_t size) {
    if (err->status == D8_STATUS_OK) return "success";
    // An allocation that failed, named with the bytes it asked for ("for
    // the block decoder's 123456 bytes") where it is known.
    int out_of_memory = err->status == D8_STATUS_MEMORY ||
                        (err->why == D8_WHY_ARCHIVE && err->archive_status == ARJ_ERR_MEMORY);
    if (err->why == D8_WHY_HEAP) return "the heap is damaged";
    // D8_WHY_NO_PIXELS skips the memory words even under a memory status, and gets its own text
    // from the switch below.
    if (out_of_memory && err->why != D8_WHY_NO_PIXELS) {
        const char *owner = d8_memory_words(err->memory_for);
        // Null means that the allocation is not known, so its byte count is left out too.
        if (owner == nullptr) return "out of memory";
        std::snprintf(buf, size, "out of memory (for %s %llu bytes)", owner, err->bytes);
        return buf;
    }
    switch (err->why) {
    case D8_WHY_READ:
        std::snprintf(buf, size, "read error (%s)", std::strerror(err->sys_errno));
        return buf;
    case D8_WHY_CLAIM:
        std::snprintf(buf, size, "it claims %llu bytes, more than can be held (%s)", err->bytes,
                      std::strerror(err->sys_errno));
        return buf;
    case D8_WHY_HOLD:
        std::snprintf(buf, size, "cannot be held for reading (%s)", std::strerror(err->sys_errno));
        return buf;
    case D8_WHY_STOPPED: return "stopped by the row sink";
    case D8_WHY_ARGUMENT: return "invalid argument";
    case D8_WHY_NO_PIXELS: return "the picture has no pixels";
    case D8_WHY_ARCHIVE: {
        int damaged = 1;
        const char *arj_words = arj_status_words(err->archive_status, &damaged);
        if (arj_words != nullptr) {
            std::snprintf(buf, size, "archive %s (%s)", damaged ? "damaged" : "not supported", arj_words);
            return buf;
        }
        // A status that has no words is given by its number.
        std::snprintf(buf, size, "archive damaged (extractor status %d)", err->archive_status);
        return buf;
    }
    default: break;
    }
    if (err->status == D8_STATUS_READ) return "read error";
    if (err->foreign && err->archive && err->member[0] != 0) {
        std::snprintf(buf, size, "the archive's first member ");
        show_name(buf, size, err->member);
        // The length is taken again after show_name, so the tail follows the name and gets only
        // the room that is left.
        size_t used = std::strlen(buf);
        std::snprintf(buf + used, size - used, " is not a D8 image");
        return buf;
    }
    if (err->foreign) return err->why == D8_WHY_EMPTY ? "not a D8 image (the file is empty)" : "not a D8 image";
    // The detail needs a buffer of its own, because snprintf must not read from the buf it writes.
    // The longest text, three ten-digit numbers included, stays under 80 characters.
    char words[160];
    const char *damage = damage_words(err, words, sizeof words);
    if (damage == nullptr) return "damaged";
    std::snprintf(buf, size, "damaged (%s)", damage);
    return buf;
}

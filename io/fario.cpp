// Block transfer on a stream's handle: one read() or write() call for the
// whole block (size * n bytes, the product in 16 bits), then the stream set
// to the handle's new position, so stdio and the handle agree again.
#include "io/fario.h"

#include <unistd.h>

#include "io/farread.h"
#include "io/farwrite.h"

namespace {

// Brings the stream in step with its handle and counts whole items.
uint16_t finish(FILE *stream, int32_t moved, uint16_t size) {
    off_t pos = lseek(fileno(stream), 0, SEEK_CUR);
    if (pos >= 0) std::fseek(stream, static_cast<long>(pos), SEEK_SET);
    if (moved <= 0 || size == 0) return 0;
    return static_cast<uint16_t>(static_cast<uint32_t>(moved) / size);
}

}  // namespace

uint16_t far_fread(void *buffer, uint16_t size, uint16_t n, FILE *stream) {
    uint16_t bytes = static_cast<uint16_t>((static_cast<uint32_t>(size) * n) & 0xFFFFu);
    return finish(stream, far_read(fileno(stream), buffer, bytes), size);
}

uint16_t far_fwrite(const void *buffer, uint16_t size, uint16_t n, FILE *stream) {
    uint16_t bytes = static_cast<uint16_t>((static_cast<uint32_t>(size) * n) & 0xFFFFu);
    return finish(stream, far_write(fileno(stream), buffer, bytes), size);
}

// Fuzz target: decode_fast alone on raw member data.  The first 3 bytes give
// origsize (below 128 KiB, so a run stays short); the rest is the member's
// compressed data.
#include "arj/decodefast.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    int32_t origsize = data[0] | data[1] << 8 | (data[2] & 0x01) << 16;
    fuzz_run_decoder(decode_fast, data + 3, size - 3, origsize);
    return 0;
}

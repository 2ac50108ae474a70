// Differential fuzz target: the loops of decode and decode_fast against the
// step functions on the same member (tests/arj/steprun.h), which must agree
// on the output, the sink and progress calls in order, the status, the
// compressed bytes taken and the bit input's state left behind.  Byte 0
// chooses the decoder (bit 0: method 4), the progress countdown at the
// start (bits 1-2: 0, 1, 2048, or the next two bytes) and the sink writes
// that succeed before the output fails (bits 3-4: all, 0, 1, 2); then 3
// bytes of origsize (below 128 KiB) and the member's compressed data.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arj/bitin.h"
#include "tests/arj/steprun.h"

namespace {

void differ(const char *what) {
    std::fprintf(stderr, "decoder loop and step functions differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    bool fast = (data[0] & 1) != 0;
    size_t at = 1;
    uint16_t countdown = INPUT_HOOK_PERIOD;
    switch ((data[0] >> 1) & 3) {
    case 0: countdown = 0; break;
    case 1: countdown = 1; break;
    case 2: countdown = INPUT_HOOK_PERIOD; break;
    default:
        if (size < 6) return 0;
        countdown = static_cast<uint16_t>(data[1] | data[2] << 8);
        at = 3;
        break;
    }
    static const long writes[] = {-1, 0, 1, 2};
    long writes_taken = writes[(data[0] >> 3) & 3];
    int32_t orig = data[at] | data[at + 1] << 8 | (data[at + 2] & 0x01) << 16;
    std::vector<uint8_t> packed(data + at + 3, data + size);

    std::string differs = compare_with_steps(packed, orig, fast, countdown, writes_taken);
    if (!differs.empty()) differ(differs.c_str());
    return 0;
}

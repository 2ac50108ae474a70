// Fuzz target: bytes as an ARJ archive -> the extractor and the loader,
// then the decoder.
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_run_archive(data, size);
    return 0;
}

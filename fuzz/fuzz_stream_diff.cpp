// Differential fuzz target: the streamed conversion (d8_read_stream, its
// rows written by bmp_stream as they come) against the same road into
// the picture sink (d8_read, d8_decompress, bmp_write) on the same file
// (tests/support/roadrun.h, as decomp8_stream_test uses them): the same
// statuses, detail, BMP bytes, mask positions afterwards, no block left.
// Input: a byte of mask positions, a byte that chooses the container (0
// to 4: an archive of that method packed by the project's own writer;
// anything else: the bytes as they are, which may be an archive too),
// then the file.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "d8/d8row.h"
#include "tests/support/roadrun.h"
#include "tools/arjwrite.h"

namespace {

constexpr size_t FILE_MAX = 1 << 20;  // larger inputs teach nothing more

void differ(const char *what) {
    std::fprintf(stderr, "the stream and the picture sink differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > FILE_MAX) return 0;
    int left = data[0] % D8_BLEND_LEFT_COUNT;
    int up = (data[0] / D8_BLEND_LEFT_COUNT) % D8_BLEND_UP_COUNT;
    int container = data[1];
    std::vector<uint8_t> file(data + 2, data + size);
    if (container <= 4) file = arjw_archive(file, container);
    road_result whole = road_whole(file, left, up);
    road_result stream = road_stream(file, left, up);
    const char *diff = road_difference(whole, stream);
    if (diff != nullptr) differ(diff);
    return 0;
}

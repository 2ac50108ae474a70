// The input of the fuzz targets of the public calls (fuzz/api_input.h).
#include "fuzz/api_input.h"

#include "tools/arjwrite.h"

int fuzz_api_input(const uint8_t *data, size_t size, d8_masks *start, std::vector<uint8_t> *file) {
    if (size < 2 || size > FUZZ_API_FILE_MAX) return -1;
    *start = d8_masks{data[0] % 11u, (data[0] / 11u) % 7u};
    int container = data[1];
    file->assign(data + 2, data + size);
    if (container <= 4) *file = arjw_archive(*file, container);
    return 0;
}

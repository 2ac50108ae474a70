// The input of the fuzz targets of the public calls (api, count): a byte
// of mask positions, a byte that chooses the container (0 to 4: an archive
// of that method packed by the project's own writer; anything else: the
// bytes as they are), then the file.
#pragma once

#include <d8/d8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t FUZZ_API_FILE_MAX = 1 << 20;  // larger inputs teach nothing more

// The start positions and the file of data: 0, or -1 when data is too
// short or too long to be one.
int fuzz_api_input(const uint8_t *data, size_t size, d8_masks *start, std::vector<uint8_t> *file);

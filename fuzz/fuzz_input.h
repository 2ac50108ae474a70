// Shared pieces of the fuzz targets: the input handed to the loader as a
// real file (the loader reads from the stream's handle), and the state
// that the extractor's decoders expect around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A stream reading data from an anonymous in-memory file, at position 0
// with an empty buffer.  Null when the file cannot be made.
FILE *fuzz_stream(const uint8_t *data, size_t size);

// Runs decoder (decode or decode_fast) on raw member data as the extractor
// would: work arrays and CRC table made, arcfile on the data, compsize the
// data's size, origsize as given, the output pushed into a D8 load that is
// released afterwards.  Returns the decoder's status.
int fuzz_run_decoder(int16_t (*decoder)(void), const uint8_t *data, size_t size, int32_t origsize);

// Loads data as an archive through the ARJ road and, when that succeeds,
// decodes and releases the image: what both archive targets run.
void fuzz_run_archive(const uint8_t *data, size_t size);

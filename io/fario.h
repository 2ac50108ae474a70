// Block transfer between a stream's handle and memory in one system call,
// after which the stream is repositioned to the handle's position so its
// next operation starts right after the block.  What the stream holds in
// its own buffer takes no part: use these on a stream whose buffer is
// empty (just opened or repositioned).
#pragma once

#include <cstdint>
#include <cstdio>

// Read or write size * n bytes (the product taken in 16 bits); the result
// is the number of whole items moved, 0 when the call fails.  size must be
// at least 1.
uint16_t far_fread(void *buffer, uint16_t size, uint16_t n, FILE *stream);
uint16_t far_fwrite(const void *buffer, uint16_t size, uint16_t n, FILE *stream);

// The words of a failed decode, as a person reads them after "not
// converted: " ("damaged (the pixel stream ends early)", "not a D8 image",
// "archive damaged (CRC mismatch)", "out of memory (for the image's 1024
// bytes)"): what d8_strerror (<d8/d8.h>) gives and d8tobmp prints.
#pragma once

#include <d8/d8.h>

#include <cstddef>

// The words of err into buf (size bytes), or a fixed text; the result is
// one of the two.
const char *d8_words(const d8_error *err, char *buf, size_t size);

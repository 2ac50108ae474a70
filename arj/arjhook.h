// The output hooks of an extraction: the record of functions through which
// the extractor's user receives the member, and the calls the extractor
// makes through it.
//
// The user hands a record of hooks and a pointer of its own (user) to
// arj_unpack_first (arj/arjunpack.h), which installs them here for the
// duration of the extraction and removes them before it returns; every
// hook gets user back as its first argument.  The parts of the extractor
// that deliver bytes or report progress (the sink, the bit input) call the
// hooks through arj_call_*, so they need no knowledge of the entry point.
// A test or tool that drives those parts directly installs a record with
// arj_use_hooks itself.
#pragma once

#include <cstdint>

constexpr uint16_t ARJ_NAME_MAX = 512;  // a member's name, terminating zero included

// Output hooks, implemented by the extractor's user.  open, write and close
// must be set; input4k may be null (no progress reports).
//   open: once per extraction, after the member checks passed and before
//     any data, with the member's name and "wb" (binary) or "w" (text);
//     arj_opened_member (arj/arjunpack.h) describes the member.  Returns a
//     handle; 0 fails the extraction with ARJ_ERR_OPEN.
//   write: each block of member data, in order, with size 1 and count the
//     number of bytes (at least 1), on the handle open gave.  Returns
//     count, or less when the output has failed: the extraction then stops
//     with ARJ_ERR_WRITE (ARJ_ERR_FOREIGN_BINARY for a foreign binary
//     member).
//   close: once, after all data was written, before the CRC verdict; not
//     called when the copy or a decoder fails.  Result ignored.
//   input4k: after each stored chunk, and each time the bit input has
//     taken another 2048 bytes of compressed data.
struct arj_hooks {
    int (*open)(void *user, const char *name, const char *mode);
    uint16_t (*write)(void *user, const void *data, uint16_t size, uint16_t count, int handle);
    int (*close)(void *user, int handle);
    void (*input4k)(void *user);
};

// Installs hooks and user as the ones the calls below go to; null hooks
// removes them.  While none are installed, open fails (returns 0), write
// takes nothing (returns 0), close returns 0 and input4k does nothing.
void arj_use_hooks(const arj_hooks *hooks, void *user);

// The installed hooks, called with the installed user.
int arj_call_open(const char *name, const char *mode);
uint16_t arj_call_write(const void *data, uint16_t size, uint16_t count, int handle);
int arj_call_close(int handle);
void arj_call_input4k(void);

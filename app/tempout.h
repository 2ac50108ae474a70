// The temporary file a BMP is written to, and the signals that must not
// leave it behind.
//
// A BMP is written to a hidden file ".d8tobmp-XXXXXX" in the directory its
// name lies in and renamed over its real name only when every write
// succeeded.  While such a file exists, SIGINT, SIGTERM, SIGHUP and
// SIGPIPE remove it and then end the process by the same signal, its
// default action restored, so that the shell sees the usual status; any
// existing BMP of the real name is never touched on that road.  The
// handler does nothing but unlink the name, which was complete before the
// first byte was written, restore the default action and raise the signal
// again: all of it async-signal-safe.  The signals are blocked while the
// file is created and while it is renamed or removed, so the handler never
// sees a half-made name and never removes a name that is already gone.
#pragma once

#include <cstdint>

// At start-up: ignores SIGXFSZ, so that a write past the file-size limit
// fails with EFBIG and takes the failed-write road instead of killing the
// run, and installs the handler for the four signals above, except for a
// signal that the process inherited as ignored (as under nohup).  Also
// makes exit() remove a temporary file still open, as when heap_check ends
// the process in the middle of a write.
void tempout_install_signals(void);

// Creates the temporary file in dir ("" for the current directory, else a
// path ending in '/') with the given mode (mode bits only) and returns its
// descriptor, or -1 with errno set; the signals then remove it.
int tempout_create(const char *dir, unsigned mode);

// Asks the file system to allocate size bytes for the file just created on
// fd, from its start, before the writes: a file system that allocates
// blocks late (ext4) otherwise books every 4 KiB block of a growing file
// on its own, which costs a 4 MiB BMP written in 32 KiB chunks about a
// sixth of its write time.  The file's size is left as it is, so it still
// grows with the writes alone: a short write and the file-size limit
// behave as without the request, and a file that is removed takes its
// blocks with it.  Only a hint, made from TEMPOUT_RESERVE_MIN bytes on;
// a refusal (no room, a file system without it) changes nothing, and
// errno is kept.
constexpr uint64_t TEMPOUT_RESERVE_MIN = 256 * 1024;
void tempout_reserve(int fd, uint64_t size);

// Ends the temporary file made by tempout_create, already closed: renames
// it to name when keep is nonzero, else removes it.  Returns 0, or -1 with
// errno set when the rename failed (the temporary file is then removed).
int tempout_finish(const char *name, int keep);

// The temporary file a BMP is written to, and the signals that must not
// leave it behind.
//
// A BMP is written to a file that has no name yet, made with O_TMPFILE in
// the directory its name lies in, and named only when it is complete: a
// new name is linked to it at once, an existing file is replaced by
// linking a hidden name ".d8tobmp-XXXXXX" and renaming that over it.  A
// process killed at any instant (SIGKILL, the OOM killer, a power cut)
// therefore leaves no partial file under any name; at most the hidden name
// for the instant between its link and its rename.  Where the file system
// refuses O_TMPFILE the file is made under the hidden name from the start.
//
// While a hidden name exists, every signal whose default action ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1,
// SIGXCPU, the real-time signals, ...) removes it and then ends the process
// by the same signal, its default action restored, so that the shell sees
// the usual status and a core is dumped where the default dumps one; any
// existing BMP of the real name is never touched on that road.  The
// handler does nothing but unlink the name, which was complete before it
// was linked or created, restore the default action and raise the signal
// again: all of it async-signal-safe.  The signals are blocked while the
// name is made, renamed or removed, so the handler never sees a half-made
// name and never removes a name that is already gone.
//
// An existing file is replaced durably: the new data is synced before the
// rename, so a power loss cannot leave an empty or partial file where the
// old one was, and the folders that got new names are synced once each
// (tempout_sync_folders).
#pragma once

#include <sys/types.h>

#include <cstdint>

// At start-up: ignores SIGXFSZ, so that a write past the file-size limit
// fails with EFBIG and takes the failed-write road instead of killing the
// run, and installs the handler for the signals above, except for a
// signal that the process inherited as ignored (as under nohup).  Also
// makes exit() remove a temporary name still there, as when heap_check
// ends the process in the middle of a write.
void tempout_install_signals(void);

// The process's umask (asked once: nothing in a run changes it).
mode_t tempout_umask(void);

// Creates the temporary file in dir ("" for the current directory, else a
// path ending in '/') with the given mode (mode bits only) and returns its
// descriptor, or -1 with errno set.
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

// Ends the temporary file made by tempout_create on fd and closes fd.
// keep nonzero: the file becomes name (replace nonzero: a file of that name
// exists and is replaced, durably); returns 0, or -1 with errno set when
// that failed, the temporary file then gone.  keep 0: the file is removed;
// returns 0.
int tempout_finish(int fd, const char *name, int keep, int replace);

// Syncs the folder that got the last new names, once; done before a name
// goes into another folder too.  0, or -1 with errno set.
int tempout_sync_folders(void);

// For tests: 1 makes the files named from the start, as where the file
// system refuses O_TMPFILE.
void tempout_prefer_named(int on);

// The temporary file a BMP is written to, and the signals that must not
// leave it behind.
//
// A BMP is written to a file that has no name yet, made with O_TMPFILE in
// a folder of the file system its name lies on, and named only when it is
// complete: a new name is linked to it at once, an existing file is
// replaced by linking a hidden name ".d8tobmp-PID-XXXXXX" and renaming
// that over it.  A process killed at any instant (SIGKILL, the OOM killer,
// a power cut) therefore leaves no partial file under any name; at most
// the hidden name for the instant between its link and its rename, which
// the next run that writes into that folder removes (its PID names a
// process that no longer runs).  Where the file system refuses O_TMPFILE
// the file is made under the hidden name from the start.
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
// The caller decides when data reaches the disk (tempout_sync_data, or
// TEMPOUT_DURABLE): a name is given only to data on the disk, so that a
// power loss leaves neither an empty nor a partial file under it, and the
// folders that got new names are synced after (tempout_sync_folders).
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
// path ending in '/'), a folder that exists on the file system of the name
// it will get (the name's own folder, or the nearest one above it that
// exists, so that no folder is made for a file that never lands), with
// the given mode (mode bits only), and returns its descriptor, or -1 with
// errno set.  The first file made in a folder also removes the hidden
// names that dead runs left there (see tempout_clean_folder).
int tempout_create(const char *dir, unsigned mode);

// 1 when the file last made by tempout_create has no name (O_TMPFILE):
// such a file may wait for its name, as nothing of it stays on any end of
// the process; 0 when it has a hidden name, which only the handler of the
// signals removes, one at a time.
int tempout_unnamed(void);

// Asks the file system to allocate size bytes for the file just created on
// fd, from its start, before the writes: a file system that allocates
// blocks late (ext4) otherwise books every 4 KiB block of a growing file
// on its own, which costs a 4 MiB BMP written in 32 KiB chunks about a
// sixth of its write time.  The file's size is left as it is, so it still
// grows with the writes alone: a short write and the file-size limit
// behave as without the request, and a file that is removed takes its
// blocks with it.  Only a hint, made from TEMPOUT_RESERVE_MIN bytes on;
// a refusal (no room, a file system without it) changes nothing, and
// errno is kept.  Not made on tmpfs, where the reservation is the memory
// itself, cleared page by page before the writes fill it again: there it
// costs more than it saves.
constexpr uint64_t TEMPOUT_RESERVE_MIN = 256 * 1024;
void tempout_reserve(int fd, uint64_t size);

// Waits until the data of the file on fd is on the disk.  0, or -1 with
// errno set.
int tempout_sync_data(int fd);

// Waits until everything written to the file system of the file on fd is
// on the disk: for many files at once, one pass of writeback and one
// commit of the file system's journal.  0, or -1 with errno set (a write
// of any file there failed).
int tempout_sync_file_system(int fd);

// How tempout_name gives the name.
constexpr int TEMPOUT_REPLACE = 1;     // a file of that name existed when the output began
constexpr int TEMPOUT_NO_CLOBBER = 2;  // -n: a file that has appeared at the name since is kept

// The result of tempout_name when, under TEMPOUT_NO_CLOBBER, a file had
// appeared at the name: that file is kept, the new one removed.
constexpr int TEMPOUT_KEPT = 1;

// Names the complete temporary file on fd and closes fd.  A new name is
// linked to it at once; a file at the name (there before, or appeared
// since without TEMPOUT_NO_CLOBBER) is replaced through a hidden name and
// a rename.  Its data is not synced here: a caller that wants it durable
// syncs it first (tempout_sync_data).  When the name's
// folder is missing (ENOENT), remake, when given, is called with the name
// and, when it answers 0, the name is given once more.  Returns 0,
// TEMPOUT_KEPT, or -1 with errno set; the temporary file is gone unless
// it got the name.
int tempout_name(int fd, const char *name, int flags, int (*remake)(const char *name));

// Removes the temporary file made by tempout_create on fd and closes fd.
void tempout_discard(int fd);

// Notes a folder ("" for the current one, else ending in '/') whose
// entries have changed, for tempout_sync_folders: a folder that got a new
// name is noted by tempout_name; the parent of a folder made for an
// output is noted by its maker.
void tempout_note_folder(const char *dir, size_t len);

// 0: folders are not noted for syncs at all (--no-sync: durability is
// left to the system); 1, the default: they are.
void tempout_set_durable(int on);

// Syncs every folder noted since the last call.  0, or -1 with errno set
// and the first folder whose sync failed in *failed (a static buffer).
int tempout_sync_folders(const char **failed);

// Removes the hidden names ".d8tobmp-PID-XXXXXX" in dir whose process PID
// no longer runs: what a run killed by SIGKILL between giving a hidden
// name and its rename left.  Names of a live process, or of no process
// id, are left alone.
void tempout_clean_folder(const char *dir);

// For tests: 1 makes the files named from the start, as where the file
// system refuses O_TMPFILE.
void tempout_prefer_named(int on);

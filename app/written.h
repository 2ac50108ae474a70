// The BMP files this run has written, by file identity (device, inode), so
// that a match whose output replaces the output of an earlier match can
// say so ("replaces the PIC.bmp written from PIC.ARJ earlier in this run")
// and the summary can count what is on disk.  Without memory for the table
// the notes are left out; nothing else depends on them.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Notes that match number match wrote the file (dev, ino).
void written_add(dev_t dev, ino_t ino, size_t match);

// 1 when (dev, ino) was written by a match of this run, with its number in
// *match; the file is then taken as gone (it is being replaced).  0 when
// not, or when the table was given up for lack of memory.
int written_take(dev_t dev, ino_t ino, size_t *match);

// Releases the table.
void written_release(void);

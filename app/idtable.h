// Tables of file identities: (device, inode) and a tag, each with a
// number.  The driver keeps two: the BMP files this run has written, by
// the number of the match that wrote each, so that a match whose output
// replaces an earlier match's can say so ("replaces the PIC.bmp written
// from PIC.ARJ earlier in this run") and the summary counts what is on
// disk; and the inputs converted so far, tagged with a hash of their
// output names, so that a file reached by two paths that give the same
// output is converted once.  Without memory for a table its lookups find
// nothing from then on; nothing depends on them but the notes and the
// repeats.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct id_slot;

struct id_table {
    id_slot *slots;  // open-addressed, probed linearly, a power of two of them
    size_t size;     // slots
    size_t used;     // slots not free
    int failed;      // 1 once memory for the table was short
};

// Notes (dev, ino, tag) with its number.
void idtable_add(id_table *t, dev_t dev, ino_t ino, uint64_t tag, size_t number);

// 1 with the number of the first entry (dev, ino, tag) in *number, else 0.
int idtable_find(const id_table *t, dev_t dev, ino_t ino, uint64_t tag, size_t *number);

// idtable_find, and the entry found is taken out (its file is being replaced).
int idtable_take(id_table *t, dev_t dev, ino_t ino, uint64_t tag, size_t *number);

// The tag of a NUL-terminated name (FNV-1a): two paths of one file that
// give one output name give one tag.
uint64_t idtable_name_tag(const char *name);

// Releases the table's block and sets its pointer to null.
void idtable_release(id_table *t);

// The written files: an open-addressed table of (device, inode) and the
// number of the match that wrote it, probed linearly and doubled when half
// full.  A replaced file's entry stays as a marker, so that the probe
// chains through it still reach the entries behind it.
#include "app/written.h"

#include <cstdint>

#include "platform/heap.h"

namespace {

constexpr int WRITTEN_FREE = 0;    // the slot was never used
constexpr int WRITTEN_IN_USE = 1;  // an output of this run
constexpr int WRITTEN_GONE = 2;    // an output since replaced: skipped by lookups, kept for the probe chains
constexpr size_t WRITTEN_FIRST = 256;        // entries of the first table
constexpr unsigned WRITTEN_HASH_SHIFT = 20;  // the hash's well-mixed upper bits index the table

struct written_entry {
    dev_t dev;
    ino_t ino;
    size_t match;  // number of the match in the run's list
    int used;      // WRITTEN_*
};
written_entry *written = nullptr;
size_t written_size = 0;  // entries, a power of two
size_t written_used = 0;  // entries not free
int written_failed = 0;   // 1 once memory for the table was short

size_t slot_of(dev_t dev, ino_t ino, size_t size) {
    uint64_t h = (static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(dev);
    return static_cast<size_t>(h >> WRITTEN_HASH_SHIFT) & (size - 1);
}

}  // namespace

void written_add(dev_t dev, ino_t ino, size_t match) {
    if (written_failed) return;
    if (2 * (written_used + 1) > written_size) {
        size_t size = written_size == 0 ? WRITTEN_FIRST : 2 * written_size;
        written_entry *table = static_cast<written_entry *>(heap_alloc_zero(size * sizeof(written_entry)));
        if (table == nullptr) {
            written_failed = 1;  // no notes from here on
            return;
        }
        written_used = 0;
        for (size_t i = 0; i < written_size; i++) {
            if (written[i].used != WRITTEN_IN_USE) continue;
            size_t j = slot_of(written[i].dev, written[i].ino, size);
            while (table[j].used != WRITTEN_FREE) j = (j + 1) & (size - 1);
            table[j] = written[i];
            written_used++;
        }
        heap_free(written);
        written = table;
        written_size = size;
    }
    size_t j = slot_of(dev, ino, written_size);
    while (written[j].used != WRITTEN_FREE) j = (j + 1) & (written_size - 1);
    written[j] = written_entry{dev, ino, match, WRITTEN_IN_USE};
    written_used++;
}

int written_take(dev_t dev, ino_t ino, size_t *match) {
    if (written == nullptr || written_failed) return 0;
    for (size_t i = slot_of(dev, ino, written_size);; i = (i + 1) & (written_size - 1)) {
        written_entry *e = &written[i];
        if (e->used == WRITTEN_FREE) return 0;  // the chain ends: not written in this run
        if (e->used == WRITTEN_IN_USE && e->dev == dev && e->ino == ino) {
            *match = e->match;
            e->used = WRITTEN_GONE;  // that file is being replaced
            return 1;
        }
    }
}

void written_release(void) {
    heap_free(written);
    written = nullptr;
    written_size = 0;
    written_used = 0;
    written_failed = 0;
}

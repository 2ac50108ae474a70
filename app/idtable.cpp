// The identity tables: open addressing, probed linearly, doubled when half
// full.  A taken entry stays as a marker, so that the probe chains through
// it still reach the entries behind it.
#include "app/idtable.h"

#include "platform/heap.h"

constexpr int SLOT_FREE = 0;    // never used
constexpr int SLOT_IN_USE = 1;  // an entry
constexpr int SLOT_GONE = 2;    // taken out: skipped by lookups, kept for the probe chains

struct id_slot {
    dev_t dev;
    ino_t ino;
    uint64_t tag;
    size_t number;
    int used;  // SLOT_*
};

namespace {

constexpr size_t FIRST_SLOTS = 256;          // slots of the first table
constexpr unsigned HASH_SHIFT = 20;          // the hash's well-mixed upper bits index the table

size_t slot_of(dev_t dev, ino_t ino, uint64_t tag, size_t size) {
    uint64_t h = ((static_cast<uint64_t>(ino) ^ tag) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(dev);
    return static_cast<size_t>(h >> HASH_SHIFT) & (size - 1);
}

id_slot *lookup(const id_table *t, dev_t dev, ino_t ino, uint64_t tag) {
    if (t->slots == nullptr || t->failed) return nullptr;
    for (size_t i = slot_of(dev, ino, tag, t->size);; i = (i + 1) & (t->size - 1)) {
        id_slot *e = &t->slots[i];
        if (e->used == SLOT_FREE) return nullptr;  // the chain ends: no such entry
        if (e->used == SLOT_IN_USE && e->dev == dev && e->ino == ino && e->tag == tag) return e;
    }
}

}  // namespace

void idtable_add(id_table *t, dev_t dev, ino_t ino, uint64_t tag, size_t number) {
    if (t->failed) return;
    if (2 * (t->used + 1) > t->size) {
        size_t size = t->size == 0 ? FIRST_SLOTS : 2 * t->size;
        id_slot *slots = static_cast<id_slot *>(heap_alloc_zero(size * sizeof(id_slot)));
        if (slots == nullptr) {
            t->failed = 1;  // no lookups from here on
            return;
        }
        t->used = 0;
        for (size_t i = 0; i < t->size; i++) {
            if (t->slots[i].used != SLOT_IN_USE) continue;
            size_t j = slot_of(t->slots[i].dev, t->slots[i].ino, t->slots[i].tag, size);
            while (slots[j].used != SLOT_FREE) j = (j + 1) & (size - 1);
            slots[j] = t->slots[i];
            t->used++;
        }
        heap_free(t->slots);
        t->slots = slots;
        t->size = size;
    }
    size_t j = slot_of(dev, ino, tag, t->size);
    while (t->slots[j].used != SLOT_FREE) j = (j + 1) & (t->size - 1);
    t->slots[j] = id_slot{dev, ino, tag, number, SLOT_IN_USE};
    t->used++;
}

int idtable_find(const id_table *t, dev_t dev, ino_t ino, uint64_t tag, size_t *number) {
    const id_slot *e = lookup(t, dev, ino, tag);
    if (e == nullptr) return 0;
    *number = e->number;
    return 1;
}

int idtable_take(id_table *t, dev_t dev, ino_t ino, uint64_t tag, size_t *number) {
    id_slot *e = lookup(t, dev, ino, tag);
    if (e == nullptr) return 0;
    *number = e->number;
    e->used = SLOT_GONE;  // that file is being replaced
    return 1;
}

void idtable_release(id_table *t) {
    heap_free(t->slots);
    t->slots = nullptr;
    t->size = 0;
    t->used = 0;
    t->failed = 0;
}

uint64_t idtable_name_tag(const char *name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
        h ^= *p;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Guarded heap: a guard on each side of every block, and the list of live
// blocks in a side table that no block holds a pointer into.  See heap.h.
//
// Layout of one block, as taken from malloc (or, from 4 MiB on, as a
// mapping of its own that starts on a huge page, see map_block):
//   [front guard, 16 bytes][the caller's size bytes][back guard, 16 bytes]
// The front guard keeps the caller's bytes on malloc's 16-byte alignment.
// The guard bytes are drawn from a random value chosen once per process
// and from the block's address, so they differ from block to block, front
// from back, and run to run: data cannot imitate them, nor can a copy of
// another block's guards.
//
// The side table is an open-addressing hash table (linear probing, deletion
// by backward shift) keyed by the caller's address: release finds its block
// in O(1) on average without reading anything in front of the pointer, so a
// pointer that the heap never gave out, or one released before, is simply
// not found.  Each entry carries a check word sealed with the same random
// value; an entry damaged by a stray write no longer matches it and is never
// followed.  The table grows at half full and shrinks at one eighth, so
// heap_is_sound walks O(live blocks) entries.
#include "platform/heap.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t GUARD_BYTES = 16;               // guard on each side of a block
constexpr size_t GUARD_WORDS = GUARD_BYTES / 8;  // 64-bit words of one guard

// One live block in the side table.
struct heap_entry {
    uintptr_t user;  // the caller's address; 0 marks an empty slot
    size_t size;     // bytes the caller asked for
    uint64_t check;  // seal(user, size): a damaged entry does not match it
};

constexpr unsigned TABLE_MIN_BITS = 8;  // the table never shrinks below 256 slots

heap_entry *table = nullptr;      // 2^table_bits slots, or null before the first block
unsigned table_bits = 0;          // log2 of the slot count
uint64_t secret = 0;              // per-process random value behind guards and seals
int secret_ready = 0;             // 1 once secret is drawn
long live_count = 0;              // number of live blocks
size_t live_bytes = 0;            // their total size
long fail_countdown = 0;          // >0: the allocation that brings it to 0 fails
unsigned long request_count = 0;  // every request since program start

constexpr size_t LARGE_BLOCK = size_t{1} << 20;  // from here calloc zeroes (fresh pages are zero already)
constexpr size_t HUGE_PAGE = size_t{2} << 20;    // the kernel's huge page
// From here a block is a mapping of its own.  Under AddressSanitizer every
// block comes from its allocator instead, so that it sees each byte past a
// block at once, not only the heap's own guards at the next check.
#if defined(__SANITIZE_ADDRESS__)
#define D8_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define D8_HEAP_ASAN 1
#endif
#endif
#ifdef D8_HEAP_ASAN
constexpr size_t MAPPED_BLOCK = SIZE_MAX;
#else
constexpr size_t MAPPED_BLOCK = 2 * HUGE_PAGE;
#endif

// The length of the mapping of a block of total bytes (guards included):
// whole pages, 0 when that does not fit in a size_t.
size_t mapping_length(size_t total) {
    static size_t page = 0;
    if (page == 0) {
        long p = sysconf(_SC_PAGESIZE);
        page = p > 0 ? static_cast<size_t>(p) : 4096;
    }
    if (total > SIZE_MAX - 2 * HUGE_PAGE) return 0;
    return (total + page - 1) / page * page;
}

// A fresh mapping for a block of total bytes, starting on a huge-page
// boundary: every byte reads 0 until written, and the kernel is asked to
// back it with huge pages, so that a first touch maps (and zeroes) 2 MiB at
// once instead of 4 KiB, from the block's first byte on.  Only the part
// past its last whole huge page takes small pages: rounding that up to a
// huge page would cost up to 2 MiB of memory.  The advice is only a hint.
// Null when the mapping cannot be made.
unsigned char *map_block(size_t total) {
    size_t length = mapping_length(total);
    if (length == 0) return nullptr;
    void *p = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Mapped with a huge page to spare, then cut to the aligned part.
    uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = (raw + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = start + length;
    if (start > raw) munmap(p, start - raw);
    if (raw + length + HUGE_PAGE > end) munmap(reinterpret_cast<void *>(end), raw + length + HUGE_PAGE - end);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void *>(start), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<unsigned char *>(start);
}

void (*damage_notice)(void) = nullptr;  // told before the process ends, or null
int damage_found = 0;                     // 1 once a release or a resize met damage

// A damaged heap, a double release or a foreign pointer: the process ends
// through the normal exit path, which flushes and closes open streams.
[[noreturn]] void heap_damaged(void) {
    void (*notice)(void) = damage_notice;
    damage_notice = nullptr;  // once, even if the notice itself ends here again
    if (notice != nullptr) notice();
    std::exit(1);
}

// The finaliser of splitmix64: a bijection of 64-bit words that spreads
// every input bit over the whole word.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Draws the secret from the kernel; where that fails, from the clock, the
// process id and the addresses that address-space randomisation moves.
void draw_secret(void) {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        struct timespec ts = {0, 0};
        clock_gettime(CLOCK_REALTIME, &ts);
        int local = 0;
        v = mix(static_cast<uint64_t>(ts.tv_sec) ^ (static_cast<uint64_t>(ts.tv_nsec) << 20));
        v = mix(v ^ static_cast<uint64_t>(getpid()));
        v = mix(v ^ reinterpret_cast<uintptr_t>(&local));
        v = mix(v ^ reinterpret_cast<uintptr_t>(&secret));
    }
    secret = v;
    secret_ready = 1;
}

// The block's key: one mix of its address with the secret.  The guards
// and the entry's seal derive from it, so each check costs one mix.
uint64_t key_of(uintptr_t user) { return mix(secret ^ user); }

// The distinct words that a key is offset by: two for the front guard, two
// for the back guard, one for the seal.  As the key differs for every block
// (mix is a bijection), no two guards agree, front and back included.
constexpr uint64_t GUARD_FRONT[GUARD_WORDS] = {0, 0xA0761D6478BD642Full};
constexpr uint64_t GUARD_BACK[GUARD_WORDS] = {0xE7037ED1A0B428DBull, 0x8EBC6AF09C88C6E3ull};
constexpr uint64_t SEAL_OFFSET = 0x589965CC75374CC3ull;

uint64_t seal(uintptr_t user, size_t size) { return key_of(user) ^ size ^ SEAL_OFFSET; }

unsigned char *front_of(uintptr_t user) { return reinterpret_cast<unsigned char *>(user) - GUARD_BYTES; }
unsigned char *back_of(uintptr_t user, size_t size) { return reinterpret_cast<unsigned char *>(user) + size; }

void put_guards(uintptr_t user, size_t size) {
    uint64_t key = key_of(user);
    uint64_t front[GUARD_WORDS], back[GUARD_WORDS];
    for (size_t i = 0; i < GUARD_WORDS; i++) {
        front[i] = key ^ GUARD_FRONT[i];
        back[i] = key ^ GUARD_BACK[i];
    }
    std::memcpy(front_of(user), front, GUARD_BYTES);
    std::memcpy(back_of(user, size), back, GUARD_BYTES);
}

// 1 when the entry is as sealed and both guards of its block are intact.
// The seal is tested first, so a damaged entry's address is never followed.
int entry_is_sound(const heap_entry *e) {
    uint64_t key = key_of(e->user);
    if (e->check != (key ^ e->size ^ SEAL_OFFSET)) return 0;
    uint64_t front[GUARD_WORDS], back[GUARD_WORDS];
    std::memcpy(front, front_of(e->user), GUARD_BYTES);
    std::memcpy(back, back_of(e->user, e->size), GUARD_BYTES);
    uint64_t diff = 0;
    for (size_t i = 0; i < GUARD_WORDS; i++) diff |= (front[i] ^ key ^ GUARD_FRONT[i]) | (back[i] ^ key ^ GUARD_BACK[i]);
    return diff == 0;
}

size_t table_mask(void) { return (size_t{1} << table_bits) - 1; }

// Home slot of an address: Fibonacci hashing of its 16-byte granule.
size_t home_of(uintptr_t user, unsigned bits) {
    return static_cast<size_t>((static_cast<uint64_t>(user >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

constexpr size_t NOT_FOUND = SIZE_MAX;

// The slot holding user, or NOT_FOUND.  Every probe is bounded by the slot
// count, so a table filled by damage cannot make it run forever.
size_t find_slot(uintptr_t user) {
    if (table == nullptr) return NOT_FOUND;
    size_t mask = table_mask();
    size_t i = home_of(user, table_bits);
    for (size_t n = 0; n <= mask; n++, i = (i + 1) & mask) {
        if (table[i].user == user) return i;
        if (table[i].user == 0) return NOT_FOUND;
    }
    return NOT_FOUND;
}

// Puts e into the first free slot from its home on; the table is at most
// half full, so there is one.
void insert_entry(heap_entry *slots, unsigned bits, const heap_entry &e) {
    size_t mask = (size_t{1} << bits) - 1;
    size_t i = home_of(e.user, bits);
    for (size_t n = 0; n <= mask && slots[i].user != 0; n++) i = (i + 1) & mask;
    slots[i] = e;
}

// Empties slot i and moves later entries of its probe run back, so that
// every entry stays reachable from its home without tombstones.
void remove_slot(size_t i) {
    size_t mask = table_mask();
    size_t j = i;
    for (size_t n = 0; n < mask; n++) {
        j = (j + 1) & mask;
        if (table[j].user == 0) break;
        size_t k = home_of(table[j].user, table_bits);
        // The entry at j may fill the hole at i unless its home lies
        // cyclically in (i, j].
        int stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!stays) {
            table[i] = table[j];
            i = j;
        }
    }
    table[i] = heap_entry{0, 0, 0};
}

// Moves every entry into a new table of 2^bits slots.  0 when that table
// cannot be allocated or a damaged entry is met (the old one stays).
int resize_table(unsigned bits) {
    heap_entry *slots = static_cast<heap_entry *>(std::calloc(size_t{1} << bits, sizeof(heap_entry)));
    if (slots == nullptr) return 0;
    if (table != nullptr) {
        for (size_t i = 0; i <= table_mask(); i++) {
            if (table[i].user == 0) continue;
            if (table[i].check != seal(table[i].user, table[i].size)) {
                damage_found = 1;  // a damaged entry is never followed: the table stays as it is
                std::free(slots);
                return 0;
            }
            insert_entry(slots, bits, table[i]);
        }
        std::free(table);
    }
    table = slots;
    table_bits = bits;
    return 1;
}

void *allocate(size_t size, int zero) {
    request_count++;
    if (fail_countdown > 0 && --fail_countdown == 0) return nullptr;
    if (size == 0) return nullptr;  // zero bytes count as a failed request
    if (size > SIZE_MAX - 2 * GUARD_BYTES) return nullptr;
    if (!secret_ready) draw_secret();
    // Room in the table first, so that a block is never taken without a
    // slot to record it.
    if (table == nullptr) {
        if (!resize_table(TABLE_MIN_BITS)) return nullptr;
    } else if (static_cast<size_t>(live_count + 1) * 2 > table_mask() + 1) {
        if (!resize_table(table_bits + 1)) return nullptr;
    }
    size_t total = size + 2 * GUARD_BYTES;
    int mapped = size >= MAPPED_BLOCK;  // zero already
    int by_calloc = zero && !mapped && size >= LARGE_BLOCK;
    unsigned char *raw;
    if (mapped) raw = map_block(total);
    else raw = static_cast<unsigned char *>(by_calloc ? std::calloc(1, total) : std::malloc(total));
    if (raw == nullptr) return nullptr;
    unsigned char *bytes = raw + GUARD_BYTES;
    uintptr_t user = reinterpret_cast<uintptr_t>(bytes);
    if (zero && !by_calloc && !mapped) std::memset(bytes, 0, size);
    put_guards(user, size);
    insert_entry(table, table_bits, heap_entry{user, size, seal(user, size)});
    live_count++;
    live_bytes += size;
    return bytes;
}

}  // namespace

void *heap_alloc(size_t size) { return allocate(size, 0); }

void *heap_alloc_zero(size_t size) { return allocate(size, 1); }

void heap_free(void *block) {
    if (block == nullptr) return;
    uintptr_t user = reinterpret_cast<uintptr_t>(block);
    size_t i = find_slot(user);
    if (i == NOT_FOUND) {
        damage_found = 1;
        return;  // released before, or never given out: nothing is touched
    }
    heap_entry e = table[i];
    if (!entry_is_sound(&e)) {
        damage_found = 1;
        return;  // a guard or the entry is damaged: the block stays where it is
    }
    remove_slot(i);
    live_count--;
    live_bytes -= e.size;
    if (e.size >= MAPPED_BLOCK) munmap(front_of(user), mapping_length(e.size + 2 * GUARD_BYTES));
    else std::free(front_of(user));
    if (table_bits > TABLE_MIN_BITS && static_cast<size_t>(live_count) * 8 < table_mask() + 1) {
        resize_table(table_bits - 1);  // a failure keeps the larger table
    }
}

int heap_is_sound(void) {
    if (damage_found) return 0;
    if (table == nullptr) return live_count == 0;
    long seen = 0;
    for (size_t i = 0; i <= table_mask(); i++) {
        if (table[i].user == 0) continue;
        if (!entry_is_sound(&table[i])) return 0;
        seen++;
    }
    return seen == live_count;  // an entry wiped by damage leaves one missing
}

int heap_grow(void **block, size_t *size, size_t used, size_t need, size_t start) {
    if (need <= *size - used) return 0;
    size_t want = *size == 0 ? start : *size;
    while (need > want - used) {
        if (want > SIZE_MAX / 2) return -1;  // no such size
        want *= 2;
    }
    void *bigger = heap_alloc(want);
    if (bigger == nullptr) return -1;  // memory is short
    if (used > 0) std::memcpy(bigger, *block, used);
    heap_free(*block);
    *block = bigger;
    *size = want;
    return 0;
}

void heap_on_damage(void (*notice)(void)) { damage_notice = notice; }

void heap_check(void) {
    if (!heap_is_sound()) heap_damaged();
}

void heap_fail_nth(long n) { fail_countdown = n > 0 ? n : 0; }

long heap_live_blocks(void) { return live_count; }

size_t heap_live_bytes(void) { return live_bytes; }

unsigned long heap_requests(void) { return request_count; }

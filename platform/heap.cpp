// Guarded heap: a header and a trailing guard around each block, all live
// blocks on one doubly linked list.  See heap.h.
#include "platform/heap.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t GUARD_BYTES = 16;          // guard on each side of a block
constexpr unsigned char GUARD_FRONT = 0xFB;  // pattern in front of the bytes
constexpr unsigned char GUARD_BACK = 0xFD;   // pattern behind them
constexpr size_t SIZE_KEY = 0x5A17C0DEu;     // mixes into the size check word

// Block header.  Its size is a multiple of 16, so the caller's bytes keep
// the alignment that malloc gives.
struct heap_block {
    heap_block *prev;                    // previous live block, or null
    heap_block *next;                    // next live block, or null
    size_t size;                         // bytes the caller asked for
    size_t size_check;                   // size ^ SIZE_KEY: detects a smashed size
    unsigned char front[GUARD_BYTES];    // GUARD_FRONT bytes
};
static_assert(sizeof(heap_block) % 16 == 0, "block header keeps alignment");

heap_block *live_head = nullptr;  // most recently allocated live block
long live_count = 0;              // number of live blocks
size_t live_bytes = 0;            // their total size
long fail_countdown = 0;          // >0: the allocation that brings it to 0 fails
unsigned long request_count = 0;  // every request since program start

constexpr size_t LARGE_BLOCK = size_t{1} << 20;  // from here calloc zeroes (fresh pages are zero already)
constexpr size_t HUGE_PAGE = size_t{2} << 20;    // blocks of several are offered to the kernel's huge pages

// Asks for huge pages under the whole 2 MiB pages inside a large block
// before its bytes are first touched: a page fault then maps 2 MiB at once
// instead of 4 KiB.  Only a hint; nothing changes if the kernel declines.
void advise_huge_pages(unsigned char *p, size_t size) {
#ifdef MADV_HUGEPAGE
    if (size < 2 * HUGE_PAGE) return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(HUGE_PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

unsigned char *user_bytes(heap_block *b) {
    return reinterpret_cast<unsigned char *>(b + 1);
}

int block_is_sound(heap_block *b) {
    if ((b->size ^ SIZE_KEY) != b->size_check) return 0;
    for (size_t i = 0; i < GUARD_BYTES; i++) {
        if (b->front[i] != GUARD_FRONT) return 0;
        if (user_bytes(b)[b->size + i] != GUARD_BACK) return 0;
    }
    return 1;
}

void *allocate(size_t size, int zero) {
    request_count++;
    if (fail_countdown > 0 && --fail_countdown == 0) return nullptr;
    if (size == 0) return nullptr;  // zero bytes count as a failed request
    if (size > SIZE_MAX - sizeof(heap_block) - GUARD_BYTES) return nullptr;
    size_t total = sizeof(heap_block) + size + GUARD_BYTES;
    int by_calloc = zero && size >= LARGE_BLOCK;
    void *raw = by_calloc ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) return nullptr;
    heap_block *b = static_cast<heap_block *>(raw);
    advise_huge_pages(user_bytes(b), size);
    b->prev = nullptr;
    b->next = live_head;
    b->size = size;
    b->size_check = size ^ SIZE_KEY;
    std::memset(b->front, GUARD_FRONT, GUARD_BYTES);
    if (zero && !by_calloc) std::memset(user_bytes(b), 0, size);
    std::memset(user_bytes(b) + size, GUARD_BACK, GUARD_BYTES);
    if (live_head != nullptr) live_head->prev = b;
    live_head = b;
    live_count++;
    live_bytes += size;
    return user_bytes(b);
}

}  // namespace

void *heap_alloc(size_t size) { return allocate(size, 0); }

void *heap_alloc_zero(size_t size) { return allocate(size, 1); }

void heap_free(void *block) {
    if (block == nullptr) return;
    heap_block *b = static_cast<heap_block *>(block) - 1;
    if (b->prev != nullptr) b->prev->next = b->next;
    else live_head = b->next;
    if (b->next != nullptr) b->next->prev = b->prev;
    live_count--;
    live_bytes -= b->size;
    b->size_check = ~(b->size ^ SIZE_KEY);  // a second free shows as damage
    std::free(b);
}

int heap_is_sound(void) {
    for (heap_block *b = live_head; b != nullptr; b = b->next) {
        if (!block_is_sound(b)) return 0;
    }
    return 1;
}

void heap_check(void) {
    if (!heap_is_sound()) std::exit(1);  // exit() flushes and closes streams
}

void heap_fail_nth(long n) { fail_countdown = n > 0 ? n : 0; }

long heap_live_blocks(void) { return live_count; }

size_t heap_live_bytes(void) { return live_bytes; }

unsigned long heap_requests(void) { return request_count; }

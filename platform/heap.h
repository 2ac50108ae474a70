// The converter's heap: every buffer of the system is taken from here.
//
// Each block has a guard in front of the caller's bytes and one behind
// them, drawn from a per-process random value and the block's address, so
// no data imitates them by chance.  The live blocks are recorded in a side
// table outside every block, each entry sealed with a check word.  Every
// release checks its block's guards, and heap_is_sound verifies every guard
// of every block: a write past either end of a buffer, a second release of
// a block and the release of a pointer that the heap never gave out are
// found instead of corrupting the heap silently.  A release that finds
// damage touches nothing and leaves the heap marked unsound, so the
// decoder returns a status; heap_check, which only the program calls, ends
// the process with exit status 1 then.  A request for zero bytes fails, as
// on the original platform.
//
// For tests the heap can be told to refuse the Nth allocation from now, so
// that every out-of-memory road of the decoders can be reached.
#pragma once

#include <cstddef>

// Returns a block of size bytes, or nullptr when size is 0 or memory is short.
void *heap_alloc(size_t size);

// As heap_alloc, with every byte of the block set to 0.
void *heap_alloc_zero(size_t size);

// Releases a block from heap_alloc or heap_alloc_zero; nullptr does nothing.
// The caller sets its own pointer to null.  A block with a damaged guard, a
// block released before and a pointer the heap never gave out are not
// released: the heap is marked unsound (heap_is_sound gives 0 from then on).
void heap_free(void *block);

// 1 when every live block's guards are intact and no release met damage (an
// empty heap is sound), else 0.
int heap_is_sound(void);

// Ends the process with exit status 1, through exit(), when the heap is
// damaged; returns otherwise.
void heap_check(void);

// Makes room for need more bytes after the used bytes of *block (of *size
// bytes; null and 0 at first): a new block of start bytes, doubled as often
// as needed, takes the used bytes and the old one is released.  0, or -1
// when memory is short or no such size exists (*block is then unchanged).
int heap_grow(void **block, size_t *size, size_t used, size_t need, size_t start);

// Sets a function called once, before the process ends, when the heap is
// found damaged (null: none); it must not allocate from this heap.
void heap_on_damage(void (*notice)(void));

// Test controls.  heap_fail_nth(n) makes the nth allocation from now fail
// once (1 = the next one); 0 turns the switch off.
void heap_fail_nth(long n);
// Number of live blocks and their total size in bytes.
long heap_live_blocks(void);
size_t heap_live_bytes(void);
// Number of allocation requests made since program start (refused ones included).
unsigned long heap_requests(void);

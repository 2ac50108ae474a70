// CRC-32 of the extractor: the register, its tables and the kernels that
// feed long blocks by carry-less multiplication.
//
// The CRC is the reflected CRC-32 (ISO 3309, polynomial 0xEDB88320): each
// user presets crc to CRC_PRESET, feeds the bytes with crc32_update and
// compares the stored CRC with the complement of crc.  The register carries
// no complement inside, so the paths continue one another: a kernel takes
// any register the tables left and the tables the one it returns.  The
// table path feeds eight bytes a step through CRC_SLICES tables of
// CRC_TABLE_SIZE entries (crc32_table, the byte table first); a block of
// CRCFOLD_MIN bytes or more goes first through the kernel of the processor
// (x86-64: four 16-byte lanes folded by PCLMULQDQ products, or sixteen
// in four 64-byte registers by VPCLMULQDQ where the processor has AVX-512;
// ARMv8: the CRC32 instructions, eight bytes a step), chosen at the first
// use from
// what the processor reports, so one binary runs on every x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CRC_TABLE_SIZE = 256;            // one entry per byte value
constexpr uint32_t CRC_SLICES = 8;             // tables of crc32_table: bytes fed at once
constexpr uint32_t CRC_POLY = (uint32_t{0xEDB8} << 16) | 0x8320;  // 0xEDB88320, reflected
constexpr uint32_t CRC_PRESET = 0xFFFFFFFFu;   // register value before the first byte

extern uint32_t crc;           // the CRC-32 register
extern uint32_t *crc32_table;  // CRC_SLICES * CRC_TABLE_SIZE entries, the byte table first; null while absent

// The table is one of the extractor's work arrays (arj_alloc_arrays):
// crc32_alloc_table allocates it, zero-filled, when it is absent and
// returns 1 when it exists afterwards, else 0; crc32_free_table releases
// it and may be called repeatedly.
int crc32_alloc_table(void);
void crc32_free_table(void);

// Fills crc32_table (which must exist): the byte table, then the tables
// that feed eight bytes at once.
void arj_make_crctable(void);
// Feeds count bytes through crc.
void crc32_update(const uint8_t *buffer, uint16_t count);

// Paths of the CRC-32.
constexpr int CRCFOLD_TABLE = 0;   // no kernel: crc32_update's tables for every byte
constexpr int CRCFOLD_PCLMUL = 1;  // x86-64: PCLMULQDQ folding
constexpr int CRCFOLD_ARMV8 = 2;   // ARMv8: the CRC32 instructions
constexpr int CRCFOLD_VPCLMUL = 3;  // x86-64 with AVX-512: VPCLMULQDQ folding of 64-byte registers
constexpr int CRCFOLD_PATHS = 4;   // number of paths

constexpr size_t CRCFOLD_STEP = 16;  // a kernel feeds a multiple of this (one lane)
constexpr size_t CRCFOLD_MIN = 64;   // shortest block a kernel takes (four lanes); below, tables

// Bytes of an n-byte block that the selected kernel feeds from its start:
// n rounded down to a multiple of CRCFOLD_STEP when n is at least
// CRCFOLD_MIN and a kernel is selected, else 0.  The rest is the tables'.
size_t crcfold_span(size_t n);

// Feeds the n bytes at p through register r with the selected kernel and
// returns the register.  n must be a nonzero value of crcfold_span.
uint32_t crcfold_update(uint32_t r, const uint8_t *p, size_t n);

// 1 when path runs on this processor (CRCFOLD_TABLE always does), else 0.
int crcfold_available(int path);
// The fastest available path: the one the first use selects.
int crcfold_best(void);
// Selects path for every later crcfold_span and crcfold_update: 0, or -1
// for a path this processor lacks (the selection then stays).  For tests
// and benchmarks, which hold every path against the others.
int crcfold_select(int path);
// The path in use.
int crcfold_selected(void);

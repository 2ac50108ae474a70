// CRC-32 by carry-less multiplication: the fast paths of crc32_update.
//
// The register is the one of arjread.h: the reflected CRC-32 (polynomial
// 0xEDB88320) without any complement inside, so a kernel continues any
// register the tables left and the tables continue the one it returns.
// On x86-64 a block is read as 16-byte lanes (little-endian, the first
// byte in the lowest bits); four lanes run side by side and each is moved
// 64 bytes on by two PCLMULQDQ products and added to the lanes that
// follow, then the four are folded into one and reduced to 32 bits.  On
// ARMv8 the CRC32 instructions take eight bytes a step.  The path is chosen
// at the first use from what the processor reports, so one binary runs on
// every x86-64; where no kernel runs, crc32_update uses its tables alone.
#pragma once

#include <cstddef>
#include <cstdint>

// Paths of the CRC-32.
constexpr int CRCFOLD_TABLE = 0;   // no kernel: crc32_update's tables for every byte
constexpr int CRCFOLD_PCLMUL = 1;  // x86-64: PCLMULQDQ folding
constexpr int CRCFOLD_ARMV8 = 2;   // ARMv8: the CRC32 instructions
constexpr int CRCFOLD_PATHS = 3;   // number of paths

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

// LZH archive writer for one member of method "-lh7-".
//
// The compressed stream of ARJ methods 1 to 3 is a valid -lh7- stream as
// long as its distances stay below the ARJ window: both formats are blocks
// of a 16-bit symbol count, a code-length code (19 symbols, 5-bit count,
// a 2-bit zero run after the third length), a literal/length code (510
// symbols, 9-bit count) and a distance code (17 symbols, 5-bit count).
// Wrapping the same bytes in an LZH archive lets another decoder read the
// identical bits.
//
// Layout written: a level-1 header, the compressed bytes, and a 0 byte
// that ends the archive.  The level-1 header is: u8 header size (bytes
// from offset 2 to the end of the header), u8 checksum (sum of those bytes
// modulo 256), the method "-lh7-", u32 skip size (compressed size plus the
// extended headers, of which there are none), u32 original size, u32 DOS
// time stamp, u8 attribute 0x20, u8 level 1, u8 name length, the name,
// u16 CRC-16 of the original data, u8 OS id, u16 size of the next extended
// header (0).  All fields are little-endian.  The CRC-16 is the reflected
// CRC with polynomial 0xA001, preset 0, not complemented.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t LZH_NAME_MAX = 200;  // the header size must fit its byte

// CRC-16 of LZH archives: "123456789" gives 0xBB3D.
uint16_t lzh_crc16(const uint8_t *p, size_t n);

// The archive of one member named name holding original as the -lh7-
// stream packed.  Empty when the name is longer than LZH_NAME_MAX.
std::vector<uint8_t> lzh_lh7_archive(const std::vector<uint8_t> &packed, const std::vector<uint8_t> &original,
                                     const std::string &name);

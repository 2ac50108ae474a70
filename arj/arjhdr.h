// ARJ archives: the header search, the header reader and the reads of the
// archive stream.
//
// An archive is a main header, then per member a header and its data,
// then a header whose body size is 0.  Every header is: magic 0x60 0xEA,
// a 16-bit body size N (at most ARJ_HDR_MAX), N body bytes, the CRC-32 of
// the body, then extended headers (16-bit size M, M bytes, 4-byte CRC)
// until a size of 0.  The body holds 30 bytes of fixed fields, extra data
// up to its first byte's value (first_hdr_size), then the zero-terminated
// name and comment.  Multi-byte fields are little-endian.  The main header
// is found by searching for the magic below ARJ_SCAN_LIMIT; the first
// member's header follows it directly, and the member's data, compsize
// bytes, follows its own header.  The fields of the header last read are
// the module state below, which the rest of the extractor works from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "arj/arjhook.h"
#include "arj/arjstatus.h"

// Format limits.
constexpr uint16_t ARJ_MAGIC = 0xEA60;         // the bytes 0x60 0xEA read little-endian
constexpr int ARJ_MAGIC_FIRST = 0x60;          // first byte of the magic
constexpr int ARJ_MAGIC_SECOND = 0xEA;         // second byte of the magic
constexpr uint16_t ARJ_HDR_MAX = 2600;         // largest header body
constexpr uint16_t ARJ_HDR_FIXED = 30;         // bytes of fixed fields at the start of a body
constexpr int32_t ARJ_SCAN_LIMIT = 25000;      // the main header must begin below this position
constexpr int ARJ_EXT_CRC_SIZE = 4;            // CRC-32 after each extended header

// Header fields the extractor checks.
constexpr uint8_t ARJ_MAX_VERSION = 3;         // highest version_needed handled
constexpr uint8_t ARJ_OLD_ARCHIVER = 1;        // archiver version whose method 4 differs
constexpr uint8_t ARJ_FLAG_ENCRYPTED = 0x01;   // hdr_flags: member is encrypted
constexpr uint8_t ARJ_FLAG_SLASHES = 0x10;     // hdr_flags: name uses '/' as separator
constexpr uint16_t ARJ_METHOD_STORED = 0;      // pack_method: data stored as is
constexpr uint16_t ARJ_METHOD_FASTEST = 4;     // pack_method: the method without Huffman codes
constexpr uint16_t ARJ_FILE_BINARY = 0;        // file_type: binary
constexpr uint16_t ARJ_FILE_TEXT = 1;          // file_type: text
constexpr uint8_t ARJ_HOST_DOS = 0;            // host_system of DOS

// Work arrays, allocated together by arj_alloc_arrays with the CRC-32
// table (arj/crc32.h); null while absent.
extern uint8_t *header;        // ARJ_HDR_MAX bytes: body of the header last read
extern char *filename;         // ARJ_NAME_MAX bytes: name of the header last read

// Header state, filled from the header last read.
extern uint16_t hdr_body_size;     // body size N of the header last read or examined
extern uint16_t hdr_cursor;        // read position inside header while a body is parsed
extern uint8_t first_hdr_size;     // body offset of the name
extern uint8_t archiver_version;   // version of the archiver that wrote the member
extern uint8_t version_needed;     // version needed to extract it
extern uint8_t host_system;        // 0 = DOS
extern uint8_t hdr_flags;          // ARJ_FLAG_*
extern uint16_t pack_method;       // 0 stored, 1 to 4 compressed
extern uint16_t file_type;         // ARJ_FILE_BINARY or ARJ_FILE_TEXT
extern int32_t compsize;           // member data bytes not yet consumed
extern int32_t origsize;           // bytes the member unpacks to
extern uint32_t member_crc;        // CRC-32 of the unpacked bytes
extern const uint8_t *hdr_filename;  // the name inside header

// The archive of the extraction, read one character at a time.
extern FILE *arcfile;

// errno of the first read of the archive that failed since
// arj_unpack_first began, 0 while none has: the end of the file is no
// failure.  Every read of the archive records it (header search, headers,
// stored copy, bit input); one that a signal interrupted (EINTR) is taken
// up again instead.  A failed read ends the extraction with ARJ_ERR_READ,
// whatever else went wrong after it.
extern int arj_read_errno;

// Work arrays.  arj_alloc_arrays returns 1 when all three exist, else
// releases them and returns 0.  arj_free_arrays may be called repeatedly.
int arj_alloc_arrays(void);
void arj_free_arrays(void);

// Copies src into dest (n bytes) up to src's zero or n - 1 characters and
// terminates it; with n of 1 or less only the zero is written.
void arj_copy_name(char *dest, const char *src, int n);

// Reads count bytes of the stream into buffer as one block copy out of its
// buffer, as many as it can deliver: the bytes and the stream's state are
// those of reading one character at a time up to the first the stream
// cannot deliver (the end of the file, or a failed read: arj_read_errno).
// A read that a signal interrupted is taken up again.  Returns the bytes
// read.
size_t arj_read_bytes(void *buffer, size_t count, FILE *stream);
// arj_read_bytes of size * count bytes (product cut to 16 bits); returns
// the number of whole items read.
int arj_read_block(void *buffer, uint16_t size, uint16_t count, FILE *stream);
// arj_read_block with size 1, then crc32_update over the bytes read.
int arj_read_crc_block(uint8_t *buffer, uint16_t count, FILE *stream);

// Little-endian readers; a character the stream cannot deliver counts as
// 0xFF.  They do not test the end-of-file or error indicators.
uint16_t arj_read_u16(FILE *stream);
uint32_t arj_read_u32(FILE *stream);

// Little-endian readers of header at hdr_cursor; they advance it.  A byte
// outside the buffer reads as 0.
uint16_t hdr_take_u16(void);
uint32_t hdr_take_u32(void);

// Name fix-ups: clear bit 7 of every character; turn '/' into '\'.
void arj_strip_high_bit(char *s);
void arj_convert_separators(char *s);

// Position of the first valid header at or after the stream's position,
// below ARJ_SCAN_LIMIT, with the stream positioned there; -ARJ_ERR_READ when
// the file ends first, -ARJ_ERR_NO_HEADER when none is found.
int32_t arj_find_header(FILE *stream);

// Reads, checks and parses the header at the stream's position and skips
// its extended headers.  first is nonzero for the main header.
int arj_read_header(int first, FILE *stream);

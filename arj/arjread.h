// ARJ archives: header search and header reader, CRC-32, member checks,
// stored copy, output sink and the bit input of compressed members.
//
// An archive is a main header, then per member a header and its data,
// then a header whose body size is 0.  Every header is: magic 0x60 0xEA,
// a 16-bit body size N (at most ARJ_HDR_MAX), N body bytes, the CRC-32 of
// the body, then extended headers (16-bit size M, M bytes, 4-byte CRC)
// until a size of 0.  The body holds 30 bytes of fixed fields, extra data
// up to its first byte's value (first_hdr_size), then the zero-terminated
// name and comment.  Multi-byte fields are little-endian.  The CRC is the
// reflected CRC-32 (polynomial 0xEDB88320), preset to all ones and
// compared in complemented form.  Compressed data is a bit stream read
// most significant bit first, continued with zero bits after its end.
#pragma once

#include <cstdint>
#include <cstdio>

#include "arj/arjstatus.h"
#include "arj/crc32.h"

// Format limits.
constexpr uint16_t ARJ_MAGIC = 0xEA60;         // the bytes 0x60 0xEA read little-endian
constexpr int ARJ_MAGIC_FIRST = 0x60;          // first byte of the magic
constexpr int ARJ_MAGIC_SECOND = 0xEA;         // second byte of the magic
constexpr uint16_t ARJ_HDR_MAX = 2600;         // largest header body
constexpr uint16_t ARJ_HDR_FIXED = 30;         // bytes of fixed fields at the start of a body
constexpr uint16_t ARJ_NAME_MAX = 512;         // name buffer, terminating zero included
constexpr int32_t ARJ_SCAN_LIMIT = 25000;      // the main header must begin below this position
constexpr uint16_t ARJ_COPY_CHUNK = 2048;      // stored copy: bytes per read, reads aligned to it
constexpr uint16_t INPUT_HOOK_PERIOD = 2048;   // compressed bytes between two progress calls
constexpr int BITBUF_BITS = 16;                // bits of the stream visible in bitbuf
constexpr int BYTE_BITS = 8;                   // bits per archive byte
// Zero bytes past a member's data that a sound stream can make the bit
// input take.  A sound stream's bits end in its last byte.  The bit input
// takes a byte as soon as fewer than 16 bits are left ahead of the bits
// consumed (bitbuf's 16; subbitbuf only holds the rest of the byte last
// taken), so with the consumed bits inside the data at most 16 bits, two
// bytes, lie beyond it.  Methods 1 to 3 consume straight from the bit
// input.  Method 4 moves bits into its own 16-bit register first, and only
// when that register holds fewer bits than the next field needs; every
// item ends with a field of at least 8 plain bits (a literal's byte, a
// distance's 9 to 13) read from that register after its last refill, so
// the register runs at most 16 - 8 bits ahead of the member's last bit:
// one byte more.  A stream that makes the bit input take more zero bytes
// than its decoder's bound has consumed bits that are not there: damaged.
// The same bound holds where the file ends inside the member's data: the
// bytes it lacks come as 0xFF, and a decoder that takes more of them (and
// of the zeros after) than its bound has left the archive behind.
constexpr uint16_t ZERO_BYTES_DECODE = 2;       // methods 1 to 3
constexpr uint16_t ZERO_BYTES_DECODE_FAST = 3;  // method 4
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

// Work arrays, allocated together by arj_alloc_arrays; null while absent.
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

// Archive stream and output handle of the extraction.
extern FILE *arcfile;  // the archive, read one character at a time
extern int outfile;    // handle from arjhook_open

// errno of the first read of the archive that failed since
// arj_unpack_first began, 0 while none has: the end of the file is no
// failure.  Every read of the archive records it (header search, headers,
// stored copy, bit input); one that a signal interrupted (EINTR) is taken
// up again instead.  A failed read ends the extraction with ARJ_ERR_READ,
// whatever else went wrong after it.
extern int arj_read_errno;

// Of the bytes a stored member claims (compsize), how many the archive
// file still holds from arcfile's position on: what the member can surely
// deliver.  0 when the file's size is not known (not a regular file).
uint32_t arj_stored_in_file(void);

// Bit input state.
extern uint16_t bitbuf;           // next 16 bits of the stream, the next bit in bit 15
extern uint8_t subbitbuf;         // byte last taken; its low bitcount bits follow bitbuf
extern int16_t bitcount;          // 0 to 8: bits of subbitbuf not yet in bitbuf
extern uint16_t input_countdown;  // bytes until the next arjhook_input4k; 0 at start
extern uint16_t input_zero_bytes;  // zero bytes supplied past the member's data (stops at 0xFFFF)
extern uint16_t input_missing_bytes;  // member bytes taken that the file does not have (0xFF; stops at 0xFFFF)
extern uint64_t input_file_end;  // offset in the member's data where the file ends (input_data_end when it does not)

// Work arrays.  arj_alloc_arrays returns 1 when all three exist, else
// releases them and returns 0.  arj_free_arrays may be called repeatedly.
int arj_alloc_arrays(void);
void arj_free_arrays(void);

// Copies src into dest (n bytes) up to src's zero or n - 1 characters and
// terminates it; with n of 1 or less only the zero is written.
void arj_copy_name(char *dest, const char *src, int n);

// Reads size * count bytes (product cut to 16 bits) from the stream, as
// many as it can deliver: the bytes and the stream's state are those of
// reading one character at a time up to the first the stream cannot
// deliver (the end of the file, or a failed read: arj_read_errno).
// Returns the number of whole items read.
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

// Member checks in their order (version, encryption, method, file type);
// on a refusal the member's data is skipped first.
int arj_check_member(void);
// Moves arcfile forward past the member's compsize bytes of data.
void arj_skip_member_data(void);
// Method 0: copies compsize bytes from arcfile to the sink in chunks.
int arj_copy_stored(void);
// Output sink of every block of member data: CRC, then arjhook_write.
// ARJ_OK, or ARJ_ERR_WRITE when the hook took fewer bytes than given (the
// output has failed, and the extraction stops).
int arj_sink_write(const uint8_t *buffer, uint16_t count);

// Bit input.
void init_getbits(void);
uint16_t getbits(int16_t n);

// Whether the bit input has supplied more bytes that the archive does not
// hold than allowed (ZERO_BYTES_DECODE or ZERO_BYTES_DECODE_FAST): zero
// bytes past the member's data, and before them the 0xFF bytes of a member
// that the end of the file cuts short.  The stream is then damaged.  The
// decoders ask before each sink write and at the end.
inline bool arj_bits_overrun(uint16_t allowed) {
    return static_cast<uint32_t>(input_zero_bytes) + input_missing_bytes > allowed;
}

// Called by the bit input when input_countdown runs out: reports progress
// through arjhook_input4k and restarts the countdown.
void arj_input_period_end(void);

// The input block: the member's data read from arcfile in blocks of up to
// INPUT_BLOCK_SIZE bytes (0xFF for bytes the file does not have), never
// past the member's end.  After the member's last byte the block holds
// INPUT_SLACK zero bytes.  Both forms of the bit input take their bytes
// from it; when a decoder ends, arcfile is moved back to just after the
// last byte taken, so the block's read-ahead is not seen outside.
constexpr uint32_t INPUT_BLOCK_SIZE = 65536;
constexpr uint32_t INPUT_SLACK = 64;   // zero bytes after the member's data, for 8-byte loads
extern uint8_t input_block[INPUT_BLOCK_SIZE + INPUT_SLACK];
extern const uint8_t *input_next;  // next byte of the block to take
extern const uint8_t *input_end;   // end of the member's bytes in the block
extern uint32_t input_unread;      // member bytes not read into the block yet
extern uint64_t input_base;        // offset in the member's data of input_block[0]
extern uint64_t input_data_end;    // offset of the member's end: the bytes taken at init plus compsize then

// Reads the next block of the member when input_next has reached
// input_end (arjread.cpp).
void arj_input_fill(void);

// Moves arcfile back to just after the last byte taken (the decoders call
// it when they end).
void arj_input_done(void);

// Takes the next byte of the member for the bit input: while compsize is
// not 0 a byte of the block, counted off compsize and input_countdown;
// afterwards 0, counted in input_zero_bytes.
inline uint8_t arj_take_byte(void) {
    if (compsize == 0) {
        if (input_zero_bytes != UINT16_MAX) input_zero_bytes++;
        return 0;
    }
    compsize = static_cast<int32_t>(static_cast<uint32_t>(compsize) - 1u);
    if (input_next == input_end) arj_input_fill();
    if (input_base + static_cast<uint64_t>(input_next - input_block) >= input_file_end &&
        input_missing_bytes != UINT16_MAX)
        input_missing_bytes++;
    uint8_t byte = *input_next++;
    input_countdown = static_cast<uint16_t>(input_countdown - 1u);
    if (input_countdown == 0) arj_input_period_end();
    return byte;
}

// 16-bit shifts: a shift by 16 or more positions gives 0.
inline uint16_t shl16(uint32_t v, int n) {
    return n >= 16 ? uint16_t{0} : static_cast<uint16_t>((v << n) & 0xFFFFu);
}
inline uint16_t shr16(uint32_t v, int n) {
    return n >= 16 ? uint16_t{0} : static_cast<uint16_t>((v & 0xFFFFu) >> n);
}

// One step of the bit input on a copy of its state (the module's own, or a
// decoder's locals in its loop): discards the next n bits (0 to 20), after
// which buf shows the 16 bits that follow them.  The stream's bits beyond
// buf are the low count bits of sub, then the bytes that take() gives.
template <typename TakeByte>
inline void bit_advance(uint16_t &buf, uint8_t &sub, int16_t &count, int n, TakeByte take) {
    int left = n;
    buf = shl16(buf, left);
    while (left > count) {
        left -= count;
        buf = static_cast<uint16_t>(buf | shl16(sub, left));
        sub = take();
        count = BYTE_BITS;
    }
    count = static_cast<int16_t>(count - left);
    buf = static_cast<uint16_t>(buf | shr16(sub, count));
}

// Discards the next n bits (0 to 20) of the stream; bitbuf then shows the
// 16 bits after them.
inline void fillbuf(int16_t n) {
    bit_advance(bitbuf, subbitbuf, bitcount, n, arj_take_byte);
}

// The bit input of the decoders' loops: the same stream from the same
// block, in a 64-bit register refilled 8 bytes at a time, on a copy of the
// state that the compiler keeps in registers.  Its bytes are loaded ahead
// of what fillbuf would have taken; what fillbuf takes follows from the
// bit position alone: with P bits consumed since the member's start,
// bitbuf shows bits P to P + 15, so fillbuf has taken exactly
// ceil((P + 16) / 8) bytes.  arj_bits_settle counts those bytes off compsize
// and input_countdown, calling arjhook_input4k where fillbuf would have,
// and counts the zero bytes past the member's end; the decoders settle
// before every sink write and at the end, so the progress calls fall
// between the same sink writes as fillbuf's.
struct arj_bit_reader {
    uint64_t reg;          // the next avail bits of the stream, first in bit 63
    int avail;             // valid bits of reg, 0 to 63
    const uint8_t *next;   // next byte of input_block to load into reg
    const uint8_t *limit;  // an 8-byte load at next is inside the block while next < limit
    uint64_t settled;      // bytes counted off so far (fillbuf's taken bytes at the last settle)
};

constexpr int BIT_READER_BITS = 64;  // width of reg
constexpr int BIT_READER_REFILLED = 56;  // valid bits after a refill, at least

// The end of what an 8-byte load may touch, and the limit for next below it.
void arj_bits_set_limit(arj_bit_reader &r);
// Refill where the block ends: reads its next part, or past the member's
// end loads its zero bytes (arjread.cpp).
void arj_bits_refill_slow(arj_bit_reader &r);
// Counts the bytes fillbuf would have taken by now off compsize and
// input_countdown, with its progress calls, and the zero bytes past the
// member's end into input_zero_bytes.  consumed_back: bits of reg that the
// caller has read but the bit input has not yet consumed (method 4's
// second register), so the position is the bit input's.
void arj_bits_settle(arj_bit_reader &r, int consumed_back = 0);

// Makes avail 56 or more; the bytes fillbuf takes do not change.
inline void arj_bits_refill(arj_bit_reader &r) {
    if (r.next < r.limit) {
        uint64_t word;
        __builtin_memcpy(&word, r.next, sizeof word);
        r.reg |= __builtin_bswap64(word) >> r.avail;
        r.next += (BIT_READER_BITS - 1 - r.avail) >> 3;
        r.avail |= BIT_READER_REFILLED;
        return;
    }
    // Through a copy, so that r's own address is never taken and a loop
    // can keep it in registers.
    arj_bit_reader t = r;
    arj_bits_refill_slow(t);
    r = t;
}

// Copies the bit input's state into r.
void arj_bits_load(arj_bit_reader &r);

// Writes r back into the bit input's state, compsize and input_countdown
// counted down by the bytes taken (settled); r stays usable.  back as for
// arj_bits_settle: the first back bits of reg are not the bit input's.
void arj_bits_store(arj_bit_reader &r, int back = 0);

// The next 16 bits of the stream: bitbuf.  Needs avail >= 16.
inline uint32_t arj_bits_peek(const arj_bit_reader &r) {
    return static_cast<uint32_t>(r.reg >> (BIT_READER_BITS - BITBUF_BITS));
}

// Consumes n bits (at most avail).
inline void arj_bits_drop(arj_bit_reader &r, int n) {
    r.reg <<= n;
    r.avail -= n;
}

// fillbuf(n) on r, n from 0 to 20: consumes n bits and keeps 16 or more.
inline void arj_bits_skip(arj_bit_reader &r, int n) {
    if (r.avail < n + BITBUF_BITS) arj_bits_refill(r);
    arj_bits_drop(r, n);
}

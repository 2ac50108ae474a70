// Standard input (or any descriptor) held as a stream the loader can read
// from its start and seek in, bounded by what the input's own header
// claims.
//
// d8_read (d8/decomp8.h) needs a stream it can rewind: it looks at the
// first bytes to choose its road, and the ARJ road searches for the main
// header and seeks over extended headers.  A regular file read from its
// start is such a stream already and is handed over as it is (a stream on
// a second descriptor of it).  Anything else (a pipe, a terminal, a
// character device such as /dev/zero, a regular file not at its start) is
// copied into an unnamed temporary file, the spool, but only as far as
// the loader can look:
//
//   - the first bytes decide.  Neither the D8 signature "GdbG" nor the
//     ARJ mark 0x60 0xEA, or a D8 header that the loader refuses or whose
//     picture cannot decode on the header alone: the first read is the
//     spool, and the loader's verdict on it is the one the whole input
//     would get (it never reads past the header then);
//   - a sound D8 header: the file is the 24-byte header, palette_size,
//     code_size and pixel_size bytes, and nothing after it.  The spool
//     takes that many bytes and one more, so that a file that goes on
//     past its pixel stream is still refused as too long;
//   - an archive: the main header (found by the extractor's own search),
//     the first member's header after it, then its data of compsize
//     bytes; the extractor reads nothing after that data.  The spool
//     takes the archive up to the end of that data and one byte more.
//
// The input is read and the spool written in blocks of a fixed size;
// nothing is allocated by what a header claims, so an endless or damaged
// input costs at most its claim of disk, and a claim the disk cannot hold
// is said as the input's own fault.
#pragma once

#include <cstdint>
#include <cstdio>

// Statuses of spool_input.
constexpr int SPOOL_OK = 0;          // a stream is returned
constexpr int SPOOL_ERR_READ = 1;    // a read of the input failed: sys_errno
constexpr int SPOOL_ERR_OPEN = 2;    // no stream could be made (dup, fdopen, the temporary file): sys_errno
constexpr int SPOOL_ERR_WRITE = 3;   // the spool failed before the input claimed a size, or with an error
                                     //   that is no lack of room (EIO): sys_errno; the system's fault
constexpr int SPOOL_ERR_CLAIM = 4;   // the spool cannot hold the claimed bytes (EFBIG past the file-size
                                     //   limit, ENOSPC, EDQUOT): claimed, spooled, sys_errno
constexpr int SPOOL_ERR_MEMORY = 5;  // no block buffer, or no work arrays for the archive's headers

// What the first bytes made of the input.
constexpr int SPOOL_KIND_FILE = 0;     // a regular file at its start: handed over, nothing spooled
constexpr int SPOOL_KIND_FOREIGN = 1;  // no D8 signature and no ARJ mark (also: the input is empty)
constexpr int SPOOL_KIND_D8 = 2;       // begins with "GdbG"
constexpr int SPOOL_KIND_ARJ = 3;      // begins with 0x60 0xEA

// Where the spool stops, and why.
constexpr int SPOOL_END_INPUT = 0;    // the input ended first: the spool is all of it (SPOOL_KIND_FILE too)
constexpr int SPOOL_END_PREFIX = 1;   // the first bytes decide (no signature, a D8 header the loader refuses
                                      //   or that dooms the picture, archive headers that fail): no more read
constexpr int SPOOL_END_CLAIM = 2;    // at the claimed length and one byte more: the rest is not read
constexpr int SPOOL_END_HEADERS = 3;  // archive headers that run on past SPOOL_ARJ_HEADERS_MAX bytes: cut
                                      //   there, so the loader finds them ending early

// Bytes of the first read: the loader's verdict on an input without a
// signature needs its first 24 bytes at most.
constexpr uint32_t SPOOL_FIRST_READ = 4096;
// The input is read and the spool written in blocks of this size.
constexpr uint32_t SPOOL_BLOCK = 65536;
// An archive's headers are parsed on a spooled prefix of this many bytes
// first, doubled while the parse runs past it, up to SPOOL_ARJ_HEADERS_MAX.
constexpr uint32_t SPOOL_ARJ_PREFIX = 65536;
constexpr uint32_t SPOOL_ARJ_HEADERS_MAX = 4 * 1024 * 1024;

// What became of the input.
struct spool_result {
    int status;        // SPOOL_OK or SPOOL_ERR_*
    int sys_errno;     // the errno of a failure, else 0
    int kind;          // SPOOL_KIND_*
    int end;           // SPOOL_END_*, once the kind is known
    uint64_t claimed;  // D8: header, palette, code and pixel bytes; ARJ: the archive up to its first member's
                       //   data's end; 0 while nothing is claimed
    uint64_t spooled;  // bytes held in the spool
    uint64_t taken;    // bytes read from the input (a first read may hold more than the spool keeps)
};

// Holds the input open on fd as a seekable stream, positioned at its
// start, with an empty buffer: what d8_read takes (it closes it).  fd
// itself stays open and its own offset moves by what was read.  Returns
// the stream with r->status SPOOL_OK, or null with the reason in r.  A
// read that a signal interrupts (EINTR) is made again; a descriptor in
// non-blocking mode is waited on, not changed.  The loader's and the
// extractor's module state are left as a load of the header alone leaves
// them (d8_read starts both afresh); the extractor's work arrays are
// released.
FILE *spool_input(int fd, spool_result *r);

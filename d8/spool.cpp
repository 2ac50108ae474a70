// The spool of standard input: see spool.h for what is held and why.
//
// The input is read with plain read calls into one block buffer and the
// block written to the end of the spool with pwrite, so the spool's own
// descriptor offset stays where stdio expects it.  An archive's headers
// are parsed by the extractor's own header search and reader, through a
// second stream on the spool, over the prefix spooled so far: a parse
// that reached the prefix's end (its stream saw the end of the file) is
// made again over a prefix twice as long, since the bytes it lacked may
// change its course; a parse that failed inside the prefix failed on
// bytes that the whole input has at the same places, and so would the
// extractor's, which reads them the same way.
#include "d8/spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arj/arjhdr.h"
#include "arj/crc32.h"
#include "d8/decomp8.h"
#include "platform/heap.h"

namespace {

constexpr uint8_t D8_SIGNATURE[4] = {'G', 'd', 'b', 'G'};

// A header search over a spooled prefix ends inside it when the prefix
// holds the last position the search may try and the largest header
// there: magic, body size, body and CRC.
static_assert(SPOOL_ARJ_PREFIX >= uint32_t{ARJ_SCAN_LIMIT} + 4 + ARJ_HDR_MAX + 4,
              "the header search ends inside the first prefix");
static_assert(SPOOL_FIRST_READ >= D8_HEADER_SIZE && SPOOL_FIRST_READ <= SPOOL_BLOCK,
              "the first read holds a D8 header and fits the block buffer");
static_assert(SPOOL_ARJ_PREFIX <= SPOOL_ARJ_HEADERS_MAX, "the first prefix is within the bound");

// The spool being filled.
struct spool_state {
    int in;           // the input's descriptor
    FILE *file;       // the spool, an unnamed temporary file
    int out;          // its descriptor
    uint8_t *block;   // SPOOL_BLOCK bytes
    int ended;        // 1 once a read found the input's end
    spool_result *r;  // the caller's record
};
spool_state s;

// Ends the spooling with status and errno err: null, the spool removed.
FILE *fail(int status, int err) {
    s.r->status = status;
    s.r->sys_errno = err;
    if (s.file != nullptr) std::fclose(s.file);  // an unnamed file: its bytes go with it
    s.file = nullptr;
    heap_free(s.block);
    s.block = nullptr;
    return nullptr;
}

// One read call of at most count bytes of the input: the bytes read, 0 at
// its end, -1 with errno set.  A signal that interrupts the call before
// any byte has moved says nothing about the input, so the call is made
// again; a descriptor in non-blocking mode (the caller's, shared with
// whoever else holds it: its mode is not changed) is waited on until it
// has bytes or its end.
long read_input(void *buffer, size_t count) {
    for (;;) {
        ssize_t got = read(s.in, buffer, count);
        if (got >= 0) {
            if (got == 0) s.ended = 1;
            s.r->taken += static_cast<uint64_t>(got);
            return static_cast<long>(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        struct pollfd p = {s.in, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

// Writes count bytes of data at the spool's end.  0, or the errno of the
// write that failed (a write that takes nothing counts as ENOSPC).
int write_spool(const uint8_t *data, size_t count) {
    while (count > 0) {
        ssize_t put = pwrite(s.out, data, count, static_cast<off_t>(s.r->spooled));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno != 0 ? errno : EIO;
        if (put == 0) return ENOSPC;
        data += put;
        count -= static_cast<size_t>(put);
        s.r->spooled += static_cast<uint64_t>(put);
    }
    return 0;
}

// The status of a spool write that failed with err: once the input has
// claimed its size, a spool that runs out of room (the file-size limit,
// the file system or the quota) cannot hold what the input claims, which
// is the input's case; any other failure is the system's.
int write_status(int err, int claimed) {
    if (claimed && (err == EFBIG || err == ENOSPC || err == EDQUOT)) return SPOOL_ERR_CLAIM;
    return SPOOL_ERR_WRITE;
}

// Reads the input on into the spool until it holds upto bytes or the
// input ends, a block at a time, reading no byte past upto.  0, or -1
// with the failure in the record (claimed: the bound is the input's claim).
int spool_upto(uint64_t upto, int claimed) {
    while (!s.ended && s.r->spooled < upto) {
        uint64_t want = upto - s.r->spooled;
        size_t count = want < SPOOL_BLOCK ? static_cast<size_t>(want) : SPOOL_BLOCK;
        long got = read_input(s.block, count);
        if (got < 0) {
            s.r->status = SPOOL_ERR_READ;
            s.r->sys_errno = errno;
            return -1;  // the input cannot be read
        }
        int err = write_spool(s.block, static_cast<size_t>(got));
        if (err != 0) {
            s.r->status = write_status(err, claimed);
            s.r->sys_errno = err;
            return -1;  // the spool takes no more
        }
    }
    return 0;
}

// The claimed length of a D8 file whose first 24 bytes are hdr (they
// begin with "GdbG"), or 0 when the header decides the load on its own:
// a header the loader refuses (type, palette size), or one whose picture
// cannot decode (the loader then reads nothing after it).  The loader
// itself judges a load of the header alone, so its rules stay in one
// place.
uint64_t d8_claim(const uint8_t *hdr) {
    d8_image img;
    std::memset(&img, 0, sizeof img);
    std::memcpy(&img.hdr, hdr, D8_HEADER_SIZE);  // the file's layout, as the loader takes it
    const d8_header h = img.hdr;
    if (d8_check_header(&img) != D8_OK) return 0;  // refused as it is
    d8_load_start(&img);
    d8_push(hdr, static_cast<uint16_t>(D8_HEADER_SIZE));
    d8_load_finish();  // fails for want of a palette or streams, or dooms the picture; allocates nothing
    if (d8_load_state() == D8_STATE_DOOMED) return 0;  // the header's verdict: nothing after it is read
    // The file is its header and three pieces, and nothing after them.
    return uint64_t{D8_HEADER_SIZE} + h.palette_size + h.code_size + h.pixel_size;
}

// Outcomes of a parse of an archive's headers over the spool.
constexpr int PARSE_DONE = 0;      // the first member's header is read: *data_end set
constexpr int PARSE_FAILED = 1;    // the headers fail inside the spool: their verdict is known
constexpr int PARSE_TOO_SHORT = 2;  // the parse reached the spool's end: more bytes may change it
constexpr int PARSE_NO_STREAM = 3;  // no stream on the spool: errno

// Finds the main header of the archive in the spool and reads it and the
// first member's header, as the extractor does, through a stream of its
// own on the spool.  *data_end gets the offset where the member's data
// ends.  The work arrays must exist and the CRC table be made.
int parse_arj(uint64_t *data_end) {
    int fd = fcntl(s.out, F_DUPFD_CLOEXEC, 0);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        int err = errno;
        if (fd >= 0) close(fd);
        errno = err;
        return PARSE_NO_STREAM;
    }
    // The second descriptor shares the spool's offset, which an earlier
    // parse left anywhere: the search begins at the start.
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        int err = errno;
        std::fclose(f);
        errno = err;
        return PARSE_NO_STREAM;
    }
    arj_read_errno = 0;
    int status = ARJ_OK;
    int32_t pos = arj_find_header(f);
    if (pos < 0) status = -pos;  // no header below the limit, or the spool ended first
    else if (std::fseek(f, pos, SEEK_SET) != 0) status = ARJ_ERR_READ;
    if (status == ARJ_OK) status = arj_read_header(1, f);  // the main header
    if (status == ARJ_OK) status = arj_read_header(0, f);  // the first member's
    long at = std::ftell(f);
    int outcome = PARSE_FAILED;
    if (status == ARJ_OK && at >= 0) {
        *data_end = static_cast<uint64_t>(at) + static_cast<uint32_t>(compsize);
        outcome = PARSE_DONE;
    } else if (std::feof(f) || (at >= 0 && static_cast<uint64_t>(at) >= s.r->spooled)) {
        outcome = PARSE_TOO_SHORT;  // it read (or skipped) up to the spool's end
    }
    std::fclose(f);
    arj_read_errno = 0;
    return outcome;
}

// Spools an archive: a prefix, grown until its headers parse or fail
// inside it, then up to the end of the first member's data and one byte
// more.  0, or -1 with the failure in the record.
int spool_arj(void) {
    if (spool_upto(SPOOL_ARJ_PREFIX, 0) != 0) return -1;
    if (!arj_alloc_arrays()) {
        s.r->status = SPOOL_ERR_MEMORY;
        return -1;  // no work arrays
    }
    arj_make_crctable();
    uint64_t data_end = 0;
    int outcome = PARSE_TOO_SHORT;
    for (;;) {
        outcome = parse_arj(&data_end);
        if (outcome != PARSE_TOO_SHORT) break;
        if (s.ended) break;  // the spool is the whole input: the parse's verdict is the input's
        if (s.r->spooled >= SPOOL_ARJ_HEADERS_MAX) break;  // headers without end
        uint64_t next = 2 * s.r->spooled;
        if (next > SPOOL_ARJ_HEADERS_MAX) next = SPOOL_ARJ_HEADERS_MAX;
        if (spool_upto(next, 0) != 0) {
            arj_free_arrays();
            return -1;
        }
    }
    int err = errno;
    arj_free_arrays();  // d8_read allocates its own
    if (outcome == PARSE_NO_STREAM) {
        s.r->status = SPOOL_ERR_OPEN;
        s.r->sys_errno = err;
        return -1;
    }
    if (outcome == PARSE_FAILED) {
        s.r->end = s.ended ? SPOOL_END_INPUT : SPOOL_END_PREFIX;
        return 0;
    }
    if (outcome == PARSE_TOO_SHORT) {
        s.r->end = s.ended ? SPOOL_END_INPUT : SPOOL_END_HEADERS;
        return 0;
    }
    s.r->claimed = data_end;
    uint64_t bound = data_end + 1;
    if (s.r->spooled > bound) {
        // The prefix went past the member: the bytes after its data and
        // the one more are dropped, as a read up to the bound would not
        // have taken them.
        if (ftruncate(s.out, static_cast<off_t>(bound)) != 0) {
            s.r->status = SPOOL_ERR_WRITE;
            s.r->sys_errno = errno;
            return -1;
        }
        s.r->spooled = bound;
        s.r->end = SPOOL_END_CLAIM;
        return 0;
    }
    if (spool_upto(bound, 1) != 0) return -1;
    s.r->end = s.r->spooled >= bound ? SPOOL_END_CLAIM : SPOOL_END_INPUT;
    return 0;
}

// A stream on a second descriptor of the regular file open on fd.
FILE *stream_in_place(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(SPOOL_ERR_OPEN, errno);
    FILE *f = fdopen(copy, "rb");
    if (f == nullptr) {
        int err = errno;
        close(copy);
        return fail(SPOOL_ERR_OPEN, err);
    }
    s.r->status = SPOOL_OK;
    return f;
}

}  // namespace

FILE *spool_input(int fd, spool_result *r) {
    std::memset(r, 0, sizeof *r);
    s = spool_state{fd, nullptr, -1, nullptr, 0, r};
    r->kind = SPOOL_KIND_FOREIGN;
    r->end = SPOOL_END_INPUT;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0) {
        r->kind = SPOOL_KIND_FILE;
        return stream_in_place(fd);  // the file itself can be read from its start and seeked in
    }
    s.block = static_cast<uint8_t *>(heap_alloc(SPOOL_BLOCK));
    if (s.block == nullptr) return fail(SPOOL_ERR_MEMORY, 0);
    s.file = std::tmpfile();
    if (s.file == nullptr) return fail(SPOOL_ERR_OPEN, errno);
    s.out = fileno(s.file);

    // The first bytes: as many as one read brings, and at least the 24 of
    // a D8 header unless the input ends first, which is all the loader
    // looks at to choose its road.
    size_t got = 0;
    while (got < D8_HEADER_SIZE && !s.ended) {
        long n = read_input(s.block + got, SPOOL_FIRST_READ - got);
        if (n < 0) return fail(SPOOL_ERR_READ, errno);
        got += static_cast<size_t>(n);
    }
    const uint8_t *first = s.block;
    uint64_t keep = got;  // of the first bytes, those the spool keeps
    int claimed = 0;
    if (got >= 2 && first[0] == ARJ_MAGIC_FIRST && first[1] == ARJ_MAGIC_SECOND) {
        r->kind = SPOOL_KIND_ARJ;  // d8_read's test: the archive road
    } else if (got >= sizeof D8_SIGNATURE && std::memcmp(first, D8_SIGNATURE, sizeof D8_SIGNATURE) == 0) {
        r->kind = SPOOL_KIND_D8;
        uint64_t claim = got >= D8_HEADER_SIZE ? d8_claim(first) : 0;
        if (claim > 0) {
            r->claimed = claim;
            claimed = 1;
            if (keep > claim + 1) keep = claim + 1;  // a short file with more after it
        }
    }
    int err = write_spool(first, static_cast<size_t>(keep));
    if (err != 0) return fail(write_status(err, claimed), err);

    if (r->kind == SPOOL_KIND_ARJ) {
        if (spool_arj() != 0) return fail(r->status, r->sys_errno);
    } else if (claimed) {
        if (spool_upto(r->claimed + 1, 1) != 0) return fail(r->status, r->sys_errno);
        r->end = r->spooled > r->claimed ? SPOOL_END_CLAIM : SPOOL_END_INPUT;
    } else {
        // No signature, or a header that decides on its own: the loader's
        // verdict on these bytes is the whole input's.
        r->end = s.ended ? SPOOL_END_INPUT : SPOOL_END_PREFIX;
    }
    heap_free(s.block);
    s.block = nullptr;
    FILE *spool = s.file;
    s.file = nullptr;
    // The spool's stream was never used through stdio: a seek puts its
    // offset at the start for d8_read's first read calls.
    if (std::fseek(spool, 0, SEEK_SET) != 0) {
        s.file = spool;
        return fail(SPOOL_ERR_WRITE, errno);
    }
    r->status = SPOOL_OK;
    return spool;
}

// ARJ header search and header reader, and the reads of the archive.  See
// arjhdr.h for the archive layout.
//
// Every read of the archive goes through read_char or arj_read_bytes: a
// read that a signal interrupted (EINTR) is taken up again, and a failed
// read is recorded in arj_read_errno and then seen as the end of the file
// by the code that asked, so the extraction stops where it would stop there.
//
// Headers are read through the stream's own buffer one character at a
// time (getc_unlocked: a pointer increment per byte).  The header search
// looks for the magic at every position below ARJ_SCAN_LIMIT and accepts
// the first candidate whose body size is at most ARJ_HDR_MAX and whose
// body CRC matches.  Header fields always come from the fixed offsets 0 to
// 29 of the body buffer and the name from offset first_hdr_size; bytes past
// a short body are whatever the buffer held before, never memory outside it.
#include "arj/arjhdr.h"

#include <cerrno>
#include <cstdio>

#include "arj/arjmem.h"
#include "arj/crc32.h"
#include "platform/heap.h"

uint8_t *header = nullptr;
char *filename = nullptr;

uint16_t hdr_body_size = 0;
uint16_t hdr_cursor = 0;
uint8_t first_hdr_size = 0;
uint8_t archiver_version = 0;
uint8_t version_needed = 0;
uint8_t host_system = 0;
uint8_t hdr_flags = 0;
uint16_t pack_method = 0;
uint16_t file_type = 0;
int32_t compsize = 0;
int32_t origsize = 0;
uint32_t member_crc = 0;
const uint8_t *hdr_filename = nullptr;

FILE *arcfile = nullptr;
int arj_read_errno = 0;

namespace {

constexpr int BYTE_MASK = 0xFF;  // low byte of a character (and of EOF)

// A read of the archive failed with err (0 when the stream kept no
// errno): the first such failure is the one reported.
void note_read_error(int err) {
    if (arj_read_errno == 0) arj_read_errno = err != 0 ? err : EIO;
}

// After a read that came short of what it asked for: 1 when a signal
// interrupted it (EINTR), with the stream's error indicator cleared so
// that the read can be taken up again; else 0, a failed read recorded.
// errno must be the read's own: arj_read_bytes clears it before each
// read, and a read of getc that fails sets it, so a stale value is not
// taken for it.
int read_interrupted(FILE *stream) {
    if (!ferror(stream)) return 0;  // the end of the file
    if (errno == EINTR) {
        clearerr(stream);
        return 1;
    }
    note_read_error(errno);
    return 0;
}

// One character of the stream; EOF stays distinguishable.  The stream's
// error indicator sends a character it could not deliver to
// read_char_again, with errno still that of the read that failed: it is
// looked at before anything else can change it.  The stream's own next
// read would take the file up again and could deliver the character, but
// the indicator would stay set (the readers above take it for the end of
// the file) and the failure would go unrecorded; so an interrupted read
// (EINTR) is made again with the indicator cleared, as often as a signal
// interrupts it, and any other failure is recorded and ends the reading
// here, the indicator left set.
int read_char_again(FILE *stream) {
    int ch = EOF;
    while (read_interrupted(stream)) {
        errno = 0;
        ch = getc_unlocked(stream);
        if (ch != EOF) break;  // the read taken up again delivered it
    }
    return ch;
}
inline int read_char(FILE *stream) {
    int ch = getc_unlocked(stream);
    if (ch == EOF && ferror(stream)) ch = read_char_again(stream);
    return ch;
}

// The stream cannot deliver more: its end, or a failed read.
int stream_ended(FILE *stream) { return feof(stream) || ferror(stream); }

uint8_t hdr_take_u8(void) {
    if (hdr_cursor >= ARJ_HDR_MAX) return 0;  // never read past the buffer
    uint8_t b = header[hdr_cursor];
    hdr_cursor = static_cast<uint16_t>((hdr_cursor + 1u) & 0xFFFFu);
    return b;
}

}  // namespace

int arj_alloc_arrays(void) {
    if (header == nullptr) header = static_cast<uint8_t *>(heap_alloc_zero(ARJ_HDR_MAX));
    if (filename == nullptr) filename = static_cast<char *>(heap_alloc_zero(ARJ_NAME_MAX));
    int table = crc32_alloc_table();
    if (header != nullptr && filename != nullptr && table) return 1;  // all three exist
    // The first of them that got no memory.
    uint32_t failed = header == nullptr     ? ARJ_HDR_MAX
                      : filename == nullptr ? ARJ_NAME_MAX
                                            : CRC_SLICES * CRC_TABLE_SIZE * sizeof(uint32_t);
    arj_note_memory(ARJ_MEMORY_READER, failed);
    arj_free_arrays();
    return 0;  // an allocation failed: none is kept
}

void arj_free_arrays(void) {
    heap_free(header);
    header = nullptr;
    heap_free(filename);
    filename = nullptr;
    crc32_free_table();
}

void arj_copy_name(char *dest, const char *src, int n) {
    if (n < 1) return;  // no room even for the terminating zero
    int i = 0;
    while (i < n - 1 && src[i] != '\0') {
        dest[i] = src[i];
        i++;
    }
    dest[i] = '\0';
}

size_t arj_read_bytes(void *buffer, size_t count, FILE *stream) {
    size_t got = 0;
    do {
        errno = 0;
        got += std::fread(static_cast<uint8_t *>(buffer) + got, 1, count - got, stream);
    } while (got < count && read_interrupted(stream));
    return got;
}

int arj_read_block(void *buffer, uint16_t size, uint16_t count, FILE *stream) {
    uint16_t total = static_cast<uint16_t>((static_cast<uint32_t>(size) * count) & 0xFFFFu);
    // One block copy out of the stream's buffer, refilled as often as a
    // character at a time would refill it: the same bytes, and the stream
    // left with the same position and end-of-file and error indicators.
    size_t got = total > 0 ? arj_read_bytes(buffer, total, stream) : 0;
    if (size == 0) return count;  // items of no bytes are always complete
    return static_cast<int>(got / size);
}

int arj_read_crc_block(uint8_t *buffer, uint16_t count, FILE *stream) {
    int got = arj_read_block(buffer, 1, count, stream);
    crc32_update(buffer, static_cast<uint16_t>(got));
    return got;
}

uint16_t arj_read_u16(FILE *stream) {
    uint32_t lo = static_cast<uint32_t>(read_char(stream) & BYTE_MASK);
    uint32_t hi = static_cast<uint32_t>(read_char(stream) & BYTE_MASK);
    return static_cast<uint16_t>(lo | (hi << 8));
}

uint32_t arj_read_u32(FILE *stream) {
    uint32_t lo = arj_read_u16(stream);
    uint32_t hi = arj_read_u16(stream);
    return lo | (hi << 16);
}

uint16_t hdr_take_u16(void) {
    uint32_t lo = hdr_take_u8();
    uint32_t hi = hdr_take_u8();
    return static_cast<uint16_t>(lo | (hi << 8));
}

uint32_t hdr_take_u32(void) {
    uint32_t lo = hdr_take_u16();
    uint32_t hi = hdr_take_u16();
    return lo | (hi << 16);
}

void arj_strip_high_bit(char *s) {
    for (; *s != '\0'; s++) *s = static_cast<char>(static_cast<unsigned char>(*s) & 0x7Fu);
}

void arj_convert_separators(char *s) {
    for (; *s != '\0'; s++) {
        if (*s == '/') *s = '\\';
    }
}

int32_t arj_find_header(FILE *stream) {
    long start = ftell(stream);
    if (start < 0) return -ARJ_ERR_READ;  // the stream has no position to search from
    int32_t p = start > ARJ_SCAN_LIMIT ? ARJ_SCAN_LIMIT : static_cast<int32_t>(start);
    while (p < ARJ_SCAN_LIMIT) {
        if (fseek(stream, p, SEEK_SET) != 0) return -ARJ_ERR_READ;  // cannot reach the position
        // Scan for the magic; each position is read once, so the character
        // after a lone 0x60 is the next position's character.
        int32_t q = p;
        int ch = read_char(stream);
        for (;;) {
            if (q >= ARJ_SCAN_LIMIT) return -ARJ_ERR_NO_HEADER;  // no header below the limit
            if (ch == EOF) return -ARJ_ERR_READ;  // the file ended first, or a read failed
            if (ch != ARJ_MAGIC_FIRST) {
                ch = read_char(stream);
                q++;
                continue;
            }
            ch = read_char(stream);
            if (ch == ARJ_MAGIC_SECOND) break;
            q++;
        }
        hdr_body_size = arj_read_u16(stream);
        if (hdr_body_size <= ARJ_HDR_MAX) {
            crc = CRC_PRESET;
            arj_read_crc_block(header, hdr_body_size, stream);
            if (stream_ended(stream)) return -ARJ_ERR_READ;  // the file ended inside the body, or a read failed
            if (arj_read_u32(stream) == (crc ^ CRC_PRESET)) {
                if (fseek(stream, q, SEEK_SET) != 0) return -ARJ_ERR_READ;  // cannot go back
                return q;
            }
        }
        p = q + 1;
    }
    return -ARJ_ERR_NO_HEADER;  // no header below the limit
}

int arj_read_header(int first, FILE *stream) {
    uint16_t magic = arj_read_u16(stream);
    if (ferror(stream)) return ARJ_ERR_READ;  // a read failed: what was there is not known
    if (magic != ARJ_MAGIC) {
        return first ? ARJ_ERR_NO_HEADER : ARJ_ERR_BAD_HEADER;  // no magic
    }
    hdr_body_size = arj_read_u16(stream);
    if (stream_ended(stream)) return ARJ_ERR_READ;  // the file ended inside the size field, or a read failed
    if (hdr_body_size == 0) return ARJ_ERR_END_HEADER;  // end of archive
    if (hdr_body_size > ARJ_HDR_MAX) return ARJ_ERR_BAD_HEADER;  // body too large
    crc = CRC_PRESET;
    arj_read_crc_block(header, hdr_body_size, stream);
    if (stream_ended(stream)) return ARJ_ERR_READ;  // the file ended inside the body, or a read failed
    uint32_t stored_crc = arj_read_u32(stream);
    if (ferror(stream)) return ARJ_ERR_READ;  // a read failed inside the CRC
    if (stored_crc != (crc ^ CRC_PRESET)) return ARJ_ERR_HEADER_CRC;  // damaged body

    hdr_cursor = 0;
    first_hdr_size = hdr_take_u8();
    archiver_version = hdr_take_u8();
    version_needed = hdr_take_u8();
    host_system = hdr_take_u8();
    hdr_flags = hdr_take_u8();
    pack_method = hdr_take_u8();
    file_type = hdr_take_u8();
    hdr_take_u8();  // reserved
    hdr_take_u32();  // time stamp
    compsize = static_cast<int32_t>(hdr_take_u32());
    origsize = static_cast<int32_t>(hdr_take_u32());
    member_crc = hdr_take_u32();
    hdr_take_u16();  // position of the name within the path
    hdr_take_u16();  // access mode
    hdr_take_u16();  // host data

    // The name starts at an offset of at most 255 and is cut to
    // ARJ_NAME_MAX - 1 characters, so the copy stays inside header.
    hdr_filename = header + first_hdr_size;
    arj_copy_name(filename, reinterpret_cast<const char *>(hdr_filename), ARJ_NAME_MAX);
    if (host_system != ARJ_HOST_DOS) arj_strip_high_bit(filename);
    if (hdr_flags & ARJ_FLAG_SLASHES) arj_convert_separators(filename);

    for (;;) {
        uint16_t ext_size = arj_read_u16(stream);
        if (stream_ended(stream)) return ARJ_ERR_READ;  // the file ended where a size belongs, or a read failed
        if (ext_size == 0) break;
        // Contents and their CRC, which is not checked.  Past the end of
        // the file the next size read reports it.
        if (fseek(stream, static_cast<long>(ext_size) + ARJ_EXT_CRC_SIZE, SEEK_CUR) != 0) return ARJ_ERR_READ;  // cannot skip
    }
    return ARJ_OK;
}

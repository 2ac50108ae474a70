// ARJ header search and reader, CRC-32, member checks, stored copy, output
// sink and bit input.  See arjread.h for the archive layout.
//
// Every read of the archive goes through read_char or read_bytes: a read
// that a signal interrupted (EINTR) is taken up again, and a failed read
// is recorded in arj_read_errno and then seen as the end of the file by
// the code that asked, so the extraction stops where it would stop there.
//
// Headers are read through the stream's own buffer one character at a
// time (getc_unlocked: a pointer increment per byte); a compressed
// member's data is read in blocks into the input block.  The header search
// looks for the magic at every position below ARJ_SCAN_LIMIT and accepts
// the first candidate whose body size is at most ARJ_HDR_MAX and whose
// body CRC matches.  Header fields always come from the fixed offsets 0 to
// 29 of the body buffer and the name from offset first_hdr_size; bytes past
// a short body are whatever the buffer held before, never memory outside it.
//
// The bit input keeps 16 bits ahead in bitbuf and up to 8 more in
// subbitbuf; fillbuf (arjread.h) moves them along with 16-bit arithmetic,
// so every shift by 16 or more gives 0.  The decoders' 64-bit reader
// (arjread.h) loads ahead from the same block and settles, from its bit
// position, the bytes fillbuf would have taken: what the rest of the
// extractor sees (compsize, the progress calls, the state left behind,
// the file position when the decoder ends) is fillbuf's.
#include "arj/arjread.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "arj/arjunpack.h"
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
int outfile = 0;
int arj_read_errno = 0;

uint16_t bitbuf = 0;
uint8_t subbitbuf = 0;
int16_t bitcount = 0;
uint16_t input_countdown = 0;
uint16_t input_zero_bytes = 0;
uint16_t input_missing_bytes = 0;
uint64_t input_file_end = 0;

uint8_t input_block[INPUT_BLOCK_SIZE + INPUT_SLACK];
const uint8_t *input_next = input_block;
const uint8_t *input_end = input_block;
uint32_t input_unread = 0;
uint64_t input_base = 0;
uint64_t input_data_end = 0;

namespace {

constexpr int BYTE_MASK = 0xFF;  // low byte of a character (and of EOF)
constexpr uint8_t MISSING_BYTE = 0xFF;  // a member byte past the end of the file

// Real bytes read from arcfile into the block since init_getbits: where
// the file stands, counted from the member's first byte.
uint64_t input_file_got = 0;

// A read of the archive failed with err (0 when the stream kept no
// errno): the first such failure is the one reported.
void note_read_error(int err) {
    if (arj_read_errno == 0) arj_read_errno = err != 0 ? err : EIO;
}

// After a read that came short of what it asked for: 1 when a signal
// interrupted it (EINTR), with the stream's error indicator cleared so
// that the read can be taken up again; else 0, a failed read recorded.
// errno was cleared before the read, so a stale value is not taken for
// the read's own.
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
// read_char_again, which takes an interrupted read up again.
int read_char_again(FILE *stream) {
    int ch = EOF;
    do {
        errno = 0;
        ch = getc_unlocked(stream);
    } while (ch == EOF && read_interrupted(stream));
    return ch;
}
inline int read_char(FILE *stream) {
    int ch = getc_unlocked(stream);
    if (ch == EOF && ferror(stream)) ch = read_char_again(stream);
    return ch;
}

// count bytes of the stream into buffer as one block copy out of its
// buffer, as many as it can deliver; interrupted reads are taken up again.
size_t read_bytes(void *buffer, size_t count, FILE *stream) {
    size_t got = 0;
    do {
        errno = 0;
        got += std::fread(static_cast<uint8_t *>(buffer) + got, 1, count - got, stream);
    } while (got < count && read_interrupted(stream));
    return got;
}

// The stream cannot deliver more: its end, or a failed read.
int stream_ended(FILE *stream) { return feof(stream) || ferror(stream); }

uint8_t hdr_take_u8(void) {
    if (hdr_cursor >= ARJ_HDR_MAX) return 0;  // never read past the buffer
    uint8_t b = header[hdr_cursor];
    hdr_cursor = static_cast<uint16_t>(hdr_cursor + 1u);
    return b;
}

}  // namespace

int arj_alloc_arrays(void) {
    if (header == nullptr) header = static_cast<uint8_t *>(heap_alloc_zero(ARJ_HDR_MAX));
    if (filename == nullptr) filename = static_cast<char *>(heap_alloc_zero(ARJ_NAME_MAX));
    int table = crc32_alloc_table();
    if (header != nullptr && filename != nullptr && table) return 1;  // all three exist
    arj_free_arrays();
    return 0;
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

int arj_read_block(void *buffer, uint16_t size, uint16_t count, FILE *stream) {
    uint16_t total = static_cast<uint16_t>(static_cast<uint32_t>(size) * count);
    // One block copy out of the stream's buffer, refilled as often as a
    // character at a time would refill it: the same bytes, and the stream
    // left with the same position and end-of-file and error indicators.
    size_t got = total > 0 ? read_bytes(buffer, total, stream) : 0;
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

int arj_check_member(void) {
    int status = ARJ_OK;
    if (version_needed > ARJ_MAX_VERSION) {
        status = ARJ_ERR_VERSION;
    } else if (hdr_flags & ARJ_FLAG_ENCRYPTED) {
        status = ARJ_ERR_ENCRYPTED;
    } else if (pack_method > ARJ_METHOD_FASTEST ||
               (pack_method == ARJ_METHOD_FASTEST && archiver_version == ARJ_OLD_ARCHIVER)) {
        // Method 4 of archiver version 1 is a different format.
        status = ARJ_ERR_METHOD;
    } else if (file_type != ARJ_FILE_BINARY && file_type != ARJ_FILE_TEXT) {
        status = ARJ_ERR_FILE_TYPE;
    }
    if (status != ARJ_OK) arj_skip_member_data();
    return status;  // the first check that applies, or ARJ_OK
}

void arj_skip_member_data(void) {
    // compsize is the header's unsigned 32-bit size; skip forward by it.
    fseek(arcfile, static_cast<long>(static_cast<uint32_t>(compsize)), SEEK_CUR);
}

int arj_copy_stored(void) {
    uint8_t *buffer = static_cast<uint8_t *>(heap_alloc(ARJ_COPY_CHUNK));
    if (buffer == nullptr) return ARJ_ERR_MEMORY;  // no copy buffer
    long pos = ftell(arcfile);
    if (pos < 0) pos = 0;
    // The first chunk ends at a multiple of ARJ_COPY_CHUNK in the file, so
    // every later read is aligned.
    uint16_t chunk = static_cast<uint16_t>(ARJ_COPY_CHUNK - pos % ARJ_COPY_CHUNK);
    if (compsize < chunk) chunk = static_cast<uint16_t>(compsize > 0 ? compsize : 0);
    while (compsize > 0) {
        if (arj_read_block(buffer, 1, chunk, arcfile) < chunk) {
            heap_free(buffer);
            buffer = nullptr;
            return ARJ_ERR_READ;  // the member's data ends early
        }
        compsize -= chunk;
        int status = arj_sink_write(buffer, chunk);
        if (status != ARJ_OK) {
            heap_free(buffer);
            buffer = nullptr;
            return status;  // the output has failed: the rest would be lost
        }
        chunk = compsize < ARJ_COPY_CHUNK ? static_cast<uint16_t>(compsize) : ARJ_COPY_CHUNK;
        arjhook_input4k();
    }
    heap_free(buffer);
    buffer = nullptr;
    return ARJ_OK;  // all compsize bytes delivered
}

uint32_t arj_stored_in_file(void) {
    struct stat st;
    long pos = ftell(arcfile);
    if (pos < 0 || fstat(fileno(arcfile), &st) != 0 || !S_ISREG(st.st_mode)) return 0;  // size not known
    uint64_t left = st.st_size > pos ? static_cast<uint64_t>(st.st_size - pos) : 0;
    uint32_t claim = static_cast<uint32_t>(compsize);
    return left < claim ? static_cast<uint32_t>(left) : claim;
}

int arj_sink_write(const uint8_t *buffer, uint16_t count) {
    crc32_update(buffer, count);
    if (arjhook_write(buffer, 1, count, outfile) < count) return ARJ_ERR_WRITE;  // the output has failed
    return ARJ_OK;
}

void arj_input_period_end(void) {
    arjhook_input4k();
    input_countdown = INPUT_HOOK_PERIOD;
}

void init_getbits(void) {
    bitbuf = 0;
    subbitbuf = 0;
    bitcount = 0;
    input_zero_bytes = 0;
    input_missing_bytes = 0;
    input_next = input_block;
    input_end = input_block;
    input_unread = static_cast<uint32_t>(compsize);
    input_base = 0;
    input_data_end = input_unread;
    input_file_end = input_data_end;
    input_file_got = 0;
    std::memset(input_block, 0, INPUT_SLACK);  // the zeros after an empty member
    fillbuf(BITBUF_BITS);
    input_countdown = INPUT_HOOK_PERIOD;
}

namespace {

// Appends up to room bytes of the member to the block at input_end, the
// bytes the file does not have as MISSING_BYTE, and the zero bytes after
// the member's end once it is all read.
void read_more(uint32_t room) {
    uint32_t n = input_unread < room ? input_unread : room;
    uint8_t *at = input_block + (input_end - input_block);
    size_t got = read_bytes(at, n, arcfile);
    input_file_got += got;
    if (got < n) {
        uint64_t file_end = input_base + static_cast<uint64_t>(at - input_block) + got;
        if (file_end < input_file_end) input_file_end = file_end;
        std::memset(at + got, MISSING_BYTE, n - got);
    }
    input_end = at + n;
    input_unread -= n;
    if (input_unread == 0) std::memset(at + n, 0, INPUT_SLACK);
}

// fillbuf's taken bytes for the position of r, back bits of reg not yet
// the bit input's: bitbuf shows the 16 bits from the position P on, so
// fillbuf has taken ceil((P + 16) / 8) bytes.
uint64_t taken_at(const arj_bit_reader &r, int back) {
    uint64_t loaded = input_base + static_cast<uint64_t>(r.next - input_block);
    uint64_t p = loaded * BYTE_BITS - static_cast<uint64_t>(r.avail - back);
    return (p + BITBUF_BITS + BYTE_BITS - 1) / BYTE_BITS;
}

}  // namespace

void arj_input_fill(void) {
    input_base += static_cast<uint64_t>(input_end - input_block);
    input_next = input_block;
    input_end = input_block;
    read_more(INPUT_BLOCK_SIZE);
}

void arj_input_done(void) {
    uint64_t taken = compsize != 0 ? input_data_end - static_cast<uint32_t>(compsize) : input_data_end;
    if (taken < input_file_got) {
        // Back to just after the last byte taken, as if read one at a time.
        std::fseek(arcfile, -static_cast<long>(input_file_got - taken), SEEK_CUR);
    }
    input_file_got = taken < input_file_got ? taken : input_file_got;
}

void arj_bits_set_limit(arj_bit_reader &r) {
    const uint8_t *readable_end = input_unread > 0 ? input_end : input_end + INPUT_SLACK;
    r.limit = readable_end - input_block > static_cast<std::ptrdiff_t>(sizeof(uint64_t)) - 1
                  ? readable_end - (sizeof(uint64_t) - 1)
                  : input_block;
}

void arj_bits_refill_slow(arj_bit_reader &r) {
    if (input_unread > 0) {
        // Keep the block's last bytes from 8 before next on (fillbuf's
        // taken count never lags the loaded bytes by more) and read on.
        const uint8_t *keep = r.next - input_block >= static_cast<std::ptrdiff_t>(sizeof(uint64_t))
                                  ? r.next - sizeof(uint64_t)
                                  : input_block;
        size_t shift = static_cast<size_t>(keep - input_block);
        size_t tail = static_cast<size_t>(input_end - keep);
        std::memmove(input_block, keep, tail);
        input_base += shift;
        r.next -= shift;
        input_end = input_block + tail;
        input_next = input_block;  // set again when the state is stored
        read_more(static_cast<uint32_t>(INPUT_BLOCK_SIZE - tail));
    } else if (r.next + sizeof(uint64_t) > input_end + INPUT_SLACK) {
        // Far past the member's end, where every byte is 0: stay among
        // the zeros and count the block as moved on.
        constexpr size_t SLIDE = INPUT_SLACK / 2;
        r.next -= SLIDE;
        input_base += SLIDE;
    }
    arj_bits_set_limit(r);
    arj_bits_refill(r);
}

void arj_bits_settle(arj_bit_reader &r, int consumed_back) {
    uint64_t taken = taken_at(r, consumed_back);
    if (taken <= r.settled) return;
    uint64_t end = input_data_end;
    uint64_t real = (taken < end ? taken : end) - (r.settled < end ? r.settled : end);
    r.settled = taken;
    compsize = static_cast<int32_t>(static_cast<uint32_t>(compsize) - static_cast<uint32_t>(real));
    // The countdown as fillbuf runs it byte by byte: a hook call each time
    // it reaches 0 (from 0 it first wraps to 65535).
    while (real > 0) {
        uint64_t to_hook = input_countdown == 0 ? 65536u : input_countdown;
        if (real < to_hook) {
            input_countdown = static_cast<uint16_t>(to_hook - real);
            break;
        }
        real -= to_hook;
        input_countdown = 0;
        arj_input_period_end();
    }
    if (taken > end) input_zero_bytes = taken - end < UINT16_MAX ? static_cast<uint16_t>(taken - end) : UINT16_MAX;
    uint64_t real_end = taken < end ? taken : end;
    if (real_end > input_file_end) {
        uint64_t missing = real_end - input_file_end;
        input_missing_bytes = missing < UINT16_MAX ? static_cast<uint16_t>(missing) : UINT16_MAX;
    }
}

void arj_bits_load(arj_bit_reader &r) {
    int count = bitcount;
    uint32_t sub_bits = static_cast<uint32_t>(subbitbuf) & ((1u << count) - 1u);
    r.reg = (static_cast<uint64_t>(bitbuf) << (BIT_READER_BITS - BITBUF_BITS)) |
            (static_cast<uint64_t>(sub_bits) << (BIT_READER_BITS - BITBUF_BITS - count));
    r.avail = BITBUF_BITS + count;
    if (compsize != 0) {
        r.next = input_next;
        r.settled = input_base + static_cast<uint64_t>(input_next - input_block);
    } else {
        // Past the member's end: the taken zero bytes lie after input_end.
        r.settled = input_data_end + input_zero_bytes;
        size_t zeros = input_zero_bytes < INPUT_SLACK / 4 ? input_zero_bytes : INPUT_SLACK / 4;
        r.next = input_end + zeros;
        input_base = r.settled - static_cast<uint64_t>(r.next - input_block);
    }
    arj_bits_set_limit(r);
}

void arj_bits_store(arj_bit_reader &r, int back) {
    if (r.avail - back < BITBUF_BITS + BYTE_BITS) arj_bits_refill(r);
    arj_bits_settle(r, back);
    uint64_t taken = r.settled;
    uint64_t reg = r.reg << back;
    int avail = r.avail - back;
    uint64_t loaded = input_base + static_cast<uint64_t>(r.next - input_block);
    int count = static_cast<int>(taken * BYTE_BITS - (loaded * BYTE_BITS - static_cast<uint64_t>(avail))) - BITBUF_BITS;
    bitbuf = static_cast<uint16_t>(reg >> (BIT_READER_BITS - BITBUF_BITS));
    bitcount = static_cast<int16_t>(count);
    // The byte last taken ends with the last valid bit; its first bits are
    // bitbuf's last ones.
    subbitbuf = static_cast<uint8_t>((reg >> (BIT_READER_BITS - BITBUF_BITS - count)) & 0xFFu);
    input_next = taken < input_data_end ? input_block + (taken - input_base) : input_end;
}

uint16_t getbits(int16_t n) {
    uint16_t x = shr16(bitbuf, BITBUF_BITS - n);
    fillbuf(n);
    return x;
}

// ARJ header search and reader, CRC-32, member checks, stored copy, output
// sink and bit input.  See arjread.h for the archive layout.
//
// The archive is read through the stream's own buffer one character at a
// time (getc_unlocked: a pointer increment per byte).  The header search
// looks for the magic at every position below ARJ_SCAN_LIMIT and accepts
// the first candidate whose body size is at most ARJ_HDR_MAX and whose
// body CRC matches.  Header fields always come from the fixed offsets 0 to
// 29 of the body buffer and the name from offset first_hdr_size; bytes past
// a short body are whatever the buffer held before, never memory outside it.
//
// The bit input keeps 16 bits ahead in bitbuf and up to 8 more in
// subbitbuf; fillbuf (arjread.h) moves them along with 16-bit arithmetic,
// so every shift by 16 or more gives 0.
#include "arj/arjread.h"

#include "arj/arjunpack.h"
#include "arj/crcfold.h"
#include "platform/heap.h"

uint8_t *header = nullptr;
char *filename = nullptr;
uint32_t *crc32_table = nullptr;

uint32_t crc = 0;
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

uint16_t bitbuf = 0;
uint8_t subbitbuf = 0;
int16_t bitcount = 0;
uint16_t input_countdown = 0;
uint16_t input_zero_bytes = 0;

namespace {

constexpr int BYTE_MASK = 0xFF;  // low byte of a character (and of EOF)

// One character of the stream; EOF stays distinguishable.
inline int read_char(FILE *stream) {
    return getc_unlocked(stream);
}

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
    if (crc32_table == nullptr) {
        crc32_table = static_cast<uint32_t *>(heap_alloc_zero(CRC_SLICES * CRC_TABLE_SIZE * sizeof(uint32_t)));
    }
    if (header != nullptr && filename != nullptr && crc32_table != nullptr) return 1;
    arj_free_arrays();
    return 0;
}

void arj_free_arrays(void) {
    heap_free(header);
    header = nullptr;
    heap_free(filename);
    filename = nullptr;
    heap_free(crc32_table);
    crc32_table = nullptr;
}

// crc32_table holds CRC_SLICES tables of CRC_TABLE_SIZE entries: the first
// is the byte table, slice k the register of byte n followed by k zero
// bytes.  A block is then fed eight bytes at a time, eight lookups that do
// not wait on one another, which gives the byte-by-byte register exactly.
void arj_make_crctable(void) {
    for (uint32_t n = 0; n < CRC_TABLE_SIZE; n++) {
        uint32_t r = n;
        for (int k = 0; k < BYTE_BITS; k++) r = (r & 1u) ? (r >> 1) ^ CRC_POLY : r >> 1;
        crc32_table[n] = r;
    }
    for (uint32_t k = 1; k < CRC_SLICES; k++) {
        const uint32_t *prev = crc32_table + (k - 1) * CRC_TABLE_SIZE;
        uint32_t *slice = crc32_table + k * CRC_TABLE_SIZE;
        for (uint32_t n = 0; n < CRC_TABLE_SIZE; n++) slice[n] = crc32_table[prev[n] & BYTE_MASK] ^ (prev[n] >> 8);
    }
}

namespace {

// One byte through a register: the plain table-driven step.
inline uint32_t crc_step(const uint32_t *table, uint32_t r, uint8_t b) {
    return table[(r ^ b) & BYTE_MASK] ^ (r >> 8);
}

// Four bytes as a little-endian number.
inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// A block of at least CRCFOLD_MIN bytes goes through the carry-less
// multiplication kernel where the processor has one (arj/crcfold.h), its
// last bytes and shorter blocks through the tables.
void crc32_update(const uint8_t *buffer, uint16_t count) {
    const uint32_t *t = crc32_table;
    uint32_t r = crc;
    size_t fed = crcfold_span(count);
    if (fed != 0) r = crcfold_update(r, buffer, fed);
    uint32_t n = static_cast<uint32_t>(count - fed);
    const uint8_t *p = buffer + fed;
    for (; n >= CRC_SLICES; n -= CRC_SLICES, p += CRC_SLICES) {
        // The register meets the first four bytes; the last four enter
        // unchanged.  Byte i of the eight is moved on by 7 - i zero bytes.
        uint32_t lo = r ^ load_le32(p);
        uint32_t hi = load_le32(p + 4);
        r = t[7 * CRC_TABLE_SIZE + (lo & BYTE_MASK)] ^ t[6 * CRC_TABLE_SIZE + ((lo >> 8) & BYTE_MASK)] ^
            t[5 * CRC_TABLE_SIZE + ((lo >> 16) & BYTE_MASK)] ^ t[4 * CRC_TABLE_SIZE + (lo >> 24)] ^
            t[3 * CRC_TABLE_SIZE + (hi & BYTE_MASK)] ^ t[2 * CRC_TABLE_SIZE + ((hi >> 8) & BYTE_MASK)] ^
            t[1 * CRC_TABLE_SIZE + ((hi >> 16) & BYTE_MASK)] ^ t[hi >> 24];
    }
    for (; n > 0; n--, p++) r = crc_step(t, r, *p);
    crc = r;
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
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint16_t got = 0;
    while (got < total) {
        int ch = read_char(stream);
        if (ch == EOF) break;
        out[got] = static_cast<uint8_t>(ch);
        got++;
    }
    if (size == 0) return count;  // items of no bytes are always complete
    return got / size;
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
            if (ch == EOF) return -ARJ_ERR_READ;  // the file ended first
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
            if (feof(stream)) return -ARJ_ERR_READ;  // the file ended inside the body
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
    if (arj_read_u16(stream) != ARJ_MAGIC) {
        return first ? ARJ_ERR_NO_HEADER : ARJ_ERR_BAD_HEADER;  // no magic
    }
    hdr_body_size = arj_read_u16(stream);
    if (feof(stream)) return ARJ_ERR_READ;  // the file ended inside the size field
    if (hdr_body_size == 0) return ARJ_ERR_END_HEADER;  // end of archive
    if (hdr_body_size > ARJ_HDR_MAX) return ARJ_ERR_BAD_HEADER;  // body too large
    crc = CRC_PRESET;
    arj_read_crc_block(header, hdr_body_size, stream);
    if (feof(stream)) return ARJ_ERR_READ;  // the file ended inside the body
    if (arj_read_u32(stream) != (crc ^ CRC_PRESET)) return ARJ_ERR_HEADER_CRC;  // damaged body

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
        if (feof(stream)) return ARJ_ERR_READ;  // the file ended where a size belongs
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
    fillbuf(BITBUF_BITS);
    input_countdown = INPUT_HOOK_PERIOD;
}

uint32_t arj_bits_run(void) {
    uint32_t n = static_cast<uint32_t>(compsize);
    // A countdown of 0 wraps, so 65535 bytes pass before it calls the hook.
    uint32_t before_hook = static_cast<uint16_t>(input_countdown - 1u);
    return n < before_hook ? n : before_hook;
}

arj_slow_byte arj_bits_take_slow(uint32_t taken) {
    compsize = static_cast<int32_t>(static_cast<uint32_t>(compsize) - taken);
    input_countdown = static_cast<uint16_t>(input_countdown - taken);
    arj_slow_byte result;
    result.byte = arj_take_byte();
    result.run = arj_bits_run();
    return result;
}

uint16_t getbits(int16_t n) {
    uint16_t x = shr16(bitbuf, BITBUF_BITS - n);
    fillbuf(n);
    return x;
}

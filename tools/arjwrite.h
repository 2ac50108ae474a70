// ARJ archive writer: headers with every field settable, and whole archives
// packed with methods 0 to 4.
//
// An archive is a main header, then for each member a header followed by
// its compressed data, then an end header (magic, body size 0).  Every
// header is: magic 0x60 0xEA, u16 body size N, N body bytes, u32 CRC-32 of
// the body, then extended headers (u16 size M, M bytes, u32 CRC-32 of those
// bytes) ended by a u16 zero.  The body is a fixed part of 30 bytes (size
// of the fixed part including extra bytes, archiver version, version
// needed, host system, flags, method, file type, reserved, u32 time stamp,
// u32 compressed size, u32 original size, u32 CRC-32 of the original data,
// u16 name position, u16 access mode, u16 host data), any extra bytes, the
// name and the comment, each ended by a zero byte.  All fields are
// little-endian.  Methods 1, 2 and 3 share one format (tools/m1enc.h);
// method 4 has its own (tools/m4enc.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t ARJW_MAGIC0 = 0x60;
constexpr uint8_t ARJW_MAGIC1 = 0xEA;
constexpr size_t ARJW_FIXED_SIZE = 30;     // fixed part of a header body
constexpr size_t ARJW_BODY_MAX = 2600;     // largest body a reader accepts
constexpr uint8_t ARJW_FILE_BINARY = 0;
constexpr uint8_t ARJW_FILE_TEXT = 1;
constexpr uint8_t ARJW_FILE_MAIN = 2;      // file type of a main header
constexpr uint8_t ARJW_FLAG_ENCRYPTED = 0x01;
constexpr uint8_t ARJW_FLAG_SLASHES = 0x10;  // name uses '/' as separator
constexpr int ARJW_METHOD_MAX = 4;
constexpr uint32_t ARJW_DEFAULT_TIME = 0x58216000;  // DOS 2024-01-01 12:00:00

// One header.  The defaults describe a valid DOS member stored with method 0.
struct arjw_member {
    uint8_t archiver_version = 6;
    uint8_t version_needed = 1;
    uint8_t host_system = 0;       // 0 = DOS
    uint8_t flags = 0;
    uint8_t method = 0;            // packing method written in the header
    uint8_t file_type = ARJW_FILE_BINARY;
    uint8_t reserved = 0;          // header byte 11 (body byte 7)
    uint8_t first_hdr_size = 0;    // 0 = automatic: 30 + extra.size()
    uint32_t timestamp = ARJW_DEFAULT_TIME;
    uint32_t compsize = 0;         // written as given by arjw_header; taken
    uint32_t origsize = 0;         //   from the data in arjw_archive unless
    bool auto_sizes = true;        //   auto_sizes is false
    uint32_t crc = 0;              // CRC-32 of the data; from the data in
    bool auto_crc = true;          //   arjw_archive unless auto_crc is false
    uint16_t name_pos = 0;         // header bytes 28..29: name position in the path
    uint16_t file_mode = 0x20;     // header bytes 30..31: access mode (DOS archive bit)
    uint16_t host_data = 0;        // header bytes 32..33
    std::vector<uint8_t> extra;    // bytes between the fixed part and the name
    std::string name;              // written without its terminating zero,
    std::string comment;           //   which the writer adds
    std::vector<std::vector<uint8_t>> ext_headers;  // each: size, bytes, CRC-32
    bool bad_header_crc = false;   // write a body CRC that does not match
    int32_t body_size = -1;        // -1 = automatic, else the u16 written
                                   //   into the size field (body unchanged)

    // Used by arjw_archive only.
    std::vector<uint8_t> data;     // the member's original bytes
    bool raw_packed = false;       // true: write `packed` as the compressed
    std::vector<uint8_t> packed;   //   data instead of packing `data`
};

// Standard reflected CRC-32 (polynomial 0xEDB88320, preset 0xFFFFFFFF,
// result complemented): "123456789" gives 0xCBF43926.
uint32_t arjw_crc32(const uint8_t *p, size_t n);

// One complete header: magic, body size, body, body CRC, extended headers
// and the terminating 2-byte zero.
std::vector<uint8_t> arjw_header(const arjw_member &h);

// The end-of-archive header: magic and a body size of 0.
std::vector<uint8_t> arjw_end_header();

// The compressed data of `data` for method 0 (stored), 1 to 3, or 4; an
// empty vector for any other method.
std::vector<uint8_t> arjw_pack(const std::vector<uint8_t> &data, int method);

// A complete valid archive: main header (file type 2, name "ARCHIVE.ARJ"),
// one member "PICTURE.D8" holding data packed with method (0 to 4), and the
// end header.  Empty for a method outside 0..4.
std::vector<uint8_t> arjw_archive(const std::vector<uint8_t> &data, int method);

// The main header `main_hdr`, then each member's header and compressed data
// (packed with its `method`, or its `packed` bytes when raw_packed is set;
// a method outside 0..4 without raw_packed packs nothing), then the end
// header.  Sizes and CRC come from the data where auto_sizes / auto_crc say.
std::vector<uint8_t> arjw_archive(const arjw_member &main_hdr,
                                  const std::vector<arjw_member> &members);

// The main header that arjw_archive(data, method) writes.
arjw_member arjw_main_header();

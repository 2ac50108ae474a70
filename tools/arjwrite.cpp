// ARJ archive writer; see arjwrite.h for the header layout.
//
// A header is assembled in three steps: the body (fixed part, extra bytes,
// name and comment with their zeros), then the frame around it (magic, body
// size, body CRC-32), then the extended headers and the terminating zero.
// Each field is written byte by byte, least significant first, so the
// layout does not depend on the host's byte order.
#include "tools/arjwrite.h"

#include <array>

#include "tools/m1enc.h"
#include "tools/m4enc.h"

namespace {

// The polynomial is in bit-reversed form, so the table builder and the update in arjw_crc32 both
// shift right and test the lowest bit.
constexpr uint32_t CRC32_POLY = 0xEDB88320u;
constexpr uint32_t CRC32_PRESET = 0xFFFFFFFFu;

// Entry n is what remains of byte value n after eight shift steps. For n = 0x80, seven plain
// shifts leave 1 and the eighth gives 0 ^ CRC32_POLY, so t[0x80] is 0xEDB88320.
std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t r = n;
        for (int k = 0; k < 8; k++)
            r = (r & 1u) ? (r >> 1) ^ CRC32_POLY : r >> 1;
        t[n] = r;
    }
    return t;
}

const std::array<uint32_t, 256> crc_table = make_crc_table();

void put_u8(std::vector<uint8_t> &out, uint8_t v) { out.push_back(v); }

void put_u16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFFu));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFFu));
}

// ARJW_DEFAULT_TIME, 0x58216000, goes out as 00 60 21 58.
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFFu));
}

void put_bytes(std::vector<uint8_t> &out, const std::vector<uint8_t> &b) {
    out.insert(out.end(), b.begin(), b.end());
}

void put_zstring(std::vector<uint8_t> &out, const std::string &s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

uint32_t crc_of(const std::vector<uint8_t> &b) { return arjw_crc32(b.data(), b.size()); }

}  // namespace

// With n = 0 the loop never reads p, and the complement of the preset gives 0, the CRC of an empty
// member.
uint32_t arjw_crc32(const uint8_t *p, size_t n) {
    uint32_t crc = CRC32_PRESET;
    for (size_t i = 0; i < n; i++)
        crc = crc_table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

std::vector<uint8_t> arjw_header(const arjw_member &h) {
    std::vector<uint8_t> body;
    uint8_t fhs = h.first_hdr_size;
    // Zero asks for the computed size, so four extra bytes give 34; any other value is written
    // unchanged, whether or not it fits the body.
    if (fhs == 0)
        fhs = static_cast<uint8_t>((ARJW_FIXED_SIZE + h.extra.size()) & 0xFFu);
    put_u8(body, fhs);
    put_u8(body, h.archiver_version);
    put_u8(body, h.version_needed);
    put_u8(body, h.host_system);
    put_u8(body, h.flags);
    put_u8(body, h.method);
    put_u8(body, h.file_type);
    put_u8(body, h.reserved);
    put_u32(body, h.timestamp);
    put_u32(body, h.compsize);
    put_u32(body, h.origsize);
    put_u32(body, h.crc);
    put_u16(body, h.name_pos);
    put_u16(body, h.file_mode);
    put_u16(body, h.host_data);
    put_bytes(body, h.extra);
    put_zstring(body, h.name);
    put_zstring(body, h.comment);

    std::vector<uint8_t> out;
    put_u8(out, ARJW_MAGIC0);
    put_u8(out, ARJW_MAGIC1);
    // A given body_size changes only this field: the body and its CRC below still cover the real
    // bytes, which lets a caller build a header whose size disagrees with its content.
    uint16_t size_field = h.body_size < 0 ? static_cast<uint16_t>(body.size() & 0xFFFFu)
                                          : static_cast<uint16_t>(h.body_size & 0xFFFF);
    put_u16(out, size_field);
    put_bytes(out, body);
    // The CRC covers the body alone, without magic or size field. Flipping one bit is enough to
    // guarantee a mismatch.
    uint32_t body_crc = crc_of(body);
    if (h.bad_header_crc)
        body_crc ^= 1u;
    put_u32(out, body_crc);
    for (const std::vector<uint8_t> &ext : h.ext_headers) {
        put_u16(out, static_cast<uint16_t>(ext.size() & 0xFFFFu));
        put_bytes(out, ext);
        put_u32(out, crc_of(ext));
    }
    // A zero size is what ends the list of extended headers, so it is needed even when there are
    // none.
    put_u16(out, 0);
    return out;
}

std::vector<uint8_t> arjw_end_header() {
    std::vector<uint8_t> out;
    put_u8(out, ARJW_MAGIC0);
    put_u8(out, ARJW_MAGIC1);
    put_u16(out, 0);
    return out;
}

std::vector<uint8_t> arjw_pack(const std::vector<uint8_t> &data, int method) {
    if (method == 0)
        return data;
    // The three methods share one encoder and give identical bytes; only the method field in the
    // header tells them apart.
    if (method >= 1 && method <= 3)
        return m1enc_compress(data.data(), data.size(), nullptr);
    if (method == 4)
        return m4enc_compress(data.data(), data.size());
    return {};
}

arjw_member arjw_main_header() {
    arjw_member m;
    m.file_type = ARJW_FILE_MAIN;
    m.name = "ARCHIVE.ARJ";
    m.auto_sizes = false;
    m.auto_crc = false;
    return m;
}

std::vector<uint8_t> arjw_archive(const arjw_member &main_hdr,
                                  const std::vector<arjw_member> &members) {
    std::vector<uint8_t> out = arjw_header(main_hdr);
    for (const arjw_member &m : members) {
        // Packing comes before the header is built, because the header precedes the data but holds
        // its compressed size.
        std::vector<uint8_t> packed = m.raw_packed ? m.packed : arjw_pack(m.data, m.method);
        arjw_member h = m;
        if (h.auto_sizes) {
            h.compsize = static_cast<uint32_t>(packed.size());
            // The original size and the CRC come from data even when raw_packed is set; a caller
            // giving only packed bytes gets 0 for both unless it turns the automatic fields off.
            h.origsize = static_cast<uint32_t>(m.data.size());
        }
        if (h.auto_crc)
            h.crc = crc_of(m.data);
        put_bytes(out, arjw_header(h));
        put_bytes(out, packed);
    }
    put_bytes(out, arjw_end_header());
    return out;
}

std::vector<uint8_t> arjw_archive(const std::vector<uint8_t> &data, int method) {
    // Checked before the cast to uint8_t below, which would turn 256 into method 0.
    if (method < 0 || method > ARJW_METHOD_MAX)
        return {};
    arjw_member m;
    m.name = "PICTURE.D8";
    m.method = static_cast<uint8_t>(method);
    m.data = data;
    return arjw_archive(arjw_main_header(), {m});
}

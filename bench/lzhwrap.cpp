// LZH -lh7- archive writer: see lzhwrap.h for the header layout.
#include "bench/lzhwrap.h"

namespace {

constexpr uint16_t CRC16_POLY = 0xA001;       // 0x8005 reflected
constexpr char METHOD[] = "-lh7-";
constexpr size_t METHOD_LEN = sizeof METHOD - 1;
constexpr uint8_t ATTRIBUTE_ARCHIVE = 0x20;   // DOS archive bit
constexpr uint8_t HEADER_LEVEL = 1;
constexpr uint8_t OS_MSDOS = 'M';
constexpr uint32_t DOS_TIME = 0x58216000;     // 2024-01-01 12:00:00
constexpr size_t FIXED_BEFORE_NAME = 22;      // offsets 0-21
constexpr size_t FIXED_AFTER_NAME = 5;        // CRC, OS id, next extended size
constexpr size_t CHECKSUMMED_FROM = 2;        // the size and checksum bytes are outside

void put_u16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFFu));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFFu));
}

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    put_u16(out, v & 0xFFFFu);
    put_u16(out, (v >> 16) & 0xFFFFu);
}

}  // namespace

uint16_t lzh_crc16(const uint8_t *p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1u) ? (crc >> 1) ^ CRC16_POLY : crc >> 1;
    }
    return static_cast<uint16_t>(crc & 0xFFFFu);
}

std::vector<uint8_t> lzh_lh7_archive(const std::vector<uint8_t> &packed, const std::vector<uint8_t> &original,
                                     const std::string &name) {
    if (name.size() > LZH_NAME_MAX) return {};  // header size would not fit its byte
    std::vector<uint8_t> out;
    const size_t header_len = FIXED_BEFORE_NAME + name.size() + FIXED_AFTER_NAME;
    out.push_back(static_cast<uint8_t>(header_len - CHECKSUMMED_FROM));
    out.push_back(0);  // checksum, filled in below
    out.insert(out.end(), METHOD, METHOD + METHOD_LEN);
    put_u32(out, static_cast<uint32_t>(packed.size()));
    put_u32(out, static_cast<uint32_t>(original.size()));
    put_u32(out, DOS_TIME);
    out.push_back(ATTRIBUTE_ARCHIVE);
    out.push_back(HEADER_LEVEL);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u16(out, lzh_crc16(original.data(), original.size()));
    out.push_back(OS_MSDOS);
    put_u16(out, 0);  // no extended header
    uint32_t sum = 0;
    for (size_t i = CHECKSUMMED_FROM; i < out.size(); i++) sum += out[i];
    out[1] = static_cast<uint8_t>(sum & 0xFFu);
    out.insert(out.end(), packed.begin(), packed.end());
    out.push_back(0);  // end of archive
    return out;
}

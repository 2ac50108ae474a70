#include "tests/arj/steprun.h"

#include <cstdio>
#include <cstdlib>

#include "arj/decode.h"
#include "tests/arj/hookrec.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

// Sets the extractor up as arj_extract does for a member of these bytes.
void start_member(const bytes &packed, int32_t orig, uint16_t countdown) {
    hookrec_reset();
    if (arj_alloc_arrays() != 1) std::abort();
    arj_make_crctable();
    arcfile = hookrec_stream(packed);
    if (arcfile == nullptr) std::abort();
    compsize = static_cast<int32_t>(packed.size());
    origsize = orig;
    outfile = 1;
    crc = CRC_PRESET;
    input_countdown = countdown;
}

// What the member's decoding left, and the extractor released.
run_result end_member(const bytes &packed, int status) {
    run_result r;
    r.status = status;
    r.out = hookrec_output();
    r.sequence = hookrec_sequence();
    r.taken = packed.size() - static_cast<size_t>(compsize);
    std::fclose(arcfile);
    arcfile = nullptr;
    arj_free_arrays();
    return r;
}

run_result run(const bytes &packed, int32_t orig, bool fast, uint16_t countdown) {
    start_member(packed, orig, countdown);
    int status = fast ? decode_fast() : decode();
    return end_member(packed, status);
}

// The member decoded through the step functions, which read through
// fillbuf, with the window kept here one byte at a time: the reference for
// the decoders' loops.
run_result run_steps(const bytes &packed, int32_t orig, bool fast, uint16_t countdown) {
    start_member(packed, orig, countdown);
    bytes window(DECODE_WINDOW_SIZE, 0);
    size_t pos = 0;
    int64_t produced = 0;
    auto put = [&](uint8_t byte) {
        window[pos] = byte;
        if (++pos == window.size()) {
            arj_sink_write(window.data(), static_cast<uint16_t>(window.size()));
            pos = 0;
        }
    };
    auto copy = [&](uint32_t len, uint32_t distance) {
        size_t src = (pos + window.size() - (distance + 1) % window.size()) % window.size();
        for (uint32_t k = 0; k < len; k++) {
            put(window[src]);
            src = (src + 1) % window.size();
        }
    };
    int status = ARJ_OK;
    if (fast) {
        init_getbits();
        f_bitbuf = 0;
        f_bitcount = 0;
    } else {
        decode_init();
    }
    while (produced < orig) {
        if (fast) {
            uint32_t c = f_read_length();
            if (c == 0) {
                f_refill(8);
                uint8_t byte = static_cast<uint8_t>(f_bitbuf >> 8);
                f_bitbuf = static_cast<uint16_t>(f_bitbuf << 8);
                f_bitcount = static_cast<int16_t>(f_bitcount - 8);
                put(byte);
                produced++;
                continue;
            }
            produced += c + F_MATCH_BIAS;
            copy(c + F_MATCH_BIAS, f_read_distance());
            continue;
        }
        uint16_t c = decode_symbol();
        if (decode_status != 0) {
            status = decode_status;  // the status of the step that failed
            break;
        }
        if (c < LITERAL_LIMIT) {
            put(static_cast<uint8_t>(c));
            produced++;
            continue;
        }
        uint32_t len = static_cast<uint32_t>(c - MATCH_SYMBOL_BIAS);
        produced += len;
        uint16_t distance = decode_distance();
        if (decode_status != 0) {
            status = decode_status;  // the status of the step that failed
            break;
        }
        copy(len, distance);
    }
    if (status == ARJ_OK && pos > 0) arj_sink_write(window.data(), static_cast<uint16_t>(pos));
    return end_member(packed, status);
}

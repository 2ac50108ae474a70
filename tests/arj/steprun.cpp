/*
 * Decodes one in-memory member either with the decoders' own loops or with a slow reference built
 * from their step functions, and names the first point where the two differ. Both ways pass
 * through start_member, which fills the extractor's global state and opens the stream, and
 * end_member, which gathers the result and releases the stream and arrays. Because that state and
 * the hook record are global, runs cannot overlap and each start needs its end. The bit input's
 * variables outlive end_member, and the comparison relies on this.
 */
#include "tests/arj/steprun.h"

#include <cstdio>
#include <cstdlib>

#include "arj/crc32.h"
#include "arj/decode.h"
#include "arj/decodefast.h"
#include "arj/sink.h"
#include "arj/window.h"
#include "tests/arj/hookrec.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

// Sets the extractor up as arj_extract does for a member of these bytes.
void start_member(const bytes &packed, int32_t orig, uint16_t countdown, long writes_taken) {
    // Clears the events of the run before, which would otherwise be counted into this one's
    // output.
    hookrec_reset(1, writes_taken);
    if (arj_alloc_arrays() != 1) std::abort();
    arj_make_crctable();
    arcfile = hookrec_stream(packed);
    if (arcfile == nullptr) std::abort();
    compsize = static_cast<int32_t>(packed.size());
    origsize = orig;
    // No open hook is called on this path, so the handle is set by hand, to the same 1 the hook
    // would return.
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
    // compsize counts down as the bit input takes bytes, so the difference is what was consumed;
    // zero bytes supplied past the data are not in it.
    r.taken = packed.size() - static_cast<size_t>(compsize);
    std::fclose(arcfile);
    arcfile = nullptr;
    arj_free_arrays();
    return r;
}

run_result run(const bytes &packed, int32_t orig, bool fast, uint16_t countdown, long writes_taken) {
    start_member(packed, orig, countdown, writes_taken);
    int status = fast ? decode_fast() : decode();
    return end_member(packed, status);
}

// The member decoded through the step functions, which read through
// fillbuf, with the window kept here one byte at a time: the reference for
// the decoders' loops.
run_result run_steps(const bytes &packed, int32_t orig, bool fast, uint16_t countdown, long writes_taken) {
    start_member(packed, orig, countdown, writes_taken);
    // Zeroed, so that a match reaching before the first byte copies zeros, as expand assumes.
    bytes window(DECODE_WINDOW_SIZE, 0);
    size_t pos = 0;
    // 64 bits wide, since orig may be INT32_MAX and the last match may carry the sum past it.
    int64_t produced = 0;
    int status = ARJ_OK;
    // Before each sink write: a stream that has read on past its data by
    // more than the decoder's bound ends, and so does a refused write.
    const uint16_t zero_bytes = fast ? ZERO_BYTES_DECODE_FAST : ZERO_BYTES_DECODE;
    auto sink = [&](size_t n) {
        // The check precedes the write, so a window made from too many zero bytes never reaches
        // the sink.
        if (arj_bits_overrun(zero_bytes)) status = ARJ_ERR_DATA_END;
        else status = arj_sink_write(window.data(), static_cast<uint16_t>(n));
    };
    auto put = [&](uint8_t byte) {
        window[pos] = byte;
        // A full window is passed on at once, so pos stays below the window size and is 0 when
        // nothing is pending.
        if (++pos == window.size()) {
            sink(pos);
            pos = 0;
        }
    };
    auto copy = [&](uint32_t len, uint32_t distance) {
        // Adding the window size keeps the unsigned subtraction from wrapping: at pos 2 with
        // distance 5 the source is 2 + 26624 - 6 = 26620.
        size_t src = (pos + window.size() - (distance + 1) % window.size()) % window.size();
        // A sink failure in the middle of a match stops the copy there, so no further write
        // follows the refused one.
        for (uint32_t k = 0; k < len && status == ARJ_OK; k++) {
            put(window[src]);
            src = (src + 1) % window.size();
        }
    };
    if (fast) {
        // Method 4 keeps a bit register of its own on top of the shared bit input; it starts empty
        // and is filled by f_refill.
        init_getbits();
        f_bitbuf = 0;
        f_bitcount = 0;
    } else {
        decode_init();
    }
    while (produced < orig && status == ARJ_OK) {
        if (fast) {
            uint32_t c = f_read_length();
            // A length code of 0 marks a literal, whose 8 bits are taken from the top of the
            // register; buffer and count must move together.
            if (c == 0) {
                f_refill(8);
                uint8_t byte = static_cast<uint8_t>(f_bitbuf >> 8);
                f_bitbuf = static_cast<uint16_t>(f_bitbuf << 8);
                f_bitcount = static_cast<int16_t>(f_bitcount - 8);
                put(byte);
                produced++;
                continue;
            }
            // The length has already been read when the distance is, which is their order in the
            // stream.
            produced += c + F_MATCH_BIAS;
            copy(c + F_MATCH_BIAS, f_read_distance());
            continue;
        }
        uint16_t c = decode_symbol();
        // Tested before c is used, since after a failure the symbol means nothing.
        if (decode_status != 0) {
            status = decode_status;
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
        // The length was already added to produced, but the break skips the copy, so no byte of
        // this match is put out.
        if (decode_status != 0) {
            status = decode_status;
            break;
        }
        copy(len, distance);
    }
    // Writes the last, partial window. With pos at 0 there is nothing left to write, yet the
    // overrun check is still made, so a member ending exactly at a window's end gets it too.
    if (status == ARJ_OK && pos > 0) sink(pos);
    else if (status == ARJ_OK && arj_bits_overrun(zero_bytes)) status = ARJ_ERR_DATA_END;
    return end_member(packed, status);
}

std::string compare_with_steps(const bytes &packed, int32_t orig, bool fast, uint16_t countdown, long writes_taken,
                               run_result *got_out) {
    run_result want = run_steps(packed, orig, fast, countdown, writes_taken);
    // Saved now because the second run sets up and overwrites the same globals.
    uint16_t want_buf = bitbuf;
    int16_t want_count = bitcount;
    uint8_t want_sub = subbitbuf;
    uint16_t want_countdown = input_countdown;
    uint16_t want_zero_bytes = input_zero_bytes;
    uint16_t want_f_buf = f_bitbuf;
    int16_t want_f_count = f_bitcount;
    f_bitbuf = 0xA5A5;  // the loop must leave its own register behind
    f_bitcount = -1;
    run_result got = run(packed, orig, fast, countdown, writes_taken);
    // Handed over before the comparisons, so the caller has the loop's result even when a
    // difference is returned.
    if (got_out != nullptr) *got_out = got;
    // Status comes first, as a different ending usually explains the differences that follow.
    if (got.status != want.status)
        return "status " + std::to_string(got.status) + ", the steps' " + std::to_string(want.status);
    if (got.out != want.out) return "output";
    if (got.sequence != want.sequence) return "sink and progress calls";
    if (got.taken != want.taken) return "bytes taken";
    if (bitbuf != want_buf || bitcount != want_count || subbitbuf != want_sub) return "bit input";
    if (input_countdown != want_countdown) return "progress countdown";
    if (input_zero_bytes != want_zero_bytes) return "zero bytes past the data";
    if (fast && (f_bitbuf != want_f_buf || f_bitcount != want_f_count)) return "method 4 register";
    return "";
}

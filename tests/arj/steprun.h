// Running a decoder on a member's compressed bytes, set up as the extractor
// does it, with the recording hooks of tests/arj/hookrec.h as the sink: the
// decoders' loops (decode, decode_fast) and, as their reference, the step
// functions driven one item at a time.  Shared by the decoder tests and the
// differential fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arj/bitin.h"

struct run_result {
    int status;
    std::vector<uint8_t> out;  // every byte the sink received, in order
    std::string sequence;      // sink calls and progress calls (hookrec_sequence)
    size_t taken;              // compressed bytes the bit input took
};

// Sets the extractor up as arj_extract does for a member of these bytes,
// with the progress countdown at countdown and an output that takes
// writes_taken writes before it fails (-1: never; hookrec_reset).  Aborts
// when the work arrays or the stream cannot be made.
void start_member(const std::vector<uint8_t> &packed, int32_t orig, uint16_t countdown, long writes_taken = -1);

// What the member's decoding left; the stream and the work arrays are
// released.  The bit input's state (bitbuf, subbitbuf, bitcount,
// input_countdown, input_zero_bytes, f_bitbuf, f_bitcount) stays as the decoder left it.
run_result end_member(const std::vector<uint8_t> &packed, int status);

// decode (fast false) or decode_fast (fast true) on the member.
run_result run(const std::vector<uint8_t> &packed, int32_t orig, bool fast, uint16_t countdown = INPUT_HOOK_PERIOD,
               long writes_taken = -1);

// The member decoded through the step functions, which read through
// fillbuf, with the window kept here one byte at a time: the reference for
// the decoders' loops.
run_result run_steps(const std::vector<uint8_t> &packed, int32_t orig, bool fast, uint16_t countdown,
                     long writes_taken = -1);

// The decoder loop (run) against the step functions (run_steps) on the
// same member: "" when they agree on the output, the sink and progress
// calls in order, the status, the compressed bytes taken, and the bit
// input's state left behind (bitbuf, bitcount, subbitbuf, the progress
// countdown, the zero bytes past the data, and for method 4 its register),
// which later reads of the stream and the progress calls of the next
// member depend on; else the first thing that differs.  *got, when given,
// receives the loop's result.
std::string compare_with_steps(const std::vector<uint8_t> &packed, int32_t orig, bool fast, uint16_t countdown,
                               long writes_taken = -1, run_result *got = nullptr);

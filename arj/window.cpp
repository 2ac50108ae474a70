// The window of the decoders and the run of their loops.  See window.h.
//
// The line is one allocation of WINDOW_LINE_SIZE bytes per member, zeroed,
// so that a match reaching back before the member's first byte copies zero
// bytes; it is released before the run returns.  The build of a loop is
// chosen by what the processor reports (CPUID) once per process.
#include "arj/window.h"

#if WINDOW_HAS_BMI2
#include <cpuid.h>
#endif

#include "arj/arjmem.h"
#include "arj/arjstatus.h"
#include "arj/bitin.h"
#include "arj/sink.h"
#include "platform/heap.h"

int decode_code = DECODE_CODE_AUTO;

namespace {

#if WINDOW_HAS_BMI2
// LZCNT is reported in bit 5 of ECX of the extended leaf 0x80000001.
constexpr unsigned CPUID_EXTENDED_FEATURES = 0x80000001u;
constexpr unsigned CPUID_LZCNT_BIT = 1u << 5;
bool use_bmi2(void) {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        bool lzcnt = __get_cpuid(CPUID_EXTENDED_FEATURES, &a, &b, &c, &d) && (c & CPUID_LZCNT_BIT) != 0;
        return lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return has && decode_code == DECODE_CODE_AUTO;
}
#else
bool use_bmi2(void) { return false; }
#endif

}  // namespace

uint8_t *window_advance(window_line &l, uint8_t *out) {
    l.window += WINDOW_BYTES;
    l.window_start += WINDOW_BYTES;
    if (l.window == l.start + WINDOW_HISTORY + WINDOW_LINE_WINDOWS * WINDOW_BYTES) {
        size_t keep = WINDOW_HISTORY + static_cast<size_t>(out - l.window);
        std::memmove(l.start, l.window - WINDOW_HISTORY, keep);
        out -= WINDOW_LINE_WINDOWS * WINDOW_BYTES;
        l.window = l.start + WINDOW_HISTORY;
    }
    return out;
}

int16_t window_pass_on(const uint8_t *at, uint32_t size, uint16_t zero_bytes) {
    if (arj_bits_overrun(zero_bytes)) return ARJ_ERR_DATA_END;  // bits beyond the data were used
    if (size == 0) return ARJ_OK;  // nothing to pass on
    return static_cast<int16_t>(arj_sink_write(at, static_cast<uint16_t>(size)));  // ARJ_OK or the refusal
}

int16_t window_run(window_loop plain, window_loop bmi2, uint16_t zero_bytes) {
    uint8_t *line = static_cast<uint8_t *>(heap_alloc_zero(WINDOW_LINE_SIZE));
    if (line == nullptr) {
        arj_note_memory(ARJ_MEMORY_WINDOW, WINDOW_LINE_SIZE);
        return ARJ_ERR_MEMORY;  // no window
    }
    window_rest rest{line, 0};
    int16_t status = use_bmi2() ? bmi2(line, rest) : plain(line, rest);
    arj_input_done();
    if (status == ARJ_OK) status = window_pass_on(rest.at, rest.size, zero_bytes);
    heap_free(line);
    line = nullptr;
    return status;  // ARJ_OK, the loop's failure, a damaged stream or the output's failure
}

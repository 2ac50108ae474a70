// Recording output hooks for the extractor's tests: every call of the four
// hooks is appended to the event list of the hookrec_state given as their
// user pointer, so a test can check the bytes, the sizes of the writes and
// where the progress calls fell between them.
// Also makes a real temporary file from bytes, since the extractor reads a
// FILE stream and its position.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arj/arjunpack.h"

enum hookrec_kind { HOOK_OPEN, HOOK_WRITE, HOOK_CLOSE, HOOK_INPUT4K };

struct hookrec_event {
    hookrec_kind kind;
    std::string name;           // open: the member's name
    std::string mode;           // open: "wb" or "w"
    std::vector<uint8_t> data;  // write: the bytes (size * count of them)
    uint16_t size = 0;          // write: item size
    uint16_t count = 0;         // write: item count
    int handle = 0;             // write, close: the handle passed
};

struct hookrec_state {
    std::vector<hookrec_event> events;
    int open_result = 1;  // what the open hook returns
    long writes_taken = -1;  // writes that write returns count for, then 0 (a failed output); -1: all
    arj_member opened{};     // arj_opened_member() as the last open saw it
};

// The record the tests use, and the hooks that record into the
// hookrec_state their user pointer names.
extern hookrec_state hookrec;
extern const arj_hooks HOOKREC_HOOKS;

// Clears the record and sets the handle that open returns and the number
// of writes taken before the output fails (-1: never).  Also installs
// HOOKREC_HOOKS with the record as user (arj_use_hooks), for the tests
// that drive the sink, the bit input or a decoder without
// arj_unpack_first.
void hookrec_reset(int open_result = 1, long writes_taken = -1);

// arj_unpack_first on stream into the record.
int hookrec_unpack(FILE *stream);

// All bytes written to a record (the tests' own by default), in order.
std::vector<uint8_t> hookrec_output(const hookrec_state &r = hookrec);

// A record's calls in order as words: "open:NAME:MODE", "w<count>", "p"
// for a progress call, "close"; separated by single spaces.
std::string hookrec_sequence(const hookrec_state &r = hookrec);

// Number of a record's events of one kind.
size_t hookrec_count(hookrec_kind kind, const hookrec_state &r = hookrec);

// A temporary file holding bytes, positioned at its start; fclose removes it.
FILE *hookrec_stream(const std::vector<uint8_t> &bytes);

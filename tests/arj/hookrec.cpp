/*
 * Keeps a log of the extractor's output calls for tests to compare afterwards. The hooks find
 * their record through the user pointer and append one event per call; the readers walk that list
 * to rebuild the bytes, a word sequence or a count. hookrec_reset belongs before a run, since
 * hookrec_unpack neither clears the log nor restores writes_taken.
 */
#include "tests/arj/hookrec.h"

hookrec_state hookrec;

void hookrec_reset(int open_result, long writes_taken) {
    hookrec.events.clear();
    hookrec.open_result = open_result;
    hookrec.writes_taken = writes_taken;
    hookrec.opened = arj_member{};
    arj_use_hooks(&HOOKREC_HOOKS, &hookrec);
}

std::vector<uint8_t> hookrec_output(const hookrec_state &r) {
    std::vector<uint8_t> out;
    for (const hookrec_event &e : r.events) {
        if (e.kind == HOOK_WRITE) out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

std::string hookrec_sequence(const hookrec_state &r) {
    std::string s;
    for (const hookrec_event &e : r.events) {
        if (!s.empty()) s += ' ';
        switch (e.kind) {
        case HOOK_OPEN:
            s.append("open:").append(e.name).append(":").append(e.mode);
            break;
        // The item count, not the byte total: size 2 with count 5 gives w5.
        case HOOK_WRITE: s.append("w").append(std::to_string(e.count)); break;
        case HOOK_CLOSE: s += "close"; break;
        case HOOK_INPUT4K: s += "p"; break;
        }
    }
    return s;
}

size_t hookrec_count(hookrec_kind kind, const hookrec_state &r) {
    size_t n = 0;
    for (const hookrec_event &e : r.events) n += e.kind == kind;
    return n;
}

FILE *hookrec_stream(const std::vector<uint8_t> &bytes) {
    FILE *f = std::tmpfile();
    if (f == nullptr) return nullptr;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fclose(f);
        return nullptr;
    }
    // C requires a positioning call between writing and reading an update stream.
    std::rewind(f);
    return f;
}

namespace {

hookrec_state &state_of(void *user) { return *static_cast<hookrec_state *>(user); }

int record_open(void *user, const char *name, const char *mode) {
    hookrec_state &r = state_of(user);
    hookrec_event e{HOOK_OPEN, name, mode, {}, 0, 0, 0};
    r.events.push_back(e);
    r.opened = *arj_opened_member();
    return r.open_result;
}

uint16_t record_write(void *user, const void *data, uint16_t size, uint16_t count, int handle) {
    hookrec_state &r = state_of(user);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Widened first, since two uint16_t operands promote to int and 65535 * 65535 overflows a
    // 32-bit int.
    size_t n = static_cast<size_t>(size) * count;
    hookrec_event e{HOOK_WRITE, {}, {}, std::vector<uint8_t>(p, p + n), size, count, handle};
    r.events.push_back(std::move(e));
    // The event is already stored, so a refused write still shows in hookrec_output. With
    // writes_taken 2, two writes return count and later ones 0; a negative value meets neither
    // condition and never runs down.
    if (r.writes_taken == 0) return 0;  // the output has failed
    if (r.writes_taken > 0) r.writes_taken--;
    return count;
}

int record_close(void *user, int handle) {
    hookrec_event e{HOOK_CLOSE, {}, {}, {}, 0, 0, handle};
    state_of(user).events.push_back(e);
    return 0;
}

void record_input4k(void *user) {
    state_of(user).events.push_back(hookrec_event{HOOK_INPUT4K, {}, {}, {}, 0, 0, 0});
}

}  // namespace

const arj_hooks HOOKREC_HOOKS = {record_open, record_write, record_close, record_input4k};

int hookrec_unpack(FILE *stream) { return arj_unpack_first(stream, &HOOKREC_HOOKS, &hookrec); }

// The --json report's records (app/jsonout.h).  A record is put together
// in one buffer by one formatting pass that counts every byte it would
// put, writing only those that fit: a record that fits the module's
// buffer goes out as it is, a longer one (a listed name far beyond
// PATH_MAX) is formatted again into a heap block of the counted size.
// Either way the whole line reaches write_all at once.
#include "app/jsonout.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/writeall.h"
#include "platform/heap.h"

namespace {

// Escaping grows a string at most 8 times: a byte that begins no UTF-8
// sequence takes "\ufffd" (6 bytes) and two hex digits in the _hex field;
// a control character takes 6 bytes ("\u001b") and has no _hex field.
constexpr size_t JSON_GROWTH = 8;
// The reason: the report's words, which name at most two files.
constexpr size_t JSON_REASON_MAX = 2 * OUTCOME_NAME_MAX + 512;
// The keys, the outcome word and twelve numbers of at most 20 digits.
constexpr size_t JSON_FIXED_MAX = 1024;
// A record of two names of OUTCOME_NAME_MAX bytes and the longest reason
// fits without the heap.
constexpr size_t JSON_RECORD_MAX = JSON_GROWTH * (2 * OUTCOME_NAME_MAX + JSON_REASON_MAX) + JSON_FIXED_MAX;
constexpr size_t JSON_SUMMARY_MAX = 512;  // seven numbers of at most 20 digits and the keys

char record_text[JSON_RECORD_MAX];  // the record being put together: one at a time

// Text put together in buf (size bytes): used counts every byte put, also
// those past the end, which are not stored.
struct text {
    char *buf;
    size_t size;
    size_t used;
};

void put_byte(text *t, char c) {
    if (t->used < t->size) t->buf[t->used] = c;
    t->used++;
}

void put_bytes(text *t, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) put_byte(t, p[i]);
}

void put(text *t, const char *s) { put_bytes(t, s, std::strlen(s)); }

void put_unsigned(text *t, unsigned long long v) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%llu", v);
    if (n > 0) put_bytes(t, digits, static_cast<size_t>(n));
}

void put_signed(text *t, long long v) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%lld", v);
    if (n > 0) put_bytes(t, digits, static_cast<size_t>(n));
}

// ,"key":
void put_key(text *t, const char *key) {
    put(t, ",\"");
    put(t, key);
    put(t, "\":");
}

// ,"key":value
void put_unsigned_field(text *t, const char *key, unsigned long long v) {
    put_key(t, key);
    put_unsigned(t, v);
}

void put_signed_field(text *t, const char *key, long long v) {
    put_key(t, key);
    put_signed(t, v);
}

// Length of the well-formed UTF-8 sequence at p (1 to 4 bytes), 0 when the
// byte at p begins none: a continuation byte, an overlong form, a
// surrogate, a code above U+10FFFF or a sequence cut short.  p is
// NUL-terminated, and NUL is no continuation byte: no read passes it.
size_t utf8_length(const unsigned char *p) {
    unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;  // a continuation byte, C0/C1 (always overlong) or F5-FF (no such codes)
    }
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0u) != 0x80u) return 0;  // cut short (the NUL included)
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too large
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // a surrogate
    return n;
}

int is_utf8(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        size_t n = utf8_length(p);
        if (n == 0) return 0;
        p += n;
    }
    return 1;
}

void put_control(text *t, unsigned c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04x", c & 0xFFu);
    put_bytes(t, code, 6);
}

// "s", escaped: see the header.
void put_quoted(text *t, const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    put_byte(t, '"');
    while (*p != 0) {
        unsigned c = *p;
        size_t n = utf8_length(p);
        if (n == 0) {
            put(t, "\\ufffd");  // a byte of no well-formed sequence
            p++;
            continue;
        }
        if (n == 2 && c == 0xC2 && p[1] <= 0x9F) {
            put_control(t, p[1]);  // a C1 control, U+0080 to U+009F (CSI among them)
        } else if (n > 1) {
            put_bytes(t, reinterpret_cast<const char *>(p), n);
        } else if (c == '"' || c == '\\') {
            put_byte(t, '\\');
            put_byte(t, static_cast<char>(c));
        } else if (c == '\b') {
            put(t, "\\b");
        } else if (c == '\f') {
            put(t, "\\f");
        } else if (c == '\n') {
            put(t, "\\n");
        } else if (c == '\r') {
            put(t, "\\r");
        } else if (c == '\t') {
            put(t, "\\t");
        } else if (c < 0x20 || c == 0x7F) {
            put_control(t, c);
        } else {
            put_byte(t, static_cast<char>(c));
        }
        p += n;
    }
    put_byte(t, '"');
}

// ,"key":"value" and, for a value that is not UTF-8, ,"key_hex":"..."
void put_string(text *t, const char *key, const char *value) {
    put_key(t, key);
    put_quoted(t, value);
    if (is_utf8(value)) return;
    put(t, ",\"");
    put(t, key);
    put(t, "_hex\":\"");
    static const char HEX[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; p++) {
        put_byte(t, HEX[*p >> 4]);
        put_byte(t, HEX[*p & 0x0Fu]);
    }
    put_byte(t, '"');
}

void put_file(text *t, const json_file *f) {
    put(t, "{\"record\":\"file\"");
    put_string(t, "path", f->path);
    put_string(t, "output", f->output);
    put_key(t, "outcome");
    put_quoted(t, f->outcome);
    put_signed_field(t, "status", f->status);
    put_string(t, "reason", f->reason);
    put_unsigned_field(t, "width", f->width);
    put_unsigned_field(t, "height", f->height);
    put_unsigned_field(t, "type", f->type);
    put_signed_field(t, "archive_method", f->archive_method);
    put_unsigned_field(t, "start_left", f->start_left);
    put_unsigned_field(t, "start_up", f->start_up);
    put_unsigned_field(t, "end_left", f->end_left);
    put_unsigned_field(t, "end_up", f->end_up);
    put_unsigned_field(t, "left_blends", f->left_blends);
    put_unsigned_field(t, "up_blends", f->up_blends);
    put(t, "}\n");
}

int write_text(int fd, const text *t) { return write_all(fd, reinterpret_cast<const uint8_t *>(t->buf), t->used); }

}  // namespace

int json_write_file(int fd, const json_file *f) {
    if (f == nullptr || f->path == nullptr || f->output == nullptr || f->outcome == nullptr || f->reason == nullptr) {
        errno = EINVAL;
        return -1;  // nothing to say
    }
    text t = {record_text, sizeof record_text, 0};
    put_file(&t, f);
    if (t.used <= t.size) return write_text(fd, &t);
    size_t need = t.used;  // counted once, in size_t: each byte of the strings grows 8 times at most
    char *block = static_cast<char *>(heap_alloc(need));
    if (block == nullptr) {
        errno = ENOMEM;
        return -1;  // no room for so long a record
    }
    t = {block, need, 0};
    put_file(&t, f);
    int result = write_text(fd, &t);
    int saved = errno;
    heap_free(block);
    block = nullptr;
    errno = saved;
    return result;
}

int json_write_summary(int fd, const json_summary *s) {
    if (s == nullptr) {
        errno = EINVAL;
        return -1;  // nothing to say
    }
    char buf[JSON_SUMMARY_MAX];
    text t = {buf, sizeof buf, 0};
    put(&t, "{\"record\":\"summary\"");
    put_unsigned_field(&t, "matched", s->matched);
    put_unsigned_field(&t, "written", s->written);
    put_unsigned_field(&t, "replaced", s->replaced);
    put_unsigned_field(&t, "kept", s->kept);
    put_unsigned_field(&t, "failed", s->failed);
    put_unsigned_field(&t, "changed", s->changed);
    put_signed_field(&t, "exit_status", s->exit_status);
    put(&t, "}\n");
    if (t.used > t.size) {
        errno = EOVERFLOW;
        return -1;  // cannot happen: seven numbers of 20 digits and the keys fit
    }
    return write_text(fd, &t);
}

// Names shown escaped (platform/showname.h).
#include "platform/showname.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Length of the UTF-8 sequence at p (1 to 4) when it is well formed and is
// no C1 control character, else 0.
size_t utf8_printable(const unsigned char *p) {
    unsigned c = p[0];
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;  // a continuation byte, an overlong lead or no lead at all
    }
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // cut short (the NUL included)
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too large
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;  // a surrogate
    if (cp >= 0x80 && cp <= 0x9F) return 0;      // C1 controls: CSI and the like
    return n;
}

// Appends n bytes of p to out at *used, as far as they fit.
void append(char *out, size_t size, size_t *used, const char *p, size_t n) {
    if (n > size - 1 - *used) n = size - 1 - *used;  // cut: never past the buffer
    std::memcpy(out + *used, p, n);
    *used += n;
    out[*used] = 0;
}

}  // namespace

size_t show_name(char *out, size_t size, const char *name) {
    if (size == 0) return 0;
    size_t used = std::strlen(out);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    while (*p != 0) {
        unsigned c = *p;
        const char *named = nullptr;
        switch (c) {
        case '\\': named = "\\\\"; break;
        case '\a': named = "\\a"; break;
        case '\b': named = "\\b"; break;
        case '\t': named = "\\t"; break;
        case '\n': named = "\\n"; break;
        case '\v': named = "\\v"; break;
        case '\f': named = "\\f"; break;
        case '\r': named = "\\r"; break;
        default: break;
        }
        char code[8];
        if (named != nullptr) {
            append(out, size, &used, named, std::strlen(named));
            p++;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(code, sizeof code, "\\%03o", c);
            append(out, size, &used, code, std::strlen(code));
            p++;
        } else if (c < 0x80) {
            append(out, size, &used, reinterpret_cast<const char *>(p), 1);
            p++;
        } else if (size_t n = utf8_printable(p); n > 0) {
            append(out, size, &used, reinterpret_cast<const char *>(p), n);
            p += n;
        } else {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            append(out, size, &used, code, std::strlen(code));
            p++;
        }
    }
    return used;
}

long read_name(char *out, size_t size, const char *text, size_t len) {
    size_t used = 0;
    for (size_t i = 0; i < len; i++) {
        if (used + 1 >= size) return -1;  // does not fit
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) return -1;
        if (c != '\\') {
            out[used++] = static_cast<char>(c);
            continue;
        }
        if (++i == len) return -1;  // a lone backslash at the end
        unsigned value = 0;
        switch (text[i]) {
        case '\\': value = '\\'; break;
        case 'a': value = '\a'; break;
        case 'b': value = '\b'; break;
        case 't': value = '\t'; break;
        case 'n': value = '\n'; break;
        case 'v': value = '\v'; break;
        case 'f': value = '\f'; break;
        case 'r': value = '\r'; break;
        case 'x':
            // Two hex digits: a byte that is not UTF-8.
            if (len - i < 3) return -1;
            for (size_t k = 1; k <= 2; k++) {
                char d = text[i + k];
                unsigned v = d >= '0' && d <= '9' ? static_cast<unsigned>(d - '0')
                             : d >= 'a' && d <= 'f' ? static_cast<unsigned>(d - 'a' + 10)
                             : d >= 'A' && d <= 'F' ? static_cast<unsigned>(d - 'A' + 10)
                                                    : 16u;
                if (v == 16) return -1;
                value = value * 16 + v;
            }
            i += 2;
            break;
        default:
            // Three octal digits: a control character.
            if (len - i < 3) return -1;
            for (size_t k = 0; k < 3; k++) {
                char d = text[i + k];
                if (d < '0' || d > '7') return -1;
                value = value * 8 + static_cast<unsigned>(d - '0');
            }
            i += 2;
            break;
        }
        if (value == 0 || value > 0xFF) return -1;  // no name holds a NUL
        out[used++] = static_cast<char>(value);
    }
    out[used] = 0;
    return static_cast<long>(used);
}

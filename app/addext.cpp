#include "app/addext.h"

#include <cstring>

void AddExt(char *path, const char *ext) {
    char *part = path;
    for (char *p = path; *p != 0; p++) {
        if (*p == '/' || *p == '\\') part = p;
    }
    char *dot = std::strrchr(part, '.');
    if (dot == nullptr) dot = part + std::strlen(part);
    std::memmove(dot, ext, std::strlen(ext) + 1);
}

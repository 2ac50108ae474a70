// AddExt: the extension of a file name's last component, set in place.
// The component starts after the last '/' or '\' (DOS names use both); its
// extension starts at its last '.', so a dot in a folder's name is never
// taken for one, and a name without a dot gets the extension appended.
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

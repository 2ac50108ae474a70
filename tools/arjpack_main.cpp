// arjpack: wraps a file as the first member of an ARJ archive.
//
//   arjpack -m METHOD [-n NAME] IN OUT
//
// METHOD is 0 (stored), 1 to 3 (Huffman-coded LZ77, one format) or 4
// (LZ77 with fixed prefix codes).  The archive holds a main header
// ("ARCHIVE.ARJ"), the member (named NAME, "PICTURE.D8" by default) and the
// end header.  Exit status 0 on success, 2 for a bad command line, 1 when a
// file cannot be read or written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/arjwrite.h"

namespace {

constexpr int EXIT_USAGE = 2;

int usage() {
    std::fprintf(stderr, "usage: arjpack -m METHOD(0-4) [-n NAME] IN OUT\n");
    return EXIT_USAGE;  // bad command line
}

bool read_file(const char *path, std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    bytes.clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + got);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

bool write_file(const char *path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    int method = -1;
    std::string name = "PICTURE.D8";
    std::vector<const char *> files;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            const char *m = argv[++i];
            if (std::strlen(m) != 1 || m[0] < '0' || m[0] > '4')
                return usage();  // method outside 0..4
            method = m[0] - '0';
        } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else {
            files.push_back(argv[i]);
        }
    }
    if (method < 0 || files.size() != 2)
        return usage();  // missing method or file names

    std::vector<uint8_t> data;
    if (!read_file(files[0], data)) {
        std::fprintf(stderr, "arjpack: cannot read %s\n", files[0]);
        return EXIT_FAILURE;  // input unreadable
    }
    if (data.size() > 0xFFFFFFFFu) {
        std::fprintf(stderr, "arjpack: %s is too large for ARJ's 32-bit sizes\n", files[0]);
        return EXIT_FAILURE;  // sizes would not fit
    }
    arjw_member m;
    m.name = name;
    m.method = static_cast<uint8_t>(method);
    m.data = data;
    std::vector<uint8_t> archive = arjw_archive(arjw_main_header(), {m});
    if (!write_file(files[1], archive)) {
        std::fprintf(stderr, "arjpack: cannot write %s\n", files[1]);
        return EXIT_FAILURE;  // output not written
    }
    return 0;
}

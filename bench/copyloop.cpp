// copyloop: the least a conversion of plain D8 files has to do, as the
// yardstick of the whole-process runs of d8tobmp.
//
//   copyloop stream IN OUT
//   copyloop files
//
// stream makes the reads and writes of a streaming conversion of one file
// and nothing else: IN read front to back in 8192-byte reads into a buffer
// of 64 KiB, whose two halves of 32 KiB are filled in turn; OUT created,
// its blocks reserved ahead by fallocate with its size kept (as d8tobmp
// does for outputs of 256 KiB and more); the BMP file header, info header
// and colour table, made from IN's D8 header and palette, in one write as
// soon as the palette is in; then the pixel bytes as they come, each half
// written from where it lies once it is full (32768 bytes, less what of it
// is not pixel bytes).  Nothing is decoded: the rows written are the pixel
// stream's first width x height bytes, and zeros where the stream is
// shorter, so for a type-16 file the output is the very BMP file d8tobmp
// writes, and for a type-32 file its size.
//
// files is the least a run over many small files has to do: every name in
// the current directory that ends in ".d8", listed first, then for each
// one: open, one read, close, the BMP file made in a buffer as above, a
// temporary file created, one write, close, and a rename to the name with
// ".bmp" in place of ".d8" (d8tobmp's output name).  A file must fit in
// the 64 KiB buffer and hold its pixels.
//
// Only widths that are a multiple of 4 (rows without padding) are taken.
// Exit status 0, 1 when a file cannot be read or written or is no such D8
// file, 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t READ_CHUNK = 8192;
constexpr size_t HALF = 32768;           // one write of pixel bytes
constexpr size_t BUFFER = 2 * HALF;      // the read buffer
constexpr size_t D8_HEADER = 24;
constexpr size_t FILE_HEADER = 14;
constexpr size_t INFO_HEADER = 40;
constexpr size_t PALETTE_MAX = 1024;
constexpr size_t HEAD_MAX = FILE_HEADER + INFO_HEADER + PALETTE_MAX;
constexpr char TEMP_NAME[] = ".copyloop.tmp";

uint32_t get16(const uint8_t *p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFFu);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xFFFFu);
    put16(p + 2, v >> 16);
}

// What the BMP file needs of a D8 file.
struct d8_layout {
    size_t pixels_at;    // offset of the pixel stream in the file
    size_t stream;       // bytes of the pixel stream (header's pixel_size)
    size_t pixels;       // width x height
    size_t head_size;    // bytes of the BMP headers and colour table
    uint8_t head[HEAD_MAX];
};

// Reads the D8 header and palette at file (have bytes, at least the
// header) and makes the BMP headers.  0 when it is no such D8 file or the
// palette is not all in.
int make_head(const uint8_t *file, size_t have, d8_layout *l) {
    if (have < D8_HEADER || std::memcmp(file, "GdbG", 4) != 0) return 0;
    const uint32_t width = get16(file + 8), height = get16(file + 10);
    const uint32_t bits = file[13], palette_size = get16(file + 16), code_size = get16(file + 18);
    if (width % 4 != 0 || bits > 8 || palette_size > PALETTE_MAX || D8_HEADER + palette_size > have) return 0;
    l->pixels_at = D8_HEADER + palette_size + code_size;
    l->stream = get32(file + 20);
    l->pixels = static_cast<size_t>(width) * height;
    const uint32_t table = 4u << bits;
    std::memset(l->head, 0, sizeof l->head);
    uint8_t *head = l->head;
    head[0] = 'B';
    head[1] = 'M';
    put32(head + 2, static_cast<uint32_t>(FILE_HEADER + INFO_HEADER + table + l->pixels));
    put32(head + 10, static_cast<uint32_t>(FILE_HEADER + INFO_HEADER + table));
    uint8_t *info = head + FILE_HEADER;
    put32(info, INFO_HEADER);
    put32(info + 4, width);
    put32(info + 8, height);
    put16(info + 12, 1);
    put16(info + 14, 8);
    put32(info + 20, static_cast<uint32_t>(l->pixels));
    put32(info + 32, 1u << bits);
    std::memcpy(info + INFO_HEADER, file + D8_HEADER, palette_size < table ? palette_size : table);
    l->head_size = FILE_HEADER + INFO_HEADER + table;
    return 1;
}

int write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        size_t chunk = n < HALF ? n : HALF;
        if (write(fd, p, chunk) != static_cast<ssize_t>(chunk)) return 0;
        p += chunk;
        n -= chunk;
    }
    return 1;
}

uint8_t buffer[BUFFER];
const uint8_t ZEROS[HALF] = {};

int stream(const char *in_name, const char *out_name) {
    int in = open(in_name, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) return EXIT_FAILED;
    const size_t size = static_cast<size_t>(st.st_size);
    int out = -1;
    d8_layout l;
    size_t pos = 0;      // bytes of the file read
    size_t written = 0;  // pixel bytes written
    while (pos < size) {
        uint8_t *at = buffer + pos % BUFFER;
        size_t want = size - pos < READ_CHUNK ? size - pos : READ_CHUNK;
        if (want > HALF - pos % HALF) want = HALF - pos % HALF;  // after a short read
        ssize_t got = read(in, at, want);
        if (got <= 0) return EXIT_FAILED;
        pos += static_cast<size_t>(got);
        if (out < 0) {
            // The first read holds the header and the palette.
            if (pos != static_cast<size_t>(got) || !make_head(buffer, pos, &l)) return EXIT_FAILED;
            out = open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) return EXIT_FAILED;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
            (void)fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(l.head_size + l.pixels));
#endif
            if (write(out, l.head, l.head_size) != static_cast<ssize_t>(l.head_size)) return EXIT_FAILED;
        }
        if (pos % HALF != 0 && pos != size) continue;
        // A half is full (or the file is in): its pixel bytes go out.
        const size_t half_start = (pos - 1) / HALF * HALF;
        const size_t stream_end = l.pixels_at + (l.stream < l.pixels ? l.stream : l.pixels);
        const size_t from = half_start > l.pixels_at + written ? half_start : l.pixels_at + written;
        const size_t to = pos < stream_end ? pos : stream_end;
        if (to > from) {
            if (!write_all(out, buffer + from % BUFFER, to - from)) return EXIT_FAILED;
            written += to - from;
        }
    }
    close(in);
    if (out < 0) return EXIT_FAILED;  // an empty file
    while (written < l.pixels) {
        const size_t n = HALF < l.pixels - written ? HALF : l.pixels - written;
        if (!write_all(out, ZEROS, n)) return EXIT_FAILED;
        written += n;
    }
    return close(out) == 0 ? EXIT_OK : EXIT_FAILED;
}

int files(void) {
    std::vector<std::string> names;
    DIR *dir = opendir(".");
    if (dir == nullptr) return EXIT_FAILED;
    for (struct dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
        const size_t n = std::strlen(e->d_name);
        if (n > 3 && std::strcmp(e->d_name + n - 3, ".d8") == 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::vector<uint8_t> out(HEAD_MAX + BUFFER);
    for (const std::string &name : names) {
        int in = open(name.c_str(), O_RDONLY);
        if (in < 0) return EXIT_FAILED;
        ssize_t got = read(in, buffer, BUFFER);
        close(in);
        d8_layout l;
        if (got <= 0 || !make_head(buffer, static_cast<size_t>(got), &l) ||
            l.pixels_at + l.pixels > static_cast<size_t>(got)) {
            return EXIT_FAILED;
        }
        std::memcpy(out.data(), l.head, l.head_size);
        std::memcpy(out.data() + l.head_size, buffer + l.pixels_at, l.pixels);
        int fd = open(TEMP_NAME, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return EXIT_FAILED;
        const size_t total = l.head_size + l.pixels;
        int ok = write(fd, out.data(), total) == static_cast<ssize_t>(total);
        ok = close(fd) == 0 && ok;
        const std::string bmp = name.substr(0, name.size() - 3) + ".bmp";
        if (!ok || rename(TEMP_NAME, bmp.c_str()) != 0) return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "stream") == 0) return stream(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "files") == 0) return files();
    std::fprintf(stderr, "usage: copyloop stream IN OUT | copyloop files\n");
    return EXIT_USAGE;
}

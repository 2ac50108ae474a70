// bmplimit: the least a conversion of a large D8 file has to do, as the
// yardstick of the whole-process runs of d8tobmp.
//
//   bmplimit plain|copy IN OUT
//
// plain makes the system calls that move the bytes of d8tobmp's plain
// conversion and nothing else: IN read in 8192-byte reads into one buffer of its size
// (offered to the kernel's huge pages as the product's heap offers its
// large blocks), OUT created, the BMP file header, info header and colour
// table written in three writes, then the pixels in writes of 32768 bytes
// from where they lie (the other calls that strace shows of d8tobmp: the
// directory search, a 24-byte look at the header and a seek back, the
// output created under a temporary name and renamed; they take
// microseconds and are left out), with the one call that changes what the
// writes cost: the output's blocks reserved ahead by fallocate with its
// size kept, as d8tobmp does for outputs of 256 KiB and more.  copy adds what a type-32 file needs at the least:
// the pixel bytes copied into a second buffer of the image's size, which
// is written from there.  Nothing is decoded: the rows written are the
// pixel stream's first width x height bytes, which for a type-16 file is
// exactly what d8tobmp writes.  Only widths that are a multiple of 4 (rows
// without padding) are taken.  Exit status 0, 1 when a file cannot be read
// or written or is no such D8 file, 2 on a usage error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t READ_CHUNK = 8192;
constexpr size_t WRITE_CHUNK = 32768;
constexpr size_t D8_HEADER = 24;
constexpr size_t FILE_HEADER = 14;
constexpr size_t INFO_HEADER = 40;
constexpr size_t PALETTE_MAX = 1024;
constexpr size_t HUGE_PAGE = size_t{2} << 20;

uint32_t get16(const uint8_t *p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFFu);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xFFFFu);
    put16(p + 2, v >> 16);
}

// A buffer of size bytes whose whole 2 MiB pages may be huge pages.
uint8_t *big_buffer(size_t size) {
    uint8_t *p = static_cast<uint8_t *>(std::malloc(size));
    if (p == nullptr || size < 2 * HUGE_PAGE) return p;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(HUGE_PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    return p;
}

int write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        size_t chunk = n < WRITE_CHUNK ? n : WRITE_CHUNK;
        if (write(fd, p, chunk) != static_cast<ssize_t>(chunk)) return 0;
        p += chunk;
        n -= chunk;
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "copy") != 0)) {
        std::fprintf(stderr, "usage: bmplimit plain|copy IN OUT\n");
        return EXIT_USAGE;
    }
    const bool copy = std::strcmp(argv[1], "copy") == 0;
    int in = open(argv[2], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || st.st_size < static_cast<off_t>(D8_HEADER)) return EXIT_FAILED;
    const size_t size = static_cast<size_t>(st.st_size);
    uint8_t *file = big_buffer(size);
    if (file == nullptr) return EXIT_FAILED;
    size_t done = 0;
    for (;;) {
        size_t want = size - done < READ_CHUNK ? size - done : READ_CHUNK;
        ssize_t got = read(in, file + done, want == 0 ? READ_CHUNK : want);
        if (got < 0) return EXIT_FAILED;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    close(in);

    const uint32_t width = get16(file + 8), height = get16(file + 10);
    const uint32_t bits = file[13], palette_size = get16(file + 16), code_size = get16(file + 18);
    const size_t pixels_at = D8_HEADER + palette_size + code_size;
    const size_t pixels = static_cast<size_t>(width) * height;
    if (std::memcmp(file, "GdbG", 4) != 0 || width % 4 != 0 || bits > 8 || palette_size > PALETTE_MAX ||
        pixels_at > done || (!copy && pixels_at + pixels > done)) {
        return EXIT_FAILED;
    }
    const uint8_t *rows = file + pixels_at;
    if (copy) {
        // A type-32 pixel stream is a little shorter than the image (its
        // two-colour blocks take 3 bytes of 8): the rest is cleared.
        const size_t have = done - pixels_at < pixels ? done - pixels_at : pixels;
        uint8_t *image = big_buffer(pixels);
        if (image == nullptr) return EXIT_FAILED;
        std::memcpy(image, rows, have);
        std::memset(image + have, 0, pixels - have);
        rows = image;
    }

    const uint32_t table = 4u << bits;
    uint8_t head[FILE_HEADER + INFO_HEADER + PALETTE_MAX] = {};
    head[0] = 'B';
    head[1] = 'M';
    put32(head + 2, static_cast<uint32_t>(FILE_HEADER + INFO_HEADER + table + pixels));
    put32(head + 10, static_cast<uint32_t>(FILE_HEADER + INFO_HEADER + table));
    uint8_t *info = head + FILE_HEADER;
    put32(info, INFO_HEADER);
    put32(info + 4, width);
    put32(info + 8, height);
    put16(info + 12, 1);
    put16(info + 14, 8);
    put32(info + 20, static_cast<uint32_t>(pixels));
    put32(info + 32, 1u << bits);
    std::memcpy(info + INFO_HEADER, file + D8_HEADER, palette_size < table ? palette_size : table);

    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return EXIT_FAILED;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    (void)fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(FILE_HEADER + INFO_HEADER + table + pixels));
#endif
    int ok = write(out, head, FILE_HEADER) == static_cast<ssize_t>(FILE_HEADER) &&
             write(out, info, INFO_HEADER) == static_cast<ssize_t>(INFO_HEADER) &&
             write(out, info + INFO_HEADER, table) == static_cast<ssize_t>(table) && write_all(out, rows, pixels);
    ok = close(out) == 0 && ok;
    return ok ? EXIT_OK : EXIT_FAILED;
}

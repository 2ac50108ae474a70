/*
 * Puts a byte buffer into an anonymous memory file and runs the extractor on it in two ways. One
 * calls a bare decoder with its globals set by hand, and hooks push the output into a D8 load; the
 * other takes the whole archive road. The decoder run works through shared globals (arcfile,
 * compsize, origsize, crc, the installed hooks), so two runs must not overlap.
 */
#include "fuzz/fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "arj/arjhdr.h"
#include "arj/arjhook.h"
#include "arj/crc32.h"
#include "arj/window.h"
#include "d8/decomp8.h"

FILE *fuzz_stream(const uint8_t *data, size_t size) {
    int fd = memfd_create("fuzz-input", 0);
    if (fd < 0) return nullptr;
    size_t done = 0;
    // A write may take fewer bytes than asked, so each pass goes on from done; with size 0 the
    // loop is skipped and the stream is empty.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    // The writes left the descriptor's offset at the end, and the stream shares it; without this
    // the first read would meet end of file.
    lseek(fd, 0, SEEK_SET);
    FILE *f = fdopen(fd, "rb");
    // fdopen owns fd only when it succeeds, so on failure it is closed here.
    if (f == nullptr) close(fd);
    return f;
}

namespace {

// The output of a decoder run alone: its bytes go into the D8 load, and a
// load that takes no more stops the decoder with a short write, as the
// ARJ road's own hooks do.
int load_open(void *user, const char *name, const char *mode) {
    (void)user;
    (void)name;
    (void)mode;
    return 1;
}

uint16_t load_write(void *user, const void *data, uint16_t size, uint16_t count, int handle) {
    (void)user;
    (void)handle;
    d8_push(static_cast<const uint8_t *>(data), static_cast<uint16_t>((static_cast<uint32_t>(size) * count) & 0xFFFFu));
    int state = d8_load_state();
    return state == D8_STATE_FAILED || state == D8_STATE_DOOMED ? uint16_t{0} : count;
}

int load_close(void *user, int handle) {
    (void)user;
    (void)handle;
    return 0;
}

const arj_hooks LOAD_HOOKS = {load_open, load_write, load_close, nullptr};

}  // namespace

int fuzz_run_decoder(int16_t (*decoder)(void), const uint8_t *data, size_t size, int32_t size_out) {
    FILE *f = fuzz_stream(data, size);
    if (f == nullptr) return -1;
    if (!arj_alloc_arrays()) {
        std::fclose(f);
        return ARJ_ERR_MEMORY;
    }
    arj_make_crctable();
    arcfile = f;
    compsize = static_cast<int32_t>(size);
    origsize = size_out;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    d8_load_start(&img);
    // Leaves room for a longest match that starts at the last wanted byte: with size_out 100, it
    // starts after 99 bytes and ends at 99 + DECODE_MATCH_MAX.
    d8_load_limit(static_cast<uint64_t>(size_out) + DECODE_MATCH_MAX - 1);  // as the ARJ road's open hook sets it
    crc = 0xFFFFFFFFu;
    arj_use_hooks(&LOAD_HOOKS, nullptr);
    int status = decoder();
    arj_use_hooks(nullptr, nullptr);
    d8_load_finish();
    d8_free(&img);
    arj_free_arrays();
    std::fclose(f);
    // The stream is closed, so the global must not keep pointing at it.
    arcfile = nullptr;
    return status;
}

void fuzz_run_archive(const uint8_t *data, size_t size) {
    FILE *f = fuzz_stream(data, size);
    if (f == nullptr) return;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    if (d8_read_arj(&img, f) == D8_OK && d8_decompress(&img) == D8_OK) d8_free(&img);  // d8_read_arj closed f
}

// Fuzz target of the blend counts: a file counted without decoding (from a
// descriptor and from memory, exactly and quickly) against its decode from
// the same start positions.  The decode must end where the start and the
// counts say (modulo 11 and 7) and give the counts the count gives; the
// exact count must give the decode's status and reason, the quick one the
// same or D8_STATUS_STOPPED.  Input as for api: a byte of mask positions,
// a byte that chooses the container (0 to 4: an archive of that method
// packed by the project's own writer; anything else: the bytes as they
// are), then the file.
#include <d8/d8.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/heap.h"
#include "fuzz/api_input.h"

namespace {


void differ(const char *what) {
    std::fprintf(stderr, "the counts and the decode differ: %s\n", what);
    std::abort();
}

int drop_rows(void *, const unsigned char *, unsigned, unsigned) { return 0; }

void same_counts(const d8_blends &a, const d8_blends &b) {
    if (a.left != b.left || a.up != b.up) differ("counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    d8_masks start;
    std::vector<uint8_t> file;
    if (fuzz_api_input(data, size, &start, &file) != 0) return 0;
    int fd = memfd_create("count", 0);
    if (fd < 0) return 0;
    if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
        close(fd);
        return 0;
    }

    d8_masks masks = start;
    d8_blends decoded = {0, 0};
    d8_error decode_err;
    const d8_row_sink sink = {nullptr, drop_rows, nullptr, nullptr, nullptr};
    lseek(fd, 0, SEEK_SET);
    int decode = d8_decode_rows_counted(fd, file.size(), &masks, &sink, nullptr, &decoded, &decode_err);
    if (masks.left != (start.left + decoded.left) % 11 || masks.up != (start.up + decoded.up) % 7)
        differ("end positions");

    d8_blends counted = {0, 0};
    d8_error count_err;
    lseek(fd, 0, SEEK_SET);
    int count = d8_count_fd(fd, file.size(), 0, nullptr, nullptr, &counted, &count_err);
    if (count != decode || count_err.why != decode_err.why) differ("status");
    same_counts(counted, decoded);
    lseek(fd, 0, SEEK_SET);
    d8_blends quick = {0, 0};
    int quick_status = d8_count_fd(fd, file.size(), D8_COUNT_QUICK, nullptr, nullptr, &quick, nullptr);
    if (quick_status != decode && quick_status != D8_STATUS_STOPPED) differ("quick status");
    same_counts(quick, decoded);
    d8_blends in_memory = {0, 0};
    if (d8_count_memory(file.data(), file.size(), 0, nullptr, nullptr, &in_memory, nullptr) != decode) differ("status from memory");
    same_counts(in_memory, decoded);
    close(fd);
    if (heap_live_blocks() != 0) differ("blocks left");
    return 0;
}

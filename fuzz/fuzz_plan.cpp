// Fuzz target of the plan reader (app/plan.h): any bytes as a plan file.
// A plan that reads must write back to the same text as its own plan
// does, and read again to the same entries; whatever reads or not, no
// block may stay allocated.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/plan.h"
#include "platform/heap.h"

namespace {

void differ(const char *what) {
    std::fprintf(stderr, "the plan's round trip differs: %s\n", what);
    std::abort();
}

// Gives a descriptor at offset 0 that the caller must close, or -1. A short write counts as
// failure, so the reader never sees a truncated plan.
int file_of(const void *data, size_t size) {
    int fd = memfd_create("plan", 0);
    if (fd < 0) return -1;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The offset after seeking to the end is the text's length; pread then reads from 0 whatever the
// current offset is.
std::string text_of(const plan *p) {
    int fd = memfd_create("written", 0);
    if (fd < 0) std::exit(0);
    if (plan_write(fd, p) != 0) differ("write");
    off_t size = lseek(fd, 0, SEEK_END);
    std::string text(static_cast<size_t>(size), '\0');
    if (pread(fd, text.data(), text.size(), 0) != size) differ("read back");
    close(fd);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An input of exactly 1 MiB (1048576 bytes) still runs; one byte more is skipped.
    if (size > (1 << 20)) return 0;
    int fd = file_of(data, size);
    if (fd < 0) return 0;
    plan p;
    plan_start(&p);
    size_t bad = 0;
    int status = plan_read(fd, &p, &bad);
    close(fd);
    if (status == PLAN_OK) {
        // The input is not compared with this text, since it may spell the same plan differently.
        // The writer's own output is the fixed point: once is read into again, and writing again
        // must give once byte for byte.
        std::string once = text_of(&p);
        plan again;
        plan_start(&again);
        int fd2 = file_of(once.data(), once.size());
        if (fd2 < 0) std::exit(0);
        if (plan_read(fd2, &again, &bad) != PLAN_OK) differ("its own text does not read");
        close(fd2);
        // Has to come before the loop, which uses p's count to index both plans; with 3 entries
        // against 2, i = 2 would run past the second.
        if (again.count != p.count) differ("entries");
        for (size_t i = 0; i < p.count; i++) {
            const plan_entry &a = p.entries[i], &b = again.entries[i];
            // Paths and outputs are compared by content, the other fields by value, so a field the
            // writer drops or rounds shows up here even if both texts agree.
            if (std::strcmp(plan_path(&p, i), plan_path(&again, i)) != 0 ||
                std::strcmp(plan_output(&p, i), plan_output(&again, i)) != 0 || a.rel != b.rel || a.left != b.left ||
                a.up != b.up || a.start_left != b.start_left || a.start_up != b.start_up || a.size != b.size ||
                a.mtime_sec != b.mtime_sec || a.mtime_nsec != b.mtime_nsec || a.known != b.known ||
                a.replaced != b.replaced || a.unit != b.unit)
                differ("an entry");
        }
        if (text_of(&again) != once) differ("text");
        plan_free(&again);
    }
    // Runs after a failed read too, so whatever plan_read had stored before it gave up is released
    // here.
    plan_free(&p);
    // Checked only once both plans are freed, since blocks they still held would be counted.
    if (heap_live_blocks() != 0) differ("blocks left");
    return 0;
}

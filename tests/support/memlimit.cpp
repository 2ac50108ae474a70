/*
 * Runs a test's function with its memory use limited or measured; which of the two bodies of
 * memlimit_run is built depends on AddressSanitizer. With it, allocator hooks keep a running count
 * while the function runs in this process. Without it, a forked child lowers its own address-space
 * limit, runs the function and sends the four values back through a pipe, and the parent judges
 * success by them and by the exit status.
 */
#include "tests/support/memlimit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The conditions are nested because a compiler without __has_feature could not parse them joined
// into one.
#define MEMLIMIT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MEMLIMIT_ASAN 1
#endif

#ifdef MEMLIMIT_ASAN
#include <sanitizer/allocator_interface.h>

namespace {

bool measuring = false;
long long live = 0;  // bytes allocated minus released while measuring
long long peak = 0;

void on_malloc(const volatile void *, size_t size) {
    if (!measuring) return;
    live += static_cast<long long>(size);
    if (live > peak) peak = live;
}

void on_free(const volatile void *p) {
    if (!measuring || p == nullptr) return;
    // Releasing a block from before the measurement takes live below zero: 100 bytes released and
    // 60 then allocated leave live at -40 and peak at 0.
    live -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void *>(p)));
}

}  // namespace

memlimit_outcome memlimit_run(size_t budget, const std::function<void(int values[4])> &piece) {
    (void)budget;
    static bool installed = false;
    if (!installed) installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    memlimit_outcome o;
    std::memset(&o, 0, sizeof o);
    live = 0;
    peak = 0;
    measuring = true;
    piece(o.values);
    measuring = false;
    o.ran = true;
    o.peak = peak > 0 ? static_cast<size_t>(peak) : 0;
    return o;
}

#else

namespace {

// The process's address space now, in bytes (the first field of statm,
// in pages).
size_t address_space(void) {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

memlimit_outcome memlimit_run(size_t budget, const std::function<void(int values[4])> &piece) {
    memlimit_outcome o;
    std::memset(&o, 0, sizeof o);
    o.in_child = true;
    int fds[2];
    if (pipe(fds) != 0) return o;
    // Pending stdio output would otherwise be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rlimit lim;
        lim.rlim_cur = lim.rlim_max = address_space() + budget;
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        int values[4] = {0, 0, 0, 0};
        piece(values);
        ssize_t put = write(fds[1], values, sizeof values);
        _exit(put == static_cast<ssize_t>(sizeof values) ? 0 : 3);
    }
    // While the parent held this end open, read would never see the end of the pipe if the child
    // died without writing.
    close(fds[1]);
    ssize_t got = pid > 0 ? read(fds[0], o.values, sizeof o.values) : -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    o.ran = pid > 0 && got == static_cast<ssize_t>(sizeof o.values) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return o;
}

#endif

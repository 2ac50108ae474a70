#include "app/tempout.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char TEMP_TEMPLATE[] = ".d8tobmp-XXXXXX";  // hidden: never matched by a pattern
const int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

char temp_name[PATH_MAX + sizeof TEMP_TEMPLATE];  // the current temporary file's path
volatile sig_atomic_t temp_exists = 0;  // 1 while temp_name names a file of ours

void on_signal(int sig) {
    if (temp_exists) unlink(temp_name);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // pending while the handler runs (the signal is blocked in it)
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);  // delivered here: the default action ends the process
}

// At exit: a run ended by exit() while a BMP was being written (the heap
// found damaged by heap_check or heap_free) leaves no temporary file.
void remove_at_exit(void) {
    if (temp_exists) unlink(temp_name);
    temp_exists = 0;
}

// Blocks the caught signals, keeping the previous mask in *old.
void block(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : CAUGHT) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, old);
}

void unblock(const sigset_t *old) {
    int saved = errno;
    sigprocmask(SIG_SETMASK, old, nullptr);
    errno = saved;
}

}  // namespace

void tempout_install_signals(void) {
    signal(SIGXFSZ, SIG_IGN);
    std::atexit(remove_at_exit);
    for (int sig : CAUGHT) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // left ignored
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : CAUGHT) sigaddset(&sa.sa_mask, other);  // one handler at a time
        sigaction(sig, &sa, nullptr);
    }
}

int tempout_create(const char *dir, unsigned mode) {
    size_t dir_len = std::strlen(dir);
    if (dir_len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;  // no such path
    }
    sigset_t old;
    block(&old);
    std::memcpy(temp_name, dir, dir_len);
    std::memcpy(temp_name + dir_len, TEMP_TEMPLATE, sizeof TEMP_TEMPLATE);
    int fd = mkstemp(temp_name);
    if (fd >= 0) {
        if (fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0) {
            temp_exists = 1;
        } else {
            int saved = errno;
            close(fd);
            unlink(temp_name);
            errno = saved;
            fd = -1;  // the mode cannot be set
        }
    }
    unblock(&old);
    return fd;
}

void tempout_reserve(int fd, uint64_t size) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (size < TEMPOUT_RESERVE_MIN) return;  // a few blocks: the call costs more than it saves
    int saved = errno;
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));  // refused: the writes allocate
    errno = saved;
#else
    (void)fd;
    (void)size;
#endif
}

int tempout_finish(const char *name, int keep) {
    sigset_t old;
    block(&old);
    int status = 0;
    if (keep && rename(temp_name, name) != 0) {
        int saved = errno;
        unlink(temp_name);
        errno = saved;
        status = -1;  // the rename failed
    } else if (!keep) {
        int saved = errno;
        unlink(temp_name);
        errno = saved;
    }
    temp_exists = 0;
    unblock(&old);
    return status;
}

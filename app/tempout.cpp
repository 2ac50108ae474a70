// The temporary output file: an unnamed O_TMPFILE file named with linkat
// when complete (by its descriptor, or through /proc/self/fd where that is
// refused), or a hidden ".d8tobmp-XXXXXX" file
// where that is refused, and the signal handler that removes a hidden name.
// Only async-signal-safe calls run in the handler: unlink, sigaction,
// raise, sigprocmask.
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
#include <ctime>

namespace {

constexpr char TEMP_TEMPLATE[] = ".d8tobmp-XXXXXX";  // hidden: never matched by a pattern
constexpr size_t TEMP_SUFFIX = 6;                     // the X's
constexpr int LINK_TRIES = 64;                        // hidden names tried for an unnamed file
constexpr char PROC_FD[] = "/proc/self/fd";           // names an open descriptor, for linkat

// Under AddressSanitizer the signals of a fault in the program itself
// (SIGSEGV and the like) stay with its reporter.
#if defined(__SANITIZE_ADDRESS__)
#define D8_TEMPOUT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define D8_TEMPOUT_ASAN 1
#endif
#endif

// Signals whose default action ends the process.  SIGXFSZ is ignored
// instead; SIGKILL and SIGSTOP cannot be caught.  The real-time signals
// are added at start-up.  A fault of the program (SIGSEGV, SIGBUS, an
// assertion's SIGABRT) also removes the hidden name before it ends the
// process with its core.
const int CAUGHT[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU,
                      SIGVTALRM, SIGPROF, SIGABRT, SIGTRAP, SIGSYS,
#ifndef D8_TEMPOUT_ASAN
                      SIGSEGV, SIGBUS, SIGFPE, SIGILL,
#endif
#ifdef SIGPOLL
                      SIGPOLL,
#endif
#ifdef SIGPWR
                      SIGPWR,
#endif
#ifdef SIGSTKFLT
                      SIGSTKFLT,
#endif
#ifdef SIGEMT
                      SIGEMT,
#endif
#ifdef SIGLOST
                      SIGLOST,
#endif
};

sigset_t caught;  // every signal the handler takes, and so every signal blocked around a name

char temp_name[PATH_MAX + sizeof TEMP_TEMPLATE];  // the current hidden name's path
volatile sig_atomic_t temp_exists = 0;              // 1 while temp_name names a file of ours
char folder[PATH_MAX];         // the current file's folder: "" or ending in '/'
int unnamed = 0;               // 1 when the current file was made without a name
int prefer_named = 0;          // tests: never O_TMPFILE
int tmpfile_works = -1;        // -1 not known yet, 1 O_TMPFILE files can be named, 0 not
char sync_folder[PATH_MAX];    // the folder that got new names since its last sync
int sync_pending = 0;          // 1 when sync_folder needs a sync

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

// At exit: a run ended by exit() while a BMP was being named (the heap
// found damaged by heap_check or heap_free) leaves no hidden file.
void remove_at_exit(void) {
    if (temp_exists) unlink(temp_name);
    temp_exists = 0;
}

void block(sigset_t *old) { sigprocmask(SIG_BLOCK, &caught, old); }


void unblock(const sigset_t *old) {
    int saved = errno;
    sigprocmask(SIG_SETMASK, old, nullptr);
    errno = saved;
}

void remove_temp_name(void) {
    int saved = errno;
    unlink(temp_name);
    temp_exists = 0;
    errno = saved;
}

// A fresh hidden name in the current file's folder, into temp_name: six
// letters and digits from a counter mixed with the time and the pid.
void make_temp_name(unsigned attempt) {
    static const char DIGITS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t counter = 0;
    uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
                 (++counter * 0x9E3779B97F4A7C15ull) ^ attempt;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    size_t len = std::strlen(folder);
    std::memcpy(temp_name, folder, len);
    std::memcpy(temp_name + len, TEMP_TEMPLATE, sizeof TEMP_TEMPLATE);
    char *suffix = temp_name + len + sizeof TEMP_TEMPLATE - 1 - TEMP_SUFFIX;
    for (size_t i = 0; i < TEMP_SUFFIX; i++) {
        suffix[i] = DIGITS[x % (sizeof DIGITS - 1)];
        x /= sizeof DIGITS - 1;
    }
}

// Whether linkat may name the descriptor itself (AT_EMPTY_PATH): that
// spares the lookup of its /proc name, the dearest step of a small file's
// output, but the kernel allows it only to a process that may read any
// file (CAP_DAC_READ_SEARCH) and refuses it to others with ENOENT.  Set
// to 0 once such a refusal is seen (the /proc name then works where the
// empty path did not); the /proc name serves from then on.
int empty_path_link = 1;

// Links the unnamed file on fd to path.  0, or -1 with errno set.
int link_unnamed(int fd, const char *path) {
    if (empty_path_link) {
        if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;  // the name's own fault
        char proc[sizeof PROC_FD + 24];
        std::snprintf(proc, sizeof proc, "%s/%d", PROC_FD, fd);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) return -1;  // the folder's fault
        empty_path_link = 0;  // the empty path was refused, the /proc name works
        return 0;
    }
    char proc[sizeof PROC_FD + 24];
    std::snprintf(proc, sizeof proc, "%s/%d", PROC_FD, fd);
    return linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

// Gives the unnamed file on fd the hidden name temp_name, signals blocked.
int link_temp_name(int fd) {
    for (unsigned attempt = 0; attempt < LINK_TRIES; attempt++) {
        make_temp_name(attempt);
        if (link_unnamed(fd, temp_name) == 0) {
            temp_exists = 1;
            return 0;
        }
        if (errno != EEXIST) return -1;  // the folder takes no name
    }
    return -1;  // EEXIST every time
}

// Notes that folder got a new name; a folder noted before is synced first.
void note_new_name(void) {
    if (sync_pending && std::strcmp(sync_folder, folder) != 0) tempout_sync_folders();
    std::memcpy(sync_folder, folder, std::strlen(folder) + 1);
    sync_pending = 1;
}

}  // namespace

// The process's umask, asked once: reading it means setting it, two calls.
mode_t tempout_umask(void) {
    static int known = 0;
    static mode_t mask = 0;
    if (!known) {
        mask = umask(0);
        umask(mask);
        known = 1;
    }
    return mask;
}

void tempout_install_signals(void) {
    signal(SIGXFSZ, SIG_IGN);
    std::atexit(remove_at_exit);
    sigemptyset(&caught);
    for (int sig : CAUGHT) sigaddset(&caught, sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&caught, sig);
#endif
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&caught, sig) != 1) continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // left ignored
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sa.sa_mask = caught;  // one handler at a time
        sigaction(sig, &sa, nullptr);
    }
}

void tempout_prefer_named(int on) { prefer_named = on; }

int tempout_create(const char *dir, unsigned mode) {
    size_t dir_len = std::strlen(dir);
    if (dir_len >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;  // no such path
    }
    std::memcpy(folder, dir, dir_len + 1);
    mode_t bits = static_cast<mode_t>(mode & 07777);
    if (tmpfile_works < 0) tmpfile_works = access(PROC_FD, X_OK) == 0;  // linkat needs the descriptor's name
#ifdef O_TMPFILE
    if (!prefer_named && tmpfile_works) {
        int fd = open(dir_len == 0 ? "." : dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
        // The umask took its bits off; a mode it would change is set again.
        if (fd >= 0 && (bits & ~tempout_umask()) != bits && fchmod(fd, bits) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;  // the mode cannot be set
        }
        if (fd >= 0) {
            unnamed = 1;
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;  // the folder takes no file
        // A file system without unnamed files: a named one, as below.
    }
#endif
    unnamed = 0;
    sigset_t old;
    block(&old);
    std::memcpy(temp_name, dir, dir_len);
    std::memcpy(temp_name + dir_len, TEMP_TEMPLATE, sizeof TEMP_TEMPLATE);
    int fd = mkostemp(temp_name, O_CLOEXEC);
    if (fd >= 0) {
        if (fchmod(fd, bits) == 0) {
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

int tempout_finish(int fd, const char *name, int keep, int replace) {
    sigset_t old;
    int status = 0;
    if (keep && replace && fdatasync(fd) != 0) {
        keep = 0;
        status = -1;  // the data may not be on the disk: the old file stays
    }
    int saved = errno;
    if (!keep) {
        block(&old);
        close(fd);
        if (temp_exists) remove_temp_name();
        unblock(&old);
        errno = saved;
        return status;  // removed: nothing of it stays
    }
    // A new name, given at once to the complete file.  No hidden name is
    // made, so there is nothing for a signal to remove: no need to block.
    if (unnamed && !replace && link_unnamed(fd, name) == 0) {
        if (close(fd) != 0) {
            saved = errno;
            unlink(name);
            errno = saved;
            return -1;  // the data may be lost
        }
        note_new_name();
        return 0;
    }
    block(&old);
    if (unnamed && link_temp_name(fd) != 0) {
        saved = errno;
        close(fd);
        unblock(&old);
        errno = saved;
        return -1;  // the folder takes no name
    }
    if (close(fd) != 0) {
        saved = errno;
        remove_temp_name();
        unblock(&old);
        errno = saved;
        return -1;  // the data may be lost
    }
    if (rename(temp_name, name) != 0) {
        remove_temp_name();
        unblock(&old);
        return -1;  // the rename failed
    }
    temp_exists = 0;
    note_new_name();
    unblock(&old);
    return 0;
}

int tempout_sync_folders(void) {
    if (!sync_pending) return 0;
    sync_pending = 0;
    int fd = open(sync_folder[0] == 0 ? "." : sync_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;  // gone meanwhile
    int status = fsync(fd) == 0 || errno == EINVAL ? 0 : -1;  // EINVAL: a folder that takes no sync
    int saved = errno;
    close(fd);
    errno = saved;
    return status;
}

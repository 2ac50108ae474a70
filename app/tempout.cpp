// The temporary output file: an unnamed O_TMPFILE file named with linkat
// when complete (by its descriptor, or through /proc/self/fd where that is
// refused), or a hidden ".d8tobmp-PID-XXXXXX" file where the file system
// has no unnamed files, and the signal handler that removes a hidden name.
// Only async-signal-safe calls run in the handler: unlink, sigaction,
// raise, sigprocmask.
#include "app/tempout.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char TEMP_PREFIX[] = ".d8tobmp-";  // hidden: never matched by a pattern; then PID, '-', six letters
constexpr size_t TEMP_SUFFIX = 6;              // the letters
constexpr size_t TEMP_NAME_MAX = sizeof TEMP_PREFIX + 24 + TEMP_SUFFIX;  // the name, the PID's digits and '-'
constexpr size_t SYNC_SLOTS = 8;               // folders noted for a sync at most at a time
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

// Two hidden names can exist at once: that of a file made under a hidden
// name from the start (where the file system has no unnamed files; such a
// file is named before the next one is made), and the one an unnamed file
// takes for the instant of a replacement.  The handler removes both.
char temp_name[PATH_MAX + TEMP_NAME_MAX];  // the hidden name of the file made with a name
volatile sig_atomic_t temp_exists = 0;    // 1 while temp_name names a file of ours
int temp_fd = -1;                          // that file's descriptor while it is open
char link_name[PATH_MAX + TEMP_NAME_MAX];  // the hidden name of an unnamed file being put over another
volatile sig_atomic_t link_exists = 0;    // 1 while link_name names a file of ours
int prefer_named = 0;          // tests: never O_TMPFILE
int tmpfile_works = -1;        // -1 not known yet, 1 O_TMPFILE files can be named, 0 not
char sync_folders[SYNC_SLOTS][PATH_MAX];  // the folders whose entries changed since their last sync
size_t sync_count = 0;                     // of them in use
char sync_failed[PATH_MAX];                // the first folder whose sync failed since the last report
int sync_errno = 0;                        // and why; 0 when none failed
char cleaned_folder[PATH_MAX];             // the folder last freed of dead runs' hidden names
int cleaned_any = 0;                       // 1 once cleaned_folder holds one
int durable = 1;                           // 0: no folder is noted for a sync

void on_signal(int sig) {
    if (temp_exists) unlink(temp_name);
    if (link_exists) unlink(link_name);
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
    if (link_exists) unlink(link_name);
    link_exists = 0;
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
    temp_fd = -1;
    errno = saved;
}

void remove_link_name(void) {
    int saved = errno;
    unlink(link_name);
    link_exists = 0;
    errno = saved;
}

// A hidden name's start in buf: the folder dir (its first len bytes), the
// prefix and the process id, so that a later run can tell a name whose
// owner is gone.  Its length.
size_t hidden_name_start(char *buf, const char *dir, size_t len) {
    std::memcpy(buf, dir, len);
    int n = std::snprintf(buf + len, TEMP_NAME_MAX, "%s%ld-", TEMP_PREFIX, static_cast<long>(getpid()));
    return len + static_cast<size_t>(n);
}

// A fresh hidden name beside the path name, into link_name: six letters
// and digits from a counter mixed with the time and the pid.
void make_link_name(const char *name, unsigned attempt) {
    static const char DIGITS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t counter = 0;
    uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
                 (++counter * 0x9E3779B97F4A7C15ull) ^ attempt;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    const char *slash = std::strrchr(name, '/');
    char *suffix = link_name + hidden_name_start(link_name, name, slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0);
    for (size_t i = 0; i < TEMP_SUFFIX; i++) {
        suffix[i] = DIGITS[x % (sizeof DIGITS - 1)];
        x /= sizeof DIGITS - 1;
    }
    suffix[TEMP_SUFFIX] = 0;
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

// Gives the unnamed file on fd a hidden name beside name, in link_name,
// signals blocked.
int link_hidden_name(int fd, const char *name) {
    for (unsigned attempt = 0; attempt < LINK_TRIES; attempt++) {
        make_link_name(name, attempt);
        if (link_unnamed(fd, link_name) == 0) {
            link_exists = 1;
            return 0;
        }
        if (errno != EEXIST) return -1;  // the folder takes no name
    }
    return -1;  // EEXIST every time
}

// Syncs the folder dir; a failure is kept for tempout_sync_folders to
// report (the first one only).
void sync_folder(const char *dir) {
    int fd = open(dir[0] == 0 ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (fsync(fd) != 0 && errno != EINVAL) err = errno;  // EINVAL: a folder that takes no sync
        close(fd);
    }
    if (err == 0 || sync_errno != 0) return;
    sync_errno = err;
    const char *shown = dir[0] == 0 ? "." : dir;
    size_t len = std::strlen(shown);
    if (len >= sizeof sync_failed) len = sizeof sync_failed - 1;  // a noted folder is shorter: never cut
    std::memcpy(sync_failed, shown, len);
    sync_failed[len] = 0;
}

// Notes the folder of the path name.
void note_name_folder(const char *name) {
    const char *slash = std::strrchr(name, '/');
    tempout_note_folder(name, slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0);
}

// 1 when the hidden name ".d8tobmp-PID-XXXXXX" names a process that is
// gone (so nothing will remove or rename it), else 0.
int dead_owners_name(const char *name) {
    size_t prefix = sizeof TEMP_PREFIX - 1;
    if (std::strncmp(name, TEMP_PREFIX, prefix) != 0) return 0;
    const char *p = name + prefix;
    long pid = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++) pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p != '-' || std::strlen(p + 1) != TEMP_SUFFIX) return 0;  // not one of ours
    if (pid <= 0 || pid == static_cast<long>(getpid())) return 0;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;  // EPERM: it runs, as another user
}

}  // namespace

void tempout_set_durable(int on) { durable = on; }

void tempout_note_folder(const char *dir, size_t len) {
    if (!durable || len >= PATH_MAX) return;  // nothing to sync, or no such folder
    for (size_t i = 0; i < sync_count; i++)
        if (std::strncmp(sync_folders[i], dir, len) == 0 && sync_folders[i][len] == 0) return;  // noted
    if (sync_count == SYNC_SLOTS) {
        for (size_t i = 0; i < sync_count; i++) sync_folder(sync_folders[i]);
        sync_count = 0;  // synced early, to make room
    }
    std::memcpy(sync_folders[sync_count], dir, len);
    sync_folders[sync_count][len] = 0;
    sync_count++;
}

int tempout_sync_folders(const char **failed) {
    for (size_t i = 0; i < sync_count; i++) sync_folder(sync_folders[i]);
    sync_count = 0;
    if (sync_errno == 0) return 0;
    *failed = sync_failed;
    errno = sync_errno;
    sync_errno = 0;
    return -1;
}

void tempout_clean_folder(const char *dir) {
    int saved = errno;
    DIR *d = opendir(dir[0] == 0 ? "." : dir);
    if (d == nullptr) {
        errno = saved;
        return;  // nothing to clean, or no right to
    }
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d))
        if (e->d_name[0] == '.' && dead_owners_name(e->d_name)) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
    errno = saved;
}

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

int tempout_unnamed(void) { return !temp_exists; }

int tempout_create(const char *dir, unsigned mode) {
    size_t dir_len = std::strlen(dir);
    if (dir_len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;  // no such path
    }
    if (!cleaned_any || std::strcmp(cleaned_folder, dir) != 0) {
        tempout_clean_folder(dir);  // once for each folder in turn
        std::memcpy(cleaned_folder, dir, dir_len + 1);
        cleaned_any = 1;
    }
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
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;  // the folder takes no file
        // A file system without unnamed files: a named one, as below.
    }
#endif
    sigset_t old;
    block(&old);
    size_t start = hidden_name_start(temp_name, dir, dir_len);
    std::memset(temp_name + start, 'X', TEMP_SUFFIX);
    temp_name[start + TEMP_SUFFIX] = 0;
    int fd = mkostemp(temp_name, O_CLOEXEC);
    if (fd >= 0) {
        if (fchmod(fd, bits) == 0) {
            temp_exists = 1;
            temp_fd = fd;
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
    // On tmpfs a reservation is the memory itself, taken and cleared page
    // by page before the writes fill it: measured, 64 MiB converts in
    // 43.3 ms with it and 38.1 ms without, where on ext4 it saves the
    // writes their block allocations (18.0 ms with it, 22.4 ms without).
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        errno = saved;
        return;
    }
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));  // refused: the writes allocate
    errno = saved;
#else
    (void)fd;
    (void)size;
#endif
}

int tempout_sync_data(int fd) { return fdatasync(fd); }

int tempout_sync_file_system(int fd) {
#if defined(__linux__)
    return syncfs(fd);
#else
    sync();  // the whole system: the nearest there is
    (void)fd;
    return 0;
#endif
}

void tempout_discard(int fd) {
    int saved = errno;
    sigset_t old;
    block(&old);
    int named = temp_exists && fd == temp_fd;
    close(fd);
    if (named) remove_temp_name();
    unblock(&old);
    errno = saved;
}

namespace {

// Gives the hidden name from the name by op (link or rename), once more
// after remake when the name's folder is missing.  0, or -1 with errno set.
int name_by(int (*op)(const char *, const char *), const char *from, const char *name, int (*remake)(const char *)) {
    if (op(from, name) == 0) return 0;
    if (errno != ENOENT || remake == nullptr || remake(name) != 0) return -1;
    return op(from, name);
}

// The named file made by tempout_create (closed already) gets name.
int name_named_file(const char *name, int flags, int (*remake)(const char *)) {
    int saved = 0;
    if (!(flags & TEMPOUT_REPLACE)) {
        // A new name is a second link, which fails where a file appeared at
        // the name, so that -n can keep it.
        if (name_by(link, temp_name, name, remake) == 0) {
            remove_temp_name();
            note_name_folder(name);
            return 0;
        }
        if (errno == EEXIST && (flags & TEMPOUT_NO_CLOBBER)) {
            remove_temp_name();
            return TEMPOUT_KEPT;
        }
        if (errno != EEXIST && errno != EPERM && errno != EOPNOTSUPP) {
            saved = errno;
            remove_temp_name();
            errno = saved;
            return -1;  // the folder takes no name
        }
        // A file appeared at the name, or a file system without hard
        // links: the rename below.
    }
    if (name_by(rename, temp_name, name, remake) != 0) {
        saved = errno;
        remove_temp_name();
        errno = saved;
        return -1;  // the rename failed
    }
    temp_exists = 0;
    temp_fd = -1;
    note_name_folder(name);
    return 0;
}

}  // namespace

int tempout_name(int fd, const char *name, int flags, int (*remake)(const char *name)) {
    int saved = 0;
    sigset_t old;
    if (temp_exists && fd == temp_fd) {
        // Made under a hidden name from the start.
        block(&old);
        if (close(fd) != 0) {
            saved = errno;
            remove_temp_name();
            unblock(&old);
            errno = saved;
            return -1;  // the data may be lost
        }
        int r = name_named_file(name, flags, remake);
        saved = errno;
        unblock(&old);
        errno = saved;
        return r;
    }
    if (!(flags & TEMPOUT_REPLACE)) {
        // A new name, given at once to the complete file.  No hidden name
        // is made, so there is nothing for a signal to remove.
        int r = link_unnamed(fd, name);
        if (r != 0 && errno == ENOENT && remake != nullptr && remake(name) == 0) r = link_unnamed(fd, name);
        if (r == 0) {
            if (close(fd) != 0) {
                saved = errno;
                unlink(name);
                errno = saved;
                return -1;  // the data may be lost
            }
            note_name_folder(name);
            return 0;
        }
        if (errno != EEXIST) {
            tempout_discard(fd);
            return -1;  // the folder takes no name
        }
        if (flags & TEMPOUT_NO_CLOBBER) {
            tempout_discard(fd);
            return TEMPOUT_KEPT;  // a file appeared at the name since it was looked at: -n keeps it
        }
        // A file appeared at the name: replaced, as a file there before.
    }
    block(&old);
    if (link_hidden_name(fd, name) != 0) {
        saved = errno;
        close(fd);
        unblock(&old);
        errno = saved;
        return -1;  // the folder takes no name
    }
    if (close(fd) != 0) {
        saved = errno;
        remove_link_name();
        unblock(&old);
        errno = saved;
        return -1;  // the data may be lost
    }
    if (name_by(rename, link_name, name, remake) != 0) {
        saved = errno;
        remove_link_name();
        unblock(&old);
        errno = saved;
        return -1;  // the rename failed
    }
    link_exists = 0;
    note_name_folder(name);
    unblock(&old);
    return 0;
}

// The -P line (app/progress.h).  Its forms, longest first; the first that
// fits the terminal is drawn, the last cut to fit when none does:
//
//   12 of 345 files, 12.3 MiB of 2.1 GiB, 2 failed, 0:12 elapsed, 34:46 left
//   12/345 files, 12.3 MiB/2.1 GiB, 2 failed, 0:12, 34:46 left
//   12/345, 12.3 MiB/2.1 GiB, 2 failed, 34:46 left
//   12/345, 2 failed, 34:46 left
//   12/345 34:46
//
// The signal handler reads two things, the descriptor and whether the line
// is drawn, both volatile sig_atomic_t, and the saved actions, which are
// written before it is installed.
#include "app/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/writeall.h"

namespace {

constexpr char ERASE[] = "\r\033[K";  // to the line's start, erase to its end
constexpr char ERASE_REST[] = "\033[K";
constexpr unsigned long long ETA_MAX_S = 99ull * 3600 + 59 * 60 + 59;  // 99:59:59: longer is no estimate
constexpr int FORMS = 5;                                              // the forms above

const int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t CAUGHT_COUNT = sizeof CAUGHT / sizeof CAUGHT[0];
struct sigaction previous[CAUGHT_COUNT];  // the actions before progress_start
int installed[CAUGHT_COUNT];              // 1 where the handler took a signal's place

int active = 0;                           // 1: fd is a terminal and the line runs
volatile sig_atomic_t line_fd = -1;       // the terminal
volatile sig_atomic_t shown = 0;          // 1 while the line stands on the terminal
int erased = 0;                           // 1 when progress_clear erased it: the next step draws at once
unsigned long files_all = 0;              // the run's files and bytes
unsigned long long bytes_all = 0;
progress_numbers latest;                  // the numbers of the last step
unsigned long long start_ms = 0;          // when the line started
unsigned long long drawn_ms = 0;          // when it was last drawn (the start before the first draw)
unsigned long long (*test_clock)(void) = nullptr;

unsigned long long now_ms(void) {
    if (test_clock != nullptr) return test_clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000u + static_cast<unsigned long long>(ts.tv_nsec) / 1000000u;
}

unsigned columns_of(int fd) {
    struct winsize ws;
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return PROGRESS_COLUMNS_DEFAULT;  // not said
}

// "1023 B", "1.5 KiB", ... "16.0 EiB": the unit in which the number is
// below 1024 once rounded to a tenth.
void format_size(char *out, size_t size, unsigned long long v) {
    static const char *const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (v < 1024) {
        std::snprintf(out, size, "%llu B", v);
        return;
    }
    unsigned k = 1;
    while (k < 6 && (v >> (10 * (k + 1))) != 0) k++;  // v >= 1024^(k+1): a larger unit
    for (;;) {                                       // runs at most twice: a rounding up to 1024.0 moves on once
        unsigned shift = 10 * k;                     // at most 60
        unsigned long long unit = 1ull << shift;
        unsigned long long whole = v >> shift;
        unsigned long long rest = v & (unit - 1);
        unsigned long long tenths = (rest * 10 + unit / 2) >> shift;  // rest < unit <= 2^60: no overflow
        if (tenths == 10) {
            whole++;
            tenths = 0;
        }
        if (whole >= 1024 && k < 6) {
            k++;
            continue;
        }
        std::snprintf(out, size, "%u.%u %s", static_cast<unsigned>(whole), static_cast<unsigned>(tenths),
                      UNITS[k]);  // whole < 1024, tenths < 10
        return;
    }
}

// "0:12", "34:46", "1:02:03"
void format_time(char *out, size_t size, unsigned long long s) {
    if (s < 3600) std::snprintf(out, size, "%llu:%02llu", s / 60, s % 60);
    else std::snprintf(out, size, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
}

// The time left, "--:--" when not known.
void format_eta(char *out, size_t size, const progress_numbers *n) {
    if (n->bytes_total == 0) {
        std::snprintf(out, size, "--:--");  // no bytes to measure by
        return;
    }
    if (n->bytes_done >= n->bytes_total) {
        format_time(out, size, 0);
        return;
    }
    if (n->elapsed_ms < PROGRESS_ETA_AFTER_MS || n->bytes_done == 0) {
        std::snprintf(out, size, "--:--");  // no rate yet
        return;
    }
    double ms = static_cast<double>(n->bytes_total - n->bytes_done) * static_cast<double>(n->elapsed_ms) /
                static_cast<double>(n->bytes_done);
    if (ms > static_cast<double>(ETA_MAX_S) * 1000.0) {
        std::snprintf(out, size, "--:--");  // no estimate worth the name
        return;
    }
    format_time(out, size, (static_cast<unsigned long long>(ms) + 999) / 1000);  // rounded up: 0:00 only when done
}

// The pieces of a line: a size takes 10 characters at most ("1023.9 KiB"),
// a time 19, the estimate 8; each buffer holds what the compiler sees as
// its widest form too, and a line of them all fits PROGRESS_TEXT_MAX.
struct pieces {
    char done[32], total[32];  // sizes
    char elapsed[32], eta[32];
};

// Form `which` of the list above into out; returns the length it needs.
int form(char *out, size_t size, int which, const progress_numbers *n, const pieces *p) {
    switch (which) {
    case 0:
        return std::snprintf(out, size, "%lu of %lu files, %s of %s, %lu failed, %s elapsed, %s left", n->files_done,
                             n->files_total, p->done, p->total, n->failures, p->elapsed, p->eta);
    case 1:
        return std::snprintf(out, size, "%lu/%lu files, %s/%s, %lu failed, %s, %s left", n->files_done,
                             n->files_total, p->done, p->total, n->failures, p->elapsed, p->eta);
    case 2:
        return std::snprintf(out, size, "%lu/%lu, %s/%s, %lu failed, %s left", n->files_done, n->files_total,
                             p->done, p->total, n->failures, p->eta);
    case 3:
        return std::snprintf(out, size, "%lu/%lu, %lu failed, %s left", n->files_done, n->files_total, n->failures,
                             p->eta);
    default:
        return std::snprintf(out, size, "%lu/%lu %s", n->files_done, n->files_total, p->eta);
    }
}

// Draws the line with the latest numbers, as at time now.
void draw(unsigned long long now) {
    int saved = errno;  // the line never disturbs the caller's errno
    latest.elapsed_ms = now >= start_ms ? now - start_ms : 0;
    char buf[1 + PROGRESS_TEXT_MAX + sizeof ERASE_REST];
    buf[0] = '\r';
    size_t len = progress_format(buf + 1, PROGRESS_TEXT_MAX, columns_of(line_fd), &latest);
    std::memcpy(buf + 1 + len, ERASE_REST, sizeof ERASE_REST - 1);
    shown = 1;  // before the write: a signal in the middle of it erases what went out
    erased = 0;
    drawn_ms = now;
    write_all(line_fd, reinterpret_cast<const uint8_t *>(buf), 1 + len + sizeof ERASE_REST - 1);
    errno = saved;
}

// Erases the line, puts back the action that was in place before the
// line's start and raises the signal again: it is blocked here (every
// signal is, while this runs), and the action put back takes it as soon
// as this returns.
void on_signal(int sig) {
    int saved = errno;
    if (shown) {
        shown = 0;
        ssize_t wrote = write(line_fd, ERASE, sizeof ERASE - 1);
        (void)wrote;  // nothing more to do about a terminal that is gone
    }
    for (size_t i = 0; i < CAUGHT_COUNT; i++) {
        if (CAUGHT[i] == sig) sigaction(sig, &previous[i], nullptr);
    }
    raise(sig);
    errno = saved;
}

void install_handlers(void) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < CAUGHT_COUNT; i++) {
        installed[i] = 0;
        if (sigaction(CAUGHT[i], nullptr, &previous[i]) != 0) continue;
        if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;  // left ignored (nohup)
        if (sigaction(CAUGHT[i], &sa, nullptr) == 0) installed[i] = 1;
    }
}

void restore_handlers(void) {
    for (size_t i = 0; i < CAUGHT_COUNT; i++) {
        if (!installed[i]) continue;
        installed[i] = 0;
        struct sigaction now;
        if (sigaction(CAUGHT[i], nullptr, &now) != 0) continue;
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != on_signal) continue;  // taken over since: left alone
        sigaction(CAUGHT[i], &previous[i], nullptr);
    }
}

}  // namespace

size_t progress_format(char *out, size_t size, unsigned columns, const progress_numbers *n) {
    if (size == 0) return 0;
    size_t limit = columns > 0 ? columns - 1 : 0;  // one column short of the edge
    if (limit > size - 1) limit = size - 1;
    pieces p;
    format_size(p.done, sizeof p.done, n->bytes_done);
    format_size(p.total, sizeof p.total, n->bytes_total);
    format_time(p.elapsed, sizeof p.elapsed, n->elapsed_ms / 1000);
    format_eta(p.eta, sizeof p.eta, n);
    char line[PROGRESS_TEXT_MAX];
    size_t len = 0;
    for (int which = 0; which < FORMS; which++) {
        int need = form(line, sizeof line, which, n, &p);
        len = need > 0 ? static_cast<size_t>(need) : 0;
        if (len > sizeof line - 1) len = sizeof line - 1;  // cut by snprintf
        if (len <= limit) break;                          // fits; the last form is cut below
    }
    if (len > limit) {
        len = limit;
        while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == ',')) len--;  // no cut ending in a gap
    }
    std::memcpy(out, line, len);
    out[len] = 0;
    return len;
}

void progress_start(int fd, unsigned long files_total, unsigned long long bytes_total) {
    progress_end();  // a line already running ends first
    if (!isatty(fd)) return;  // a pipe or a file: never written to
    active = 1;
    line_fd = fd;
    shown = 0;
    erased = 0;
    files_all = files_total;
    bytes_all = bytes_total;
    latest = {0, files_total, 0, bytes_total, 0, 0};
    start_ms = now_ms();
    drawn_ms = start_ms;
    install_handlers();
}

void progress_step(unsigned long files_done, unsigned long long bytes_done, unsigned long failures) {
    if (!active) return;
    latest = {files_done, files_all, bytes_done, bytes_all, failures, 0};
    unsigned long long now = now_ms();
    if (!erased && (now < drawn_ms || now - drawn_ms < PROGRESS_INTERVAL_MS)) return;  // drawn not long ago
    draw(now);
}

void progress_clear(void) {
    if (!active || !shown) return;
    int saved = errno;
    shown = 0;
    write_all(line_fd, reinterpret_cast<const uint8_t *>(ERASE), sizeof ERASE - 1);
    erased = 1;
    errno = saved;
}

void progress_end(void) {
    if (!active) return;
    progress_clear();
    restore_handlers();
    active = 0;
    erased = 0;
    line_fd = -1;
}

int progress_active(void) { return active; }

void progress_set_clock_for_test(unsigned long long (*clock_ms)(void)) { test_clock = clock_ms; }

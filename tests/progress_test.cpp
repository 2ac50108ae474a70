// The -P line: its text for a table of numbers and widths, nothing at all
// on a pipe, and on a pseudo-terminal the exact bytes of its draws and
// erasures and of the erasure a signal makes before the action that was
// in place takes the signal.  Time is the test's clock, never waited on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "app/progress.h"

namespace {

unsigned long long fake_ms = 0;
unsigned long long fake_clock(void) { return fake_ms; }

std::string format(unsigned columns, const progress_numbers &n, size_t size = PROGRESS_TEXT_MAX) {
    char out[PROGRESS_TEXT_MAX];
    size_t len = progress_format(out, size, columns, &n);
    EXPECT_EQ(len, std::strlen(out));
    return std::string(out, len);
}

TEST(progress_test, text) {
    const progress_numbers run = {12, 345, 12897484, 2254857830ull, 2, 12000};  // 12.3 MiB of 2.1 GiB in 12 s
    struct row {
        const char *what;
        progress_numbers n;
        unsigned columns;
        const char *expected;
    };
    const row rows[] = {
        {"all of it", run, 80, "12 of 345 files, 12.3 MiB of 2.1 GiB, 2 failed, 0:12 elapsed, 34:46 left"},
        {"all of it, one column to spare", run, 73,
         "12 of 345 files, 12.3 MiB of 2.1 GiB, 2 failed, 0:12 elapsed, 34:46 left"},
        {"shorter words", run, 72, "12/345 files, 12.3 MiB/2.1 GiB, 2 failed, 0:12, 34:46 left"},
        {"shorter words, one to spare", run, 59, "12/345 files, 12.3 MiB/2.1 GiB, 2 failed, 0:12, 34:46 left"},
        {"no elapsed time", run, 58, "12/345, 12.3 MiB/2.1 GiB, 2 failed, 34:46 left"},
        {"no sizes", run, 46, "12/345, 2 failed, 34:46 left"},
        {"files and time left", run, 28, "12/345 34:46"},
        {"cut", run, 12, "12/345 34:4"},
        {"one column: nothing", run, 1, ""},
        {"no width: nothing", run, 0, ""},
        {"the start", {0, 345, 0, 2254857830ull, 0, 300}, 80,
         "0 of 345 files, 0 B of 2.1 GiB, 0 failed, 0:00 elapsed, --:-- left"},
        {"no rate before a second", {1, 2, 1024, 2048, 0, 999}, 80,
         "1 of 2 files, 1.0 KiB of 2.0 KiB, 0 failed, 0:00 elapsed, --:-- left"},
        {"a rate after a second", {1, 2, 1024, 2048, 0, 1000}, 80,
         "1 of 2 files, 1.0 KiB of 2.0 KiB, 0 failed, 0:01 elapsed, 0:01 left"},
        {"done, hours", {2, 2, 2048, 2048, 1, 3723000}, 80,
         "2 of 2 files, 2.0 KiB of 2.0 KiB, 1 failed, 1:02:03 elapsed, 0:00 left"},
        {"an estimate past 99:59:59", {0, 9, 1, 1ull << 40, 0, 1000}, 80,
         "0 of 9 files, 1 B of 1.0 TiB, 0 failed, 0:01 elapsed, --:-- left"},
        {"no bytes at all", {0, 3, 0, 0, 0, 5000}, 80, "0 of 3 files, 0 B of 0 B, 0 failed, 0:05 elapsed, --:-- left"},
        {"bytes, and the tenth rounded down", {0, 1, 1023, 1048524, 0, 0}, 80,
         "0 of 1 files, 1023 B of 1023.9 KiB, 0 failed, 0:00 elapsed, --:-- left"},
        {"a tenth rounded up into the next unit", {0, 1, 1536, 1048525, 0, 0}, 80,
         "0 of 1 files, 1.5 KiB of 1.0 MiB, 0 failed, 0:00 elapsed, --:-- left"},
        {"the largest size", {0, 1, 0, ULLONG_MAX, 0, 0}, 80,
         "0 of 1 files, 0 B of 16.0 EiB, 0 failed, 0:00 elapsed, --:-- left"},
    };
    for (const row &r : rows) EXPECT_EQ(format(r.columns, r.n), r.expected) << r.what;
    EXPECT_EQ(format(80, run, 8), "12/345") << "a small buffer, as a narrow terminal";

    const progress_numbers widest = {ULONG_MAX, ULONG_MAX, ULLONG_MAX - 1, ULLONG_MAX, ULONG_MAX, ULLONG_MAX};
    for (unsigned columns = 1; columns < 400; columns++) {
        EXPECT_LT(format(columns, widest).size(), columns) << columns;
        EXPECT_LT(format(columns, run).size(), columns) << columns;
    }
}

// A pseudo-terminal of the given width, in raw mode: what the line writes
// to *slave arrives unchanged at *master.
void open_terminal(int *master, int *slave, unsigned short columns) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(*master, 0);
    ASSERT_EQ(grantpt(*master), 0);
    ASSERT_EQ(unlockpt(*master), 0);
    *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
    ASSERT_GE(*slave, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(*slave, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(*slave, TCSANOW, &t), 0);
    struct winsize ws = {};
    ws.ws_col = columns;
    ws.ws_row = 24;
    ASSERT_EQ(ioctl(*master, TIOCSWINSZ, &ws), 0);
}

// The next n bytes from the terminal (fewer if none come for a long while).
std::string read_terminal(int master, size_t n) {
    std::string got;
    char buf[512];
    while (got.size() < n) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t r = read(master, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// One draw of the line: "\r", its text, erase to the end.
std::string drawn(unsigned columns, const progress_numbers &n) {
    std::string s(1, '\r');
    s.append(format(columns, n));
    s.append("\033[K");
    return s;
}

// Nothing came before this mark: the terminal keeps the order of writes.
void expect_nothing_more(int master, int slave) {
    ASSERT_EQ(write(slave, "#", 1), 1);
    EXPECT_EQ(read_terminal(master, 1), "#");
}

TEST(progress_test, nothing_on_a_pipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct sigaction before, during;
    sigaction(SIGTERM, nullptr, &before);
    progress_set_clock_for_test(fake_clock);
    fake_ms = 0;
    progress_start(p[1], 3, 300);
    EXPECT_EQ(progress_active(), 0);
    sigaction(SIGTERM, nullptr, &during);
    EXPECT_EQ(during.sa_handler, before.sa_handler) << "no handler for a line that is not drawn";
    fake_ms = 5000;
    progress_step(1, 100, 1);
    progress_clear();
    progress_step(2, 200, 1);
    progress_end();
    close(p[1]);
    char c;
    EXPECT_EQ(read(p[0], &c, 1), 0) << "not a byte";
    close(p[0]);
    progress_set_clock_for_test(nullptr);
}

TEST(progress_test, drawn_and_erased_on_a_terminal) {
    int master, slave;
    open_terminal(&master, &slave, 60);
    struct sigaction before, during, after;
    sigaction(SIGINT, nullptr, &before);
    progress_set_clock_for_test(fake_clock);
    fake_ms = 1000;
    progress_start(slave, 10, 4096);
    EXPECT_EQ(progress_active(), 1);
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);

    fake_ms = 1050;
    progress_step(1, 512, 0);  // 50 ms after the start: not yet
    fake_ms = 1100;
    progress_step(2, 1024, 1);  // drawn
    fake_ms = 1150;
    progress_step(3, 1536, 1);  // 50 ms after the draw: not again
    progress_clear();           // before a report line
    fake_ms = 1160;
    progress_step(4, 2048, 1);  // at once after an erasure
    progress_clear();
    progress_clear();  // erased already: nothing
    progress_end();
    EXPECT_EQ(progress_active(), 0);
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    std::string expected = drawn(60, {2, 10, 1024, 4096, 1, 100});
    expected.append("\r\033[K").append(drawn(60, {4, 10, 2048, 4096, 1, 160})).append("\r\033[K");
    EXPECT_EQ(read_terminal(master, expected.size()), expected);
    expect_nothing_more(master, slave);
    progress_set_clock_for_test(nullptr);
    close(slave);
    close(master);
}

int prev_fd = -1;

// The action in place before the line (as tempout's): says so, then ends
// the process by the signal.
void previous_action(int sig) {
    ssize_t w = write(prev_fd, "[prev]", 6);
    (void)w;
    signal(sig, SIG_DFL);
    raise(sig);
}

TEST(progress_test, erased_on_a_signal) {
    int master, slave;
    open_terminal(&master, &slave, 100);
    progress_numbers n = {1, 2, 10, 20, 0, 250};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prev_fd = slave;
        signal(SIGTERM, previous_action);
        progress_set_clock_for_test(fake_clock);
        fake_ms = 0;
        progress_start(slave, n.files_total, n.bytes_total);
        fake_ms = n.elapsed_ms;
        progress_step(n.files_done, n.bytes_done, n.failures);
        raise(SIGTERM);
        _exit(99);  // the signal did not end the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string expected = drawn(100, n);
    expected.append("\r\033[K[prev]");
    EXPECT_EQ(read_terminal(master, expected.size()), expected);
    expect_nothing_more(master, slave);
    close(slave);
    close(master);
}

}  // namespace

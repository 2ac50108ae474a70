// Worker processes of a run (app/pool.h).
#include "app/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/writeall.h"

namespace {

// Forks worker processes that each run a serve function between two pipes, and moves
// length-prefixed records through those pipes. The run starts them with pool_start, hands out
// tasks with pool_send, takes results from whichever worker has some with pool_next, and finishes
// with pool_end. A descriptor of -1 marks a closed pipe throughout, and closing the last write end
// of a pipe is what tells its reader that nothing more will come.
constexpr int POOL_MAX = 256;

// Reads exactly n bytes: 1, 0 at the end of the stream before the first
// byte, -1 on a failure or an end inside them.
int read_exactly(int fd, void *buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char *>(buffer) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // An end before the first byte falls between records and gives 0; an end after, say, 2 of
        // the 4 length bytes means a record was cut off and gives -1.
        if (r == 0) return got == 0 ? 0 : -1;
        got += static_cast<size_t>(r);
    }
    return 1;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

int pool_start(pool_worker *workers, int n, int (*serve)(int tasks, int results)) {
    if (n > POOL_MAX) n = POOL_MAX;
    for (int i = 0; i < n; i++) workers[i] = pool_worker{-1, -1, -1, 0};
    std::fflush(stdout);  // nothing buffered is written twice
    std::fflush(stderr);
    for (int i = 0; i < n; i++) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0) {
            int err = errno;
            pool_end(workers, i);
            errno = err;
            return -1;
        }
        if (pipe2(up, O_CLOEXEC) != 0) {
            int err = errno;
            close(down[0]);
            close(down[1]);
            pool_end(workers, i);
            errno = err;
            return -1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            int err = errno;
            close(down[0]);
            close(down[1]);
            close(up[0]);
            close(up[1]);
            pool_end(workers, i);
            errno = err;
            return -1;
        }
        if (pid == 0) {
            // The worker: its own ends only, none of the other workers'.
            for (int k = 0; k < i; k++) {
                // A copy of an earlier worker's task write end kept open here would hide the end
                // of the tasks from that worker, and pool_end could wait for it without end.
                close_fd(&workers[k].tasks);
                close_fd(&workers[k].results);
            }
            close(down[1]);
            close(up[0]);
            int status = serve(down[0], up[1]);
            close(up[1]);
            std::fflush(stdout);
            std::fflush(stderr);
            // _exit runs no exit handlers inherited from the run and flushes no stdio buffers,
            // hence the two flushes before it.
            _exit(status);
        }
        close(down[0]);
        close(up[1]);
        workers[i] = pool_worker{pid, down[1], up[0], 0};
    }
    return 0;
}

int pool_send(int fd, const void *data, size_t len) {
    if (len > POOL_RECORD_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t record[4 + POOL_RECORD_MAX];
    uint32_t n = static_cast<uint32_t>(len);
    std::memcpy(record, &n, 4);
    std::memcpy(record + 4, data, len);
    return write_all(fd, record, 4 + len) == 0 ? 0 : -1;
}

long pool_receive(int fd, void *buffer) {
    uint32_t n = 0;
    int r = read_exactly(fd, &n, 4);
    if (r <= 0) return r;
    if (n > POOL_RECORD_MAX) return -1;  // no record of this pool
    // An empty record counts as damaged, since a return of 0 already means the end of the stream;
    // senders must not send one.
    if (n == 0) return -1;
    if (read_exactly(fd, buffer, n) != 1) return -1;
    return static_cast<long>(n);
}

int pool_ready(const pool_worker *workers, int n) {
    struct pollfd fds[POOL_MAX];
    int index[POOL_MAX];
    int open = 0;
    for (int i = 0; i < n && i < POOL_MAX; i++) {
        if (workers[i].results < 0) continue;
        fds[open].fd = workers[i].results;
        fds[open].events = POLLIN;
        fds[open].revents = 0;
        index[open++] = i;
    }
    if (open == 0) return -1;
    for (;;) {
        int r = poll(fds, static_cast<nfds_t>(open), -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // Any event counts, not just POLLIN: a worker that has ended shows as a hang-up, and the
        // read that follows finds the end.
        for (int k = 0; k < open; k++)
            if (fds[k].revents != 0) return index[k];
    }
}

int pool_next(pool_worker *workers, int n, void *buffer, long *len) {
    for (;;) {
        int w = pool_ready(workers, n);
        if (w < 0) return -1;
        *len = pool_receive(workers[w].results, buffer);
        if (*len > 0) return w;
        close_fd(&workers[w].results);  // its end, or a record of no sense
    }
}

int pool_end(pool_worker *workers, int n) {
    int status = 0;
    for (int i = 0; i < n; i++) close_fd(&workers[i].tasks);
    for (int i = 0; i < n; i++) {
        // Closed before the wait: a worker blocked on a full results pipe then has its write fail,
        // where it would otherwise keep waitpid waiting.
        close_fd(&workers[i].results);
        if (workers[i].pid <= 0) continue;
        int ws = 0;
        while (waitpid(workers[i].pid, &ws, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = -1;
        workers[i].pid = -1;
    }
    return status;
}

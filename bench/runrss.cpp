// runrss: runs a command once and reports its wall time and peak memory.
//
//   runrss OUT CMD [ARG...]
//
// OUT receives the command's standard output ("-" leaves it as it is).
// Prints "SECONDS PEAK_RSS_BYTES EXIT_STATUS" on one line.  The time runs
// from just before the spawn to the return of wait4; the peak is the
// child's ru_maxrss.  That figure also covers the process image the child
// started from, so the spawning process must be small: a Python runner
// would add its own resident size to every figure, this program adds
// about a megabyte.  Exit status 0 when the command could be run and
// waited for, 1 otherwise, 2 on a usage error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char **environ;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr long KIB = 1024;  // ru_maxrss is in KiB on Linux

double now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: runrss OUT CMD [ARG...]\n");
        return EXIT_USAGE;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (std::strcmp(argv[1], "-") != 0) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    double t0 = now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "runrss: cannot run %s: %s\n", argv[2], std::strerror(rc));
        return EXIT_FAILED;
    }
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("runrss: wait4");
        return EXIT_FAILED;
    }
    double t1 = now();
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("%.9f %ld %d\n", t1 - t0, static_cast<long>(usage.ru_maxrss) * KIB, code);
    return EXIT_OK;
}

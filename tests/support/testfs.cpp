/*
 * Gives tests temporary folders, whole-file reads and writes, and child processes with controlled
 * surroundings. testfs_run is built from testfs_spawn and testfs_wait: it starts the child,
 * empties its pipes and then collects the exit status. A caller of testfs_spawn itself has to read
 * and close the descriptors it asked for and wait for the pid.
 */
#include "tests/support/testfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

std::string testfs_mkdtemp(void) {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/d8test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its closing
    // zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    return std::string(buf.data());
}

// Removes the contents before the folder, as rmdir takes only an empty one. Errors are passed
// over, so a missing path does no harm.
void testfs_rmtree(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d != nullptr) {
        for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string sub = path + "/" + e->d_name;
            struct stat st;
            // lstat does not follow links: a link to a folder is unlinked and the folder it names
            // stays untouched.
            if (lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // A test may have taken away the permissions needed to list or empty the folder.
                chmod(sub.c_str(), 0700);
                testfs_rmtree(sub);
            } else {
                unlink(sub.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

void testfs_write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> testfs_read(const std::string &path, bool *exists) {
    std::ifstream f(path, std::ios::binary);
    // Asked before reading, so an empty file counts as existing although the result is empty, as
    // it is for a missing one.
    if (exists != nullptr) *exists = f.good();
    if (!f.good()) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool testfs_exists(const std::string &path) {
    struct stat st;
    // With lstat a link whose target is gone still exists.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> testfs_list(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, and sorted names can be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Listing the folder opens a descriptor that appears in the list itself; the 1 takes it off.
int testfs_open_fds(void) { return static_cast<int>(testfs_list("/proc/self/fd").size()) - 1; }

namespace {

// In a forked child: the file-size limit of bytes.
void child_limit_fsize(long bytes) {
    struct rlimit rl;
    rl.rlim_cur = static_cast<rlim_t>(bytes);
    rl.rlim_max = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &rl);
}

// In a forked child: becomes argv[0] with its arguments, or ends with 127.
[[noreturn]] void child_exec(const std::vector<std::string> &argv) {
    // The pointers lead into the strings of argv, which stay alive until execv replaces the
    // process.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace

// Returns the child's pid, or -1 when a pipe or the fork fails. Failures of chdir, of opening the
// input or of execv show only later, as exit status 127.
int testfs_spawn(const std::string &cwd, const std::vector<std::string> &argv, const testfs_child &how,
                 int *out_fd, int *err_fd) {
    int outp[2] = {-1, -1};
    int errp[2] = {-1, -1};
    if (out_fd != nullptr && pipe(outp) != 0) return -1;
    if ((err_fd != nullptr || how.stderr_closed_pipe) && pipe(errp) != 0) return -1;
    if (how.stderr_closed_pipe && err_fd == nullptr) {
        // Closed before the fork, so that no write of the child can reach
        // the pipe while the parent still holds its reading end.
        close(errp[0]);
        errp[0] = -1;
    }
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Done first, so a relative stdin_path or program path is resolved from cwd.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int in = open(how.stdin_path.empty() ? "/dev/null" : how.stdin_path.c_str(), O_RDONLY);
        if (in < 0) _exit(127);
        dup2(in, 0);
        // A descriptor given by the caller goes before the pipe. Descriptor 1 must be settled
        // before the lines below copy it to 2 for merged output.
        if (how.stdout_fd >= 0) dup2(how.stdout_fd, 1);
        else if (outp[1] >= 0) dup2(outp[1], 1);
        if (errp[1] >= 0) dup2(errp[1], 2);
        else if (how.stderr_into_out) dup2(1, 2);
        if (how.stderr_closed_pipe) close(errp[0]);
        // The originals are closed after dup2, or the child would hold extra pipe ends; 0 to 2 are
        // spared because they are now its standard streams.
        for (int fd : {outp[0], outp[1], errp[0], errp[1]})
            if (fd > 2) close(fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the signal mask survive execv, so both are reset to keep the test's
        // own settings out of the child. The signals to be ignored are set after this loop, which
        // would undo them.
        for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
        // Passing the file-size limit normally ends the process with SIGXFSZ; when that is
        // ignored, write fails with EFBIG instead.
        if (how.ignore_xfsz) signal(SIGXFSZ, SIG_IGN);
        for (int sig : how.ignored) signal(sig, SIG_IGN);
        if (how.fsize_limit >= 0) {
            child_limit_fsize(how.fsize_limit);
        }
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);  // a signal that dumps core leaves no file in the test's folder
        if (how.in_process != nullptr) {
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            // _exit leaves out the exit handlers and stdio buffers copied from the test, so the
            // function has to flush its own stdio output.
            _exit(how.in_process(static_cast<int>(argv.size()), args.data()));
        }
        child_exec(argv);
    }
    // The parent has to drop its writing ends, or it would never see the end of the child's
    // output.
    if (outp[1] >= 0) close(outp[1]);
    if (errp[1] >= 0) close(errp[1]);
    if (out_fd != nullptr) *out_fd = outp[0];
    if (err_fd != nullptr) *err_fd = errp[0];
    else if (errp[0] >= 0) close(errp[0]);  // a closed pipe: the child's writes meet no reader
    return pid;
}

int testfs_wait(int pid, long *max_rss_kib) {
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) return -1;
    if (max_rss_kib != nullptr) *max_rss_kib = ru.ru_maxrss;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's custom: a child ended by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

testfs_child testfs_merged(void) {
    testfs_child how;
    how.stderr_into_out = true;
    return how;
}

// Both pipes are watched together, because a child blocked on one full pipe would never finish the
// other. The result is that of testfs_wait, or -1 when the child could not be started.
int testfs_run(const std::string &cwd, const std::vector<std::string> &argv, const testfs_child &how,
               std::string *out, std::string *err, long *max_rss_kib) {
    int fds[2] = {-1, -1};
    bool err_apart = !how.stderr_closed_pipe && !how.stderr_into_out;
    int pid = testfs_spawn(cwd, argv, how, how.stdout_fd >= 0 ? nullptr : &fds[0], err_apart ? &fds[1] : nullptr);
    if (pid < 0) return -1;
    std::string *into[2] = {out, err};
    if (out != nullptr) out->clear();
    if (err != nullptr) err->clear();
    for (;;) {
        struct pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0) continue;
            p[n].fd = fds[i];
            p[n].events = POLLIN;
            p[n].revents = 0;
            which[n++] = i;
        }
        if (n == 0) break;
        if (poll(p, n, -1) < 0) break;
        for (nfds_t k = 0; k < n; k++) {
            // Any event leads to a read, including a hang-up without data; the read then returns 0
            // and the descriptor is closed.
            if (p[k].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(p[k].fd, buf, sizeof buf);
            int i = which[k];
            if (got <= 0) {
                close(fds[i]);
                fds[i] = -1;
            } else if (into[i] != nullptr) {
                into[i]->append(buf, static_cast<size_t>(got));
            }
        }
    }
    return testfs_wait(pid, max_rss_kib);
}


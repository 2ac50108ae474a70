// Small file-system helpers for the tests: a fresh temporary directory per
// test, whole-file read and write, and running the built program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates a new empty directory under the system's temporary directory and
// returns its path (ending without '/').
std::string testfs_mkdtemp(void);

// Removes a directory tree (best effort).
void testfs_rmtree(const std::string &path);

// Writes or reads a whole file; read returns an empty vector when the file
// is missing, and sets *exists when given.
void testfs_write(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> testfs_read(const std::string &path, bool *exists = nullptr);
bool testfs_exists(const std::string &path);

// Names in a directory, sorted, hidden ones included ("." and ".." not).
std::vector<std::string> testfs_list(const std::string &dir);

// How a child starts: standard input from /dev/null, every signal at its
// default action and unblocked, and no core files, except as said here.
struct testfs_child {
    long fsize_limit = -1;           // >= 0: RLIMIT_FSIZE of that many bytes
    bool ignore_xfsz = false;        // SIGXFSZ ignored instead of at its default
    std::vector<int> ignored;        // further signals the child inherits as ignored
    bool stderr_closed_pipe = false;  // standard error a pipe whose reading end is closed
    std::string stdin_path;          // standard input from this file (/dev/null when empty)
    int stdout_fd = -1;              // >= 0: standard output onto this descriptor instead
    bool stderr_into_out = false;    // testfs_run: standard error collected with standard output (2>&1)
    // Not null: the child runs this on argv in place of executing argv[0]
    // (the forked test program, for what only a test can set up), and
    // exits with its result.
    int (*in_process)(int argc, char **argv) = nullptr;
};

// The two ways to run a program.  testfs_spawn starts argv[0] with its
// arguments in directory cwd as how says; with out_fd (err_fd) given,
// standard output (error) goes to a pipe whose reading end is returned
// there, else it is inherited.  Returns the child's pid, or -1.
// testfs_wait waits for it: its exit status, or 128 + the signal that
// ended it; *max_rss_kib, when given, gets its peak resident memory.
int testfs_spawn(const std::string &cwd, const std::vector<std::string> &argv, const testfs_child &how,
                 int *out_fd, int *err_fd);
int testfs_wait(int pid, long *max_rss_kib = nullptr);

// The default child with standard error collected with standard output.
testfs_child testfs_merged(void);

// testfs_spawn and testfs_wait, collecting standard output into *out and
// standard error into *err (a null one is discarded; how.stderr_into_out
// puts both into *out).
int testfs_run(const std::string &cwd, const std::vector<std::string> &argv, const testfs_child &how = {},
               std::string *out = nullptr, std::string *err = nullptr, long *max_rss_kib = nullptr);

// Number of file descriptors this process has open.
int testfs_open_fds(void);

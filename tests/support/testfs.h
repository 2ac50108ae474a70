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

// Runs argv[0] with the given arguments in directory cwd, with standard
// input from /dev/null; stdout and stderr are captured into *out when out
// is given.  fsize_limit > 0 sets RLIMIT_FSIZE and ignores SIGXFSZ.
// Returns the exit status, or 128 + signal number.
int testfs_run(const std::string &cwd, const std::vector<std::string> &argv,
               std::string *out = nullptr, long fsize_limit = 0, long *max_rss_kib = nullptr);

// How testfs_spawn starts a child: every signal at its default action and
// unblocked, and no core files, except as said here.
struct testfs_child {
    long fsize_limit = -1;           // >= 0: RLIMIT_FSIZE of that many bytes
    bool ignore_xfsz = false;        // SIGXFSZ ignored instead of at its default
    std::vector<int> ignored;        // further signals the child inherits as ignored
    bool stderr_closed_pipe = false;  // standard error a pipe whose reading end is closed
    std::string stdin_path;          // standard input from this file (/dev/null when empty)
    int stdout_fd = -1;              // >= 0: standard output onto this descriptor instead
    // Not null: the child runs this on argv in place of executing argv[0]
    // (the forked test program, for what only a test can set up), and
    // exits with its result.
    int (*in_process)(int argc, char **argv) = nullptr;
};

// Starts argv[0] with its arguments in directory cwd, standard input as
// how says.  With out_fd (err_fd) given, standard output (error) goes to a
// pipe whose reading end is returned there; else it is inherited.
// Returns the child's pid, or -1.
int testfs_spawn(const std::string &cwd, const std::vector<std::string> &argv, const testfs_child &how,
                 int *out_fd, int *err_fd);

// Waits for the child: its exit status, or 128 + the signal that ended it.
int testfs_wait(int pid);

// testfs_spawn and testfs_wait, collecting standard output and standard
// error apart (either may be null: that stream is then discarded).
int testfs_run_apart(const std::string &cwd, const std::vector<std::string> &argv, const testfs_child &how,
                     std::string *out, std::string *err);

// Number of file descriptors this process has open.
int testfs_open_fds(void);

// One run of a program with its streams apart: standard input from the
// file in_path (/dev/null when empty), standard output and error into
// *out and *err, or standard output onto the file descriptor out_fd when
// it is not -1 (out then stays empty).  Returns as testfs_run.
int testfs_run_io(const std::string &cwd, const std::vector<std::string> &argv, const std::string &in_path,
                  std::string *out, std::string *err, int out_fd = -1);

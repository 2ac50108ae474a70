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

// Number of file descriptors this process has open.
int testfs_open_fds(void);

// One run of a program with its streams apart: standard input from the
// file in_path (/dev/null when empty), standard output and error into
// *out and *err, or standard output onto the file descriptor out_fd when
// it is not -1 (out then stays empty).  Returns as testfs_run.
int testfs_run_io(const std::string &cwd, const std::vector<std::string> &argv, const std::string &in_path,
                  std::string *out, std::string *err, int out_fd = -1);

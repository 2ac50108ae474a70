// Shared command-line handling of the tools; see cli.h.
#include "tools/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t IO_CHUNK = 65536;

// Writes all n bytes to fd.  0, or errno.
int write_all(int fd, const uint8_t *p, size_t n) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10
    // bytes with 4 taken, p moves up 4 and n drops to 6. A signal before anything was written is
    // retried.
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace

int cli_set(const char *prog, cli_option *o, const char *value) {
    // Repeating an option with the same text is accepted; only differing values are an error. The
    // pointer itself is kept, so value must outlive *o.
    if (o->value != nullptr && std::strcmp(o->value, value) != 0) {
        cli_usage_error(prog, std::string(o->name) + " given twice: " + o->value + " and " + value);
        return 1;  // two different values
    }
    o->value = value;
    return 0;
}

int cli_usage_error(const char *prog, const std::string &message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", prog, message.c_str(), prog);
    return CLI_EXIT_USAGE;
}

void cli_args_start(cli_args *a, const char *prog, int argc, char **argv) {
    a->prog = prog;
    a->argv.assign(argv, argv + argc);
    if (a->argv.empty()) a->argv.push_back(nullptr);
    a->argv[0] = a->prog.data();
    a->argv.push_back(nullptr);  // argv[argc] is null, as getopt_long may look
    a->operands.clear();
    optind = 0;  // 0, not 1: glibc and musl then start afresh, state and all
}

int cli_args_next(cli_args *a, const char *short_options, const struct option *long_options) {
    // A leading '-' has getopt_long hand back each operand in turn (as
    // option 1) instead of moving the operands to the end of argv or, with
    // POSIXLY_CORRECT set, stopping at the first one.
    const std::string in_order = std::string("-") + short_options;
    const int argc = static_cast<int>(a->argv.size() - 1);
    for (;;) {
        const int c = getopt_long(argc, a->argv.data(), in_order.c_str(), long_options, nullptr);
        if (c == 1) {
            a->operands.push_back(optarg);
            continue;
        }
        if (c == -1) {
            // After "--" the rest are operands, options or not.
            for (int i = optind; i < argc; i++) a->operands.push_back(a->argv[static_cast<size_t>(i)]);
        }
        if (c == '?') {
            // getopt_long has said what is wrong, on the line before.
            std::fprintf(stderr, "Try '%s --help' for more information.\n", a->prog.c_str());
        }
        return c;
    }
}

int cli_read(const std::string &path, std::vector<uint8_t> *bytes, std::string *why) {
    const bool std_in = path == "-";
    int fd = std_in ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open: " + reason(errno);
        return 1;  // cannot open
    }
    // Cleared only after the open succeeds, so a failed open leaves *bytes untouched, while a read
    // error leaves the part read so far.
    bytes->clear();
    uint8_t chunk[IO_CHUNK];
    int err = 0;
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    if (!std_in) ::close(fd);
    fd = -1;
    if (err != 0) {
        *why = "cannot read: " + reason(err);
        return 1;  // read error
    }
    return 0;
}

int cli_same_file(const std::string &in, const std::string &out) {
    if (in == "-" || out == "-") return 0;
    if (in == out) return 1;
    struct stat a;
    struct stat b;
    // A path that cannot be examined, such as an output not yet created, counts as a different
    // file.
    if (::stat(in.c_str(), &a) != 0 || ::stat(out.c_str(), &b) != 0) return 0;
    // Device and inode together identify a file, which catches links and other spellings such as
    // "a" and "./a".
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int cli_stdout_is_terminal(void) { return ::isatty(1); }

int cli_write(const std::string &path, const std::vector<uint8_t> &bytes, std::string *why) {
    if (path == "-") {
        int err = write_all(1, bytes.data(), bytes.size());
        if (err != 0) {
            *why = "cannot write to standard output: " + reason(err);
            return 1;  // short write
        }
        return 0;
    }
    // The temporary file goes into the output's directory, so that the
    // rename stays on one file system.
    const size_t slash = path.rfind('/');
    // dir keeps its slash: "out/a.bmp" gives the pattern "out/.a.bmp.XXXXXX".
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "." + base + ".XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *why = "cannot create a temporary file beside it: " + reason(errno);
        return 1;  // directory not writable
    }
    tmp = name.data();
    // The new file gets the old one's permissions, or those of a new file.
    struct stat st;
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, hence the second call to restore it. A mask of 022
        // gives mode 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int err = write_all(fd, bytes.data(), bytes.size());
    if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
    // The descriptor is closed even after an error, but the first error is the one reported.
    if (::close(fd) != 0 && err == 0) err = errno;
    fd = -1;
    // Renaming last means path keeps its old content until the new file is complete.
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        *why = "cannot write: " + reason(err);
        return 1;  // nothing replaced
    }
    return 0;
}

int cli_common_option(const char *prog, const char *help, int c) {
    if (c == 'h') {
        std::fputs(help, stdout);
        return 1;
    }
    if (c == 'V') {
        std::printf("%s (d8tobmp) %s\n", prog, D8_VERSION);
        return 1;
    }
    return 0;
}

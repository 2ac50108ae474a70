// Failed and interrupted read calls of the system, on both roads, as the
// product meets them: the archive's stdio stream refills its buffer with
// read calls made inside the C library, which no symbol of a test can
// stand in for, so the faults are put in the kernel's answer instead.  A
// seccomp filter on the one thread that runs the load traps every read
// call but those on a partner descriptor of the input's open file
// (SIGSYS): the input's own descriptor, and the one the archive road
// duplicates from it for its stream.  The handler answers a planned call
// with the planned failure and makes every other one itself, on the
// partner (the same open file, and so the same offset).  Every read of the
// load, stdio's and the plain road's alike, thus gets -EINTR or -EIO back
// from the kernel's side, once or from a call on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "d8/decomp8.h"
#include "platform/heap.h"
#include "tests/support/d8fixture.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

#if defined(__x86_64__)
constexpr uint32_t TRAP_ARCH = AUDIT_ARCH_X86_64;
constexpr bool TRAP_HERE = true;
#elif defined(__aarch64__)
constexpr uint32_t TRAP_ARCH = AUDIT_ARCH_AARCH64;
constexpr bool TRAP_HERE = true;
#else
constexpr uint32_t TRAP_ARCH = 0;
constexpr bool TRAP_HERE = false;
#endif

// The plan of the trapped read calls, counted from 1: from call fail_at
// on, times of them (-1: every one) fail with err.  Written before the
// load and read after it; the handler runs on the load's thread, inside
// its read calls.
struct read_plan {
    int fd = -1;       // the descriptor whose reads are trapped
    int partner = -1;  // another descriptor of its open file: the reads made for it
    long fail_at = 0;
    int err = 0;
    long times = 0;
    dev_t dev = 0;      // the input file's device and inode
    ino_t ino = 0;
    long calls = 0;     // trapped read calls so far
    long failures = 0;  // of them, answered with err
    long foreign = 0;   // trapped read calls on descriptors of other files (refused)
};
read_plan plan;

// The three arguments of the trapped call, and its result.
#if defined(__x86_64__)
unsigned long long call_arg(const ucontext_t *uc, int i) {
    static const int REGS[3] = {REG_RDI, REG_RSI, REG_RDX};
    return static_cast<unsigned long long>(uc->uc_mcontext.gregs[REGS[i]]);
}
void set_result(ucontext_t *uc, long v) { uc->uc_mcontext.gregs[REG_RAX] = v; }
#elif defined(__aarch64__)
unsigned long long call_arg(const ucontext_t *uc, int i) { return uc->uc_mcontext.regs[i]; }
void set_result(ucontext_t *uc, long v) { uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(v); }
#endif

void on_sigsys(int, siginfo_t *info, void *context) {
#if defined(__x86_64__) || defined(__aarch64__)
    if (info->si_signo != SIGSYS) return;
    ucontext_t *uc = static_cast<ucontext_t *>(context);
    int saved = errno;
    struct stat st;
    int trapped_fd = static_cast<int>(call_arg(uc, 0));
    if (fstat(trapped_fd, &st) != 0 || st.st_dev != plan.dev || st.st_ino != plan.ino) {
        plan.foreign++;  // no read of the input: the load reads nothing else
        set_result(uc, -EBADF);
        errno = saved;
        return;
    }
    long n = ++plan.calls;
    long result = 0;
    if (n >= plan.fail_at && (plan.times < 0 || plan.failures < plan.times)) {
        plan.failures++;
        result = -plan.err;
    } else {
        void *buffer = reinterpret_cast<void *>(call_arg(uc, 1));
        size_t count = static_cast<size_t>(call_arg(uc, 2));
        long got = syscall(SYS_read, plan.partner, buffer, count);
        result = got < 0 ? -errno : got;
    }
    set_result(uc, result);
    errno = saved;
#else
    (void)info;
    (void)context;
#endif
}

// Runs piece on a thread of its own whose read calls on any descriptor
// but plan.partner are trapped.  False when the system refuses the filter.
template <typename Piece>
bool run_trapped(Piece piece) {
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, &old) != 0) return false;
    bool installed = false;
    std::thread t([&] {
        const uint32_t partner = static_cast<uint32_t>(plan.partner);
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TRAP_ARCH, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            // The descriptor: the low half of the first argument (little-endian).
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, partner, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        // Both apply to this thread alone, which ends with the piece.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return;
        installed = true;
        piece();
    });
    t.join();
    sigaction(SIGSYS, &old, nullptr);
    return installed;
}

// What a road made of a file.
struct outcome {
    int status;      // the load's, then the decode's
    d8_detail detail;
    bytes image;     // the decoded pixels (whole road), or the rows (stream road)
    long failures;   // planned failures that were reached
    long foreign;    // reads of other files made by the load
};

bytes rows_seen;
int rows_begin(void *, const d8_image *) { return 0; }
uint8_t *rows_place(void *, uint32_t) { return nullptr; }
int rows_placed(void *, uint32_t) { return 0; }
int rows_take(void *, const uint8_t *data, uint32_t count) {
    rows_seen.insert(rows_seen.end(), data, data + count);
    return 0;
}
const d8_row_hooks ROWS = {rows_begin, rows_place, rows_placed, rows_take};

// Converts the file at path by one road (stream: d8_read_stream, else
// d8_read and d8_decompress) with its reads trapped as p plans.
outcome convert(const std::string &path, bool stream, const read_plan &p, bool *trapped) {
    outcome o{};
    rows_seen.clear();
    int partner = open(path.c_str(), O_RDONLY);
    int fd = partner >= 0 ? fcntl(partner, F_DUPFD_CLOEXEC, 400) : -1;
    off_t size = partner >= 0 ? lseek(partner, 0, SEEK_END) : -1;
    struct stat st;
    if (fd < 0 || size < 0 || lseek(partner, 0, SEEK_SET) != 0 || fstat(partner, &st) != 0) {
        *trapped = false;
        return o;
    }
    plan = p;
    plan.fd = fd;
    plan.partner = partner;
    plan.dev = st.st_dev;
    plan.ino = st.st_ino;
    plan.calls = 0;
    plan.failures = 0;
    plan.foreign = 0;
    *trapped = run_trapped([&] {
        d8_image img;
        std::memset(&img, 0, sizeof img);
        if (stream) {
            int decoded = D8_OK;
            o.status = d8_read_stream(&img, fd, static_cast<uint64_t>(size), &ROWS, nullptr, &decoded);
            if (o.status == D8_OK) o.status = decoded;
            o.image = rows_seen;
            close(fd);
        } else {
            o.status = d8_read(&img, fdopen(fd, "rb"), nullptr);
            if (o.status == D8_OK) o.status = d8_decompress(&img);
            if (o.status == D8_OK) o.image = d8fix_pixels(&img);
            d8_free(&img);
        }
        d8_last_detail(&o.detail);
    });
    o.failures = plan.failures;
    o.foreign = plan.foreign;
    close(partner);
    return o;
}

TEST(decomp8_sysread_test, failed_and_interrupted_read_calls_on_both_roads) {
    if (!TRAP_HERE) GTEST_SKIP() << "no trap of read calls on this architecture";
    // A type-16 picture of 300,000 pixel bytes, plain and as a stored and
    // a method-1 member: the archive stream's buffer takes 256 KiB a read,
    // so the stored archive takes three.  Both roads read the first 8 KiB
    // with a call of their own; then the archive's stream reads from the
    // file's start.
    const bytes plain = d8enc_type16(d8enc_test_picture(600, 500, 3));
    const std::string dir = testfs_mkdtemp();
    const std::string files[] = {dir + "/PLAIN.D8", dir + "/STORED.ARJ", dir + "/M1.ARJ"};
    testfs_write(files[0], plain);
    testfs_write(files[1], arjw_archive(plain, 0));
    testfs_write(files[2], arjw_archive(plain, 1));
    const struct {
        const char *what;
        int file;        // index into files
        bool stream;     // the stream road, else the whole road
        long fail_at;    // the read call that fails first
        long times;      // how many fail (-1: every one from there on)
    } rows[] = {
        {"the whole road's first read", 1, false, 1, 1},
        {"the archive stream's first read, whole road", 1, false, 2, 1},
        {"the archive stream's first read, stream road", 1, true, 2, 1},
        {"the archive stream's first read, method 1", 2, false, 2, 1},
        {"the archive stream's first read, twice", 2, true, 2, 2},
        {"a read of the stored member's data", 1, false, 3, 1},
        {"a read of the stored member's data, stream road", 1, true, 3, 1},
        {"the archive stream's reads from the first on", 1, false, 2, -1},
        {"the stream road's first read", 0, true, 1, 1},
        {"a plain file's second read", 0, false, 2, 1},
        {"a plain file's reads from the fourth on", 0, true, 4, -1},
    };
    bool trapped = false;
    const outcome clean = convert(files[0], false, read_plan{}, &trapped);
    if (!trapped) GTEST_SKIP() << "the system refuses a seccomp filter";
    ASSERT_EQ(clean.status, D8_OK);
    ASSERT_EQ(clean.image.size(), 300000u);
    for (const auto &row : rows) {
        for (int err : {EINTR, EIO}) {
            SCOPED_TRACE(std::string(row.what) + (err == EINTR ? ", EINTR" : ", EIO"));
            // An interruption that never ends is not a case: every read would fail.
            if (err == EINTR && row.times < 0) continue;
            read_plan p;
            p.fail_at = row.fail_at;
            p.err = err;
            p.times = row.times;
            long before = heap_live_blocks();
            outcome o = convert(files[row.file], row.stream, p, &trapped);
            ASSERT_TRUE(trapped);
            EXPECT_GE(o.failures, 1) << "the planned read was not reached";
            EXPECT_EQ(o.foreign, 0) << "the load read another file";
            EXPECT_EQ(heap_live_blocks(), before);
            if (err == EINTR) {
                // Taken up again: the picture as if nothing had happened.
                EXPECT_EQ(o.status, D8_OK);
                EXPECT_EQ(o.image, clean.image);
            } else {
                // The system's reason, never a verdict on the bytes that did not come.
                EXPECT_EQ(o.status, D8_ERR_READ);
                EXPECT_EQ(o.detail.why, D8_WHY_READ);
                EXPECT_EQ(o.detail.read_errno, EIO);
            }
        }
    }
    testfs_rmtree(dir);
}

}  // namespace

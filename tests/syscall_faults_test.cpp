// Faults of the system, injected: this test program defines write,
// fdatasync, fsync, syncfs, opendir, readdir and linkat itself, so the calls the product
// makes in this process come here first; each passes to the system unless
// a fault is planned for it.  A write cut short by a signal or moving only
// part of its bytes, and a listing that breaks off, must each end in the
// sound result; replacing a file syncs it, a new name does not.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/tempout.h"
#include "tests/support/testfs.h"
#include "tools/d8enc.h"

namespace {

// The plan: the n-th call of a kind (counted from 1 once armed) fails, or
// for writes, moves only part of its bytes.
struct fault_plan {
    bool armed = false;
    long write_calls = 0;
    long write_fail_at = 0;   // that write returns -1 with write_errno
    int write_errno = 0;
    long write_short_at = 0;  // that write moves half its bytes
    long fdatasyncs = 0;
    long fdatasync_fail_at = 0;  // that fdatasync fails with EIO
    long fsyncs = 0;
    long fsync_fail_at = 0;      // that fsync fails with EIO
    long syncfses = 0;
    long syncfs_fail_at = 0;     // that syncfs fails with EIO
    int opendir_errno = 0;    // every opendir fails so
    long readdir_calls = 0;
    long readdir_fail_at = 0;  // that readdir returns null with EIO
    bool refuse_empty_path = false;  // linkat of a descriptor itself fails with ENOENT, as for a user
    const char *racer = nullptr;     // a file of these bytes appears at a new name just before its link
    long long fallocated = 0;        // the largest length asked of fallocate
    const char *rmdir_at_link = nullptr;  // this folder is removed once, just before a link into it
    long empty_path_links = 0;       // linkat calls with AT_EMPTY_PATH
};
fault_plan plan;

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    if (plan.armed && fd > 2) {
        long n = ++plan.write_calls;
        if (n == plan.write_fail_at) {
            errno = plan.write_errno;
            return -1;
        }
        if (n == plan.write_short_at && count > 1) count /= 2;
    }
    return syscall(SYS_write, fd, buf, count);
}

extern "C" int fdatasync(int fd) {
    if (plan.armed && ++plan.fdatasyncs == plan.fdatasync_fail_at) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
    if (plan.armed && ++plan.fsyncs == plan.fsync_fail_at) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t len) {
    if (plan.armed && len > plan.fallocated) plan.fallocated = len;
    return static_cast<int>(syscall(SYS_fallocate, fd, mode, offset, len));
}

extern "C" int fallocate64(int fd, int mode, off_t offset, off_t len) { return fallocate(fd, mode, offset, len); }

extern "C" int syncfs(int fd) {
    if (plan.armed && ++plan.syncfses == plan.syncfs_fail_at) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_syncfs, fd));
}

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    if (plan.armed && plan.rmdir_at_link != nullptr) {
        syscall(SYS_rmdir, plan.rmdir_at_link);  // another run took the empty folder away meanwhile
        plan.rmdir_at_link = nullptr;
    }
    if (plan.armed && plan.racer != nullptr && std::strstr(newpath, ".d8tobmp-") == nullptr) {
        int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, newpath, O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (fd >= 0) {
            syscall(SYS_write, fd, plan.racer, std::strlen(plan.racer));
            close(fd);
        }
    }
    if (plan.armed && (flags & AT_EMPTY_PATH)) {
        plan.empty_path_links++;
        if (plan.refuse_empty_path) {
            errno = ENOENT;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags));
}

extern "C" DIR *opendir(const char *name) {
    static DIR *(*real)(const char *) = reinterpret_cast<DIR *(*)(const char *)>(dlsym(RTLD_NEXT, "opendir"));
    if (plan.armed && plan.opendir_errno != 0) {
        errno = plan.opendir_errno;
        return nullptr;
    }
    return real(name);
}

extern "C" struct dirent *readdir(DIR *d) {
    static struct dirent *(*real)(DIR *) = reinterpret_cast<struct dirent *(*)(DIR *)>(dlsym(RTLD_NEXT, "readdir"));
    if (plan.armed && ++plan.readdir_calls == plan.readdir_fail_at) {
        errno = EIO;
        return nullptr;
    }
    return real(d);
}

namespace {

using bytes = std::vector<uint8_t>;

class syscall_faults_test : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = testfs_mkdtemp();
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        plan = fault_plan();
        if (chdir("/") != 0) std::abort();
        testfs_rmtree(dir);
    }
    int run(std::vector<std::string> args) {
        std::vector<char *> argv;
        static char name[] = "d8tobmp";
        argv.push_back(name);
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return d8tobmp_main(static_cast<int>(argv.size()) - 1, argv.data());
    }
};

TEST_F(syscall_faults_test, interrupted_and_short_writes_complete_the_file) {
    // A picture of padded rows, 77078 bytes: written as the rows arrive, in
    // chunks of 32768 bytes, the first holding the headers and the colour
    // table, and a last one of 11542.
    d8enc_picture p = d8enc_test_picture(301, 250, 4);
    testfs_write("PIC.d8", d8enc_type16(p));
    ASSERT_EQ(convert_file("PIC.d8"), 0);
    const bytes want = testfs_read("PIC.bmp");
    unlink("PIC.bmp");
    const struct {
        const char *what;
        long fail_at;
        int err;
        long short_at;
        int result;
    } rows[] = {
        {"EINTR on the chunk of the headers", 1, EINTR, 0, 0},
        {"EINTR on a pixel chunk", 2, EINTR, 0, 0},
        {"a short chunk of the headers", 0, 0, 1, 0},
        {"a short pixel chunk", 0, 0, 2, 0},
        {"a short last chunk", 0, 0, 3, 0},
        {"a short write, then EINTR", 3, EINTR, 2, 0},
        {"ENOSPC on a pixel chunk", 2, ENOSPC, 0, -1},
        {"ENOSPC on the last chunk", 3, ENOSPC, 0, -1},
        {"EIO on the chunk of the headers", 1, EIO, 0, -1},
    };
    for (const auto &row : rows) {
        plan = fault_plan();
        plan.write_fail_at = row.fail_at;
        plan.write_errno = row.err;
        plan.write_short_at = row.short_at;
        plan.armed = true;
        convert_outcome o;
        int result = convert_file_outcome("PIC.d8", &o);
        plan.armed = false;
        EXPECT_EQ(result, row.result) << row.what;
        if (row.result == 0) {
            EXPECT_EQ(testfs_read("PIC.bmp"), want) << row.what;
        } else {
            EXPECT_EQ(o.sys_errno, row.err) << row.what;
            EXPECT_FALSE(testfs_exists("PIC.bmp")) << row.what;
        }
        unlink("PIC.bmp");
        EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"PIC.d8"})) << row.what;
    }
}

TEST_F(syscall_faults_test, every_output_is_synced_before_its_name_and_the_folder_once) {
    // A group of outputs: one sync of their file system, then the names,
    // then one sync of the folder.  One output: its own data sync.
    for (const char *n : {"A.d8", "B.d8", "C.d8"}) testfs_write(n, d8enc_type16(d8enc_test_picture(8, 4, 1)));
    const struct {
        std::vector<std::string> args;
        long fdatasyncs, syncfses, fsyncs;
    } rows[] = {
        {{"*.d8"}, 0, 1, 1},               // three new names
        {{"*.d8"}, 0, 1, 1},               // three replacements
        {{"A.d8"}, 1, 0, 1},               // one replacement
        {{"-o", "N1/N2", "A.d8"}, 1, 0, 3},  // folders made: their parents (".", N1/) and N1/N2/
        {{"--no-sync", "*.d8"}, 0, 0, 0},  // durability left to the system
        {{"-t", "*.d8"}, 0, 0, 0},         // nothing written
    };
    for (const auto &row : rows) {
        plan = fault_plan();
        plan.armed = true;
        EXPECT_EQ(run(row.args), 0) << row.args[0];
        EXPECT_EQ(plan.fdatasyncs, row.fdatasyncs) << row.args[0];
        EXPECT_EQ(plan.syncfses, row.syncfses) << row.args[0];
        EXPECT_EQ(plan.fsyncs, row.fsyncs) << row.args[0];
    }
    plan.armed = false;
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"A.bmp", "A.d8", "B.bmp", "B.d8", "C.bmp", "C.d8", "N1"}));
}

TEST_F(syscall_faults_test, a_failed_sync_is_a_failure_and_names_nothing) {
    // The group's sync fails: none of its files gets a name or replaces
    // one, each is said.  A single file's data sync fails: the same.  The
    // folder's sync fails: said, and the status is 2.
    const bytes old = {'o', 'l', 'd'};
    for (const char *n : {"A.d8", "B.d8", "C.d8"}) testfs_write(n, d8enc_type16(d8enc_test_picture(8, 4, 1)));
    testfs_write("B.bmp", old);
    plan.armed = true;
    plan.syncfs_fail_at = 1;
    EXPECT_EQ(run({"-q", "*.d8"}), 2);
    EXPECT_EQ(testfs_read("B.bmp"), old);
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"A.d8", "B.bmp", "B.d8", "C.d8"}));
    plan = fault_plan();
    plan.armed = true;
    plan.fdatasync_fail_at = 1;
    EXPECT_EQ(run({"-q", "B.d8"}), 2);
    EXPECT_EQ(testfs_read("B.bmp"), old);
    plan = fault_plan();
    plan.armed = true;
    plan.fsync_fail_at = 1;
    EXPECT_EQ(run({"-q", "A.d8"}), 2);
    EXPECT_TRUE(testfs_exists("A.bmp"));  // named, but its folder's entry may not last
}

TEST_F(syscall_faults_test, blocks_are_booked_only_as_far_as_the_input_goes) {
    // A block-coded 1022 x 256 picture of flat blocks: its BMP is 257 KiB,
    // its file 96 KiB.  No more is booked ahead than the file's bytes (and
    // then nothing, below the size from which booking pays), so that a
    // small file claiming a huge picture books nothing it cannot fill.
    d8enc_picture p;
    p.width = 1022;
    p.height = 256;
    p.palette = d8enc_palette_gradient(8, 16);
    for (unsigned y = 0; y < 256; y++)
        for (unsigned x = 0; x < 1022; x++) p.pixels.push_back(static_cast<uint8_t>(1 + (x / 2 + y / 4) % 2));
    const bytes file = d8enc_type32_exact(p);
    ASSERT_FALSE(file.empty());
    ASSERT_LT(file.size(), TEMPOUT_RESERVE_MIN);
    testfs_write("FLAT.d8", file);
    plan.armed = true;
    EXPECT_EQ(run({"FLAT.d8"}), 0);
    plan.armed = false;
    EXPECT_LE(plan.fallocated, static_cast<long long>(file.size()));
    EXPECT_EQ(testfs_read("FLAT.bmp").size(), 1078u + 1024 * 256);
}

TEST_F(syscall_faults_test, a_folder_removed_before_the_link_is_made_again) {
    // The folder made for the BMP is gone when the name is given (another
    // run removed it): it is made again and the name given once more.
    mkdir("IN", 0755);
    mkdir("IN/N2", 0755);
    testfs_write("IN/N2/B.d8", d8enc_type16(d8enc_test_picture(8, 4, 1)));
    plan.armed = true;
    plan.rmdir_at_link = "OUT/N2";
    EXPECT_EQ(run({"-q", "-r", "-o", "OUT", "IN/*.d8"}), 0);
    plan.armed = false;
    EXPECT_TRUE(testfs_exists("OUT/N2/B.bmp"));
}

TEST_F(syscall_faults_test, a_file_that_appears_at_the_name_meanwhile) {
    // Another program makes B.bmp between the look at the name and the
    // link: -n keeps it, as it keeps any file there; without -n it is
    // replaced, as a file there before would be.  Either way no hidden
    // name stays.
    for (const char *n : {"A.d8", "B.d8"}) testfs_write(n, d8enc_type16(d8enc_test_picture(8, 4, 1)));
    ASSERT_EQ(run({"A.d8"}), 0);
    const bytes want = testfs_read("A.bmp");
    unlink("A.bmp");
    for (bool no_clobber : {true, false}) {
        unlink("B.bmp");
        plan = fault_plan();
        plan.armed = true;
        plan.racer = "racer";
        EXPECT_EQ(run(no_clobber ? std::vector<std::string>{"-n", "B.d8"} : std::vector<std::string>{"B.d8"}), 0);
        plan.armed = false;
        const bytes racer = {'r', 'a', 'c', 'e', 'r'};
        EXPECT_EQ(testfs_read("B.bmp"), no_clobber ? racer : want) << no_clobber;
        EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"A.d8", "B.bmp", "B.d8"})) << no_clobber;
    }
}

TEST_F(syscall_faults_test, an_unnamed_file_is_named_whether_or_not_its_descriptor_may_be_linked) {
    // A process that may read every file links the unnamed output by its
    // descriptor; any other is refused (ENOENT) and names it through /proc,
    // asking by descriptor only once.  (The unnamed file needs O_TMPFILE:
    // where the folder's file system lacks it, no linkat of either kind.)
    const bytes pic = d8enc_type16(d8enc_test_picture(8, 4, 1));
    for (const char *n : {"A.d8", "B.d8", "C.d8"}) testfs_write(n, pic);
    ASSERT_EQ(run({"A.d8"}), 0);
    const bytes want = testfs_read("A.bmp");
    unlink("A.bmp");
    plan.armed = true;
    plan.refuse_empty_path = true;
    EXPECT_EQ(run({"*.d8"}), 0);
    plan.armed = false;
    int probe = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const long unnamed = probe >= 0 ? 1 : 0;
    if (probe >= 0) close(probe);
    EXPECT_EQ(plan.empty_path_links, unnamed);  // refused once: not asked again
    for (const char *n : {"A.bmp", "B.bmp", "C.bmp"}) EXPECT_EQ(testfs_read(n), want) << n;
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"A.bmp", "A.d8", "B.bmp", "B.d8", "C.bmp", "C.d8"}));
}

TEST_F(syscall_faults_test, a_listing_the_system_breaks_off_converts_nothing) {
    // 50 files; the listing fails with EIO after some entries, or cannot
    // be opened for lack of descriptors: status 4 and no BMP, not a run
    // over the part that was listed, nor "nothing matches".
    for (int i = 0; i < 50; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d.d8", i);
        testfs_write(name, d8enc_type16(d8enc_test_picture(4, 2, 0)));
    }
    const struct {
        const char *what;
        long readdir_fail_at;
        int opendir_errno;
    } rows[] = {
        {"EIO from the first read of the listing", 1, 0},
        {"EIO after 20 names", 21, 0},
        {"EMFILE at opendir", 0, EMFILE},
        {"ENFILE at opendir", 0, ENFILE},
        {"EIO at opendir", 0, EIO},
        {"ENOMEM at opendir", 0, ENOMEM},
    };
    for (const auto &row : rows) {
        for (const char *opt : {"", "-s"}) {
            plan = fault_plan();
            plan.readdir_fail_at = row.readdir_fail_at;
            plan.opendir_errno = row.opendir_errno;
            plan.armed = true;
            int status = opt[0] != 0 ? run({opt, "*.d8"}) : run({"*.d8"});
            plan.armed = false;
            EXPECT_EQ(status, 4) << row.what << " " << opt;
            EXPECT_EQ(testfs_list(dir).size(), 50u) << row.what;
        }
    }
    // A directory that does not exist or cannot be read stays "nothing
    // matches" (status 3).
    plan = fault_plan();
    plan.armed = true;
    EXPECT_EQ(run({"nodir/*.d8"}), 3);
}

}  // namespace

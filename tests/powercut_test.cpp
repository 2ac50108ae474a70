// A power cut right after a run: every BMP the run reported written must be
// whole after it.  The cut is an ext4 file system on a loop device shut
// down without flushing its journal (EXT4_IOC_SHUTDOWN with
// NOLOGFLUSH), then mounted again: what was not on the disk is gone, as
// after a real cut.  Needs root and loop devices; skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "tests/support/testfs.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// ext4's "going down" request and its flag that drops the journal's tail.
constexpr unsigned long GOING_DOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t GOING_DOWN_NO_LOG_FLUSH = 2;

class powercut_test : public testing::Test {
protected:
    std::string dir, image, mnt;
    bool mounted = false;
    void SetUp() override {
        dir = testfs_mkdtemp();
        image = dir + "/fs.img";
        mnt = dir + "/mnt";
        mkdir(mnt.c_str(), 0755);
    }
    void TearDown() override {
        if (mounted) testfs_run("/", {"/bin/umount", mnt});
        testfs_rmtree(dir);
    }
    bool mount_fs(void) {
        mounted = testfs_run("/", {"/bin/mount", "-o", "loop", image, mnt}) == 0;
        return mounted;
    }
    void cut_power(void) {
        int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        uint32_t flags = GOING_DOWN_NO_LOG_FLUSH;
        ASSERT_EQ(ioctl(fd, GOING_DOWN, &flags), 0);
        close(fd);
        ASSERT_EQ(testfs_run("/", {"/bin/umount", mnt}), 0);
        mounted = false;
        ASSERT_TRUE(mount_fs());
    }
};

TEST_F(powercut_test, every_bmp_written_is_whole_after_a_cut) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (testfs_run("/", {"/bin/sh", "-c", "truncate -s 64M \"$0\" && mkfs.ext4 -q \"$0\"", image}) != 0 || !mount_fs())
        GTEST_SKIP() << "no ext4 on a loop device here";
    // 20 pictures of several sizes, converted once beside the file system
    // for the reference bytes.
    std::vector<std::string> names;
    mkdir((dir + "/ref").c_str(), 0755);
    mkdir((mnt + "/in").c_str(), 0755);
    for (int i = 0; i < 20; i++) {
        char name_text[16];
        std::snprintf(name_text, sizeof name_text, "P%02d", i);
        const std::string name = name_text;
        bytes file = d8enc_type16(d8enc_test_picture(static_cast<uint16_t>(16 + 40 * i), 64, i));
        testfs_write(dir + "/ref/" + name + ".d8", file);
        testfs_write(mnt + "/in/" + name + ".d8", file);
        names.push_back(name);
    }
    ASSERT_EQ(testfs_run(dir + "/ref", {EXE, "*.d8"}), 0);
    ASSERT_EQ(testfs_run("/", {"/bin/sync"}), 0);  // the inputs are on the disk before the run
    for (const char *how : {"fresh", "over the old ones"}) {
        ASSERT_EQ(testfs_run(mnt, {EXE, "-o", "out", "in/*.d8"}), 0) << how;
        cut_power();
        for (const std::string &n : names) {
            bool exists = false;
            bytes got = testfs_read(mnt + "/out/" + n + ".bmp", &exists);
            EXPECT_TRUE(exists) << how << ": " << n << ".bmp lost";
            EXPECT_EQ(got, testfs_read(dir + "/ref/" + n + ".bmp")) << how << ": " << n << ".bmp not whole";
        }
    }
}

}  // namespace

// Direct handle I/O: one call, counts as the system reports them, and a
// failed call never mistaken for a count.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "io/fario.h"
#include "io/farread.h"
#include "io/farwrite.h"
#include "tests/support/testfs.h"

namespace {

TEST(fario_test, read_and_write_counts) {
    std::string dir = testfs_mkdtemp();
    std::string path = dir + "/f";
    testfs_write(path, std::vector<uint8_t>(100, 7));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(8192);
    EXPECT_EQ(far_read(fd, buf.data(), 0), 0);
    EXPECT_EQ(far_read(fd, buf.data(), 8192), 100);
    EXPECT_EQ(far_read(fd, buf.data(), 8192), 0);
    EXPECT_EQ(far_write(fd, buf.data(), 10), 10);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 110);
    close(fd);
    EXPECT_EQ(far_read(fd, buf.data(), 10), -1);  // closed handle
    EXPECT_EQ(far_write(fd, buf.data(), 10), -1);

    // far_fread: 3 items of 4 bytes with 10 bytes left -> 2 items, and the
    // stream goes on after the 10 bytes.
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    testfs_write(path, data);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 10, SEEK_SET), 0);
    EXPECT_EQ(far_fread(buf.data(), 4, 3, f), 2);
    EXPECT_EQ(buf[0], 10);
    EXPECT_EQ(std::ftell(f), 20);
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);

    f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t w[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(far_fwrite(w, 3, 2, f), 2);
    EXPECT_EQ(std::fgetc(f), 6);  // the stream continues after the block
    std::fclose(f);
    testfs_rmtree(dir);
}

}  // namespace

// Directory search: the wildcard rules, what counts as a match, and order.
#include "platform/dirsearch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/testfs.h"

namespace {

TEST(dirsearch_test, wildcards) {
    struct {
        const char *pattern, *name;
        int match;
    } cases[] = {
        {"*.d8", "PIC.D8", 1},   {"*.D8", "pic.d8", 1},   {"*.d8", "PIC.D8X", 0}, {"P?C.D8", "PIC.D8", 1},
        {"P?C.D8", "PC.D8", 0},  {"PIC?D8", "PIC.D8", 1}, {"*", "anything", 1},   {"*.*", "NODOT", 1},
        {"*.*", "A.B", 1},       {"*.", "NODOT", 0},      {"a*b*c", "aXbYbZc", 1}, {"a*b*c", "aXbYbZ", 0},
        {"*", "", 1},            {"PIC", "PICTURE", 0},   {"**x", "abx", 1},      {"[a].d8", "[a].d8", 1},
    };
    for (const auto &c : cases) EXPECT_EQ(dir_match_name(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(dirsearch_test, regular_visible_files_in_byte_order) {
    std::string dir = testfs_mkdtemp();
    for (const char *n : {"b.d8", "A.D8", "a.d8", ".hidden.d8", "c.txt"}) testfs_write(dir + "/" + n, {1});
    mkdir((dir + "/sub.d8").c_str(), 0755);
    mkfifo((dir + "/fifo.d8").c_str(), 0644);
    ASSERT_EQ(symlink("b.d8", (dir + "/link.d8").c_str()), 0);
    ASSERT_EQ(symlink("sub.d8", (dir + "/dirlink.d8").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir + "/dangling.d8").c_str()), 0);

    dir_search s;
    std::vector<std::string> found;
    for (int r = dir_find_first((dir + "/*.D8").c_str(), &s); r == 0; r = dir_find_next(&s)) found.push_back(s.path);
    EXPECT_EQ(found, (std::vector<std::string>{dir + "/A.D8", dir + "/a.d8", dir + "/b.d8", dir + "/link.d8"}));

    EXPECT_EQ(dir_find_first((dir + "/*.png").c_str(), &s), 1);
    EXPECT_EQ(dir_find_first((dir + "/nodir/*").c_str(), &s), 1);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(dir_find_first("b.*", &s), 0);  // no directory part: the current directory
    EXPECT_EQ(s.path, "b.d8");
    ASSERT_EQ(chdir("/"), 0);
    testfs_rmtree(dir);
}

}  // namespace

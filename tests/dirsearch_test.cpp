// Directory search: the wildcard rules, what counts as a match, and order.
#include "platform/dirsearch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/heap.h"
#include "tests/support/testfs.h"

namespace {

// Exercises the directory search from its matcher up to a full listing. The first test calls the
// name matcher alone. The other two build real temporary directories and walk them with the
// find-first, find-next loop, which goes on while the status is 0 and reads the current path from
// the search state. The last one also makes the listing's allocations fail one by one and compares
// live heap blocks before and after.
TEST(dirsearch_test, wildcards) {
    // Letter case is ignored, and the dot is an ordinary character that ? can match. "*.*" is the
    // exception: it takes NODOT, though "*." does not.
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
    // Upper case sorts first: 'A' is 0x41, 'a' 0x61. link.d8 is in because its target is a regular
    // file; dirlink.d8 and dangling.d8 have none.
    EXPECT_EQ(found, (std::vector<std::string>{dir + "/A.D8", dir + "/a.d8", dir + "/b.d8", dir + "/link.d8"}));

    EXPECT_EQ(dir_find_first((dir + "/*.png").c_str(), &s), 1);
    EXPECT_EQ(dir_find_first((dir + "/nodir/*").c_str(), &s), 1);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(dir_find_first("b.*", &s), 0);  // no directory part: the current directory
    EXPECT_STREQ(s.path, "b.d8");
    dir_end(&s);  // given up before its end: releases the listing
    EXPECT_EQ(s.path, nullptr);
    // The working directory belongs to the whole process, so it must leave dir before the tree is
    // removed.
    ASSERT_EQ(chdir("/"), 0);
    testfs_rmtree(dir);
}

TEST(dirsearch_test, out_of_memory_ends_the_search_with_a_status) {
    // 20,000 names: the listing's blocks grow several times.  Whichever of
    // its allocations fails, the search ends with DIR_ERR_MEMORY, holding
    // nothing; without a failure every name is reported once, in order.
    std::string dir = testfs_mkdtemp();
    const size_t NAMES = 20000;
    for (size_t i = 0; i < NAMES; i++) {
        char name[32];
        // Names are created from 19999 down to 0, so creation order cannot pass for sorted order;
        // the zero padding makes byte order equal numeric order.
        std::snprintf(name, sizeof name, "/picture-%05zu.d8", NAMES - 1 - i);
        testfs_write(dir + name, {});
    }
    std::string pattern = dir + "/*.d8";
    long before = heap_live_blocks();
    for (long n = 1;; n++) {
        unsigned long requests = heap_requests();
        heap_fail_nth(n);
        dir_search s;
        int r = dir_find_first(pattern.c_str(), &s);
        // False once the search makes fewer than n requests: with 8 requests, n = 9 is never
        // reached, so that pass ran without a failure and ends the loop.
        bool reached = heap_requests() - requests >= static_cast<unsigned long>(n);
        heap_fail_nth(0);
        if (!reached) {
            ASSERT_EQ(r, DIR_OK);
            EXPECT_GT(n, 5) << "the listing takes a few blocks";
            size_t count = 0;
            for (; r == DIR_OK; r = dir_find_next(&s)) {
                char want[32];
                std::snprintf(want, sizeof want, "/picture-%05zu.d8", count++);
                ASSERT_EQ(std::string(s.path), dir + want);
            }
            EXPECT_EQ(count, NAMES);
            // No dir_end here: walking to the end must itself have released the listing.
            EXPECT_EQ(heap_live_blocks(), before);
            break;
        }
        EXPECT_EQ(r, DIR_ERR_MEMORY) << "allocation " << n;
        EXPECT_EQ(s.text, nullptr);
        EXPECT_EQ(s.path, nullptr);
        EXPECT_EQ(heap_live_blocks(), before) << "allocation " << n;
        ASSERT_LT(n, 40) << "a few blocks, not one per name";
    }
    testfs_rmtree(dir);
}

}  // namespace

// A run over damaged and unusual input never loses a file: allocation
// failures over whole conversions, unwritable output, names and paths,
// a long run over many files, and very large images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app/driver.h"
#include "d8/d8row.h"
#include "d8/decomp8.h"
#include "platform/heap.h"
#include "tests/support/d8fixture.h"
#include "tests/support/memlimit.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define D8_ASAN 1
#endif
#endif

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

class robustness_test : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = testfs_mkdtemp(); }
    void TearDown() override {
        if (chdir("/") != 0) std::abort();
        testfs_rmtree(dir);
    }
    std::string at(const std::string &name) { return dir + "/" + name; }
    int run(const std::string &cwd, const std::vector<std::string> &args, long *rss = nullptr) {
        std::vector<std::string> argv = {EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int status = testfs_run(cwd, argv, testfs_merged(), &out, nullptr, rss);
        if (status == 0) {
            EXPECT_EQ(out, "") << "success is silent";
        } else {
            EXPECT_EQ(out.rfind("d8tobmp: ", 0), 0u) << "a failure is said: " << out.substr(0, 200);
        }
        return status;
    }
};

TEST_F(robustness_test, every_allocation_of_a_conversion_fails_in_turn) {
    // Each fixture kind: the allocation that fails gives its status, leaks
    // nothing, leaves the heap sound and writes no BMP; the next file of
    // the run converts normally.
    bytes t16 = d8enc_type16(d8enc_test_picture(30, 10, 0));  // padded rows: the row buffer is allocated too
    bytes t32 = d8enc_type32(d8enc_test_picture(32, 16, 1));
    const std::pair<const char *, bytes> kinds[] = {
        {"type 16", t16},          {"type 32", t32},          {"method 0", arjw_archive(t32, 0)},
        {"method 1", arjw_archive(t16, 1)}, {"method 4", arjw_archive(t32, 4)},
    };
    ASSERT_EQ(chdir(dir.c_str()), 0);
    testfs_write("NEXT.d8", t16);
    for (const auto &k : kinds) {
        testfs_write("IN.d8", k.second);
        for (long n = 1;; n++) {
            long before = heap_live_blocks();
            unsigned long requests = heap_requests();
            heap_fail_nth(n);
            int status = convert_file("IN.d8");
            bool reached = heap_requests() - requests >= static_cast<unsigned long>(n);
            heap_fail_nth(0);
            EXPECT_EQ(heap_live_blocks(), before) << k.first << " allocation " << n;
            EXPECT_EQ(heap_is_sound(), 1);
            if (!reached) {
                EXPECT_EQ(status, 0) << k.first;
                EXPECT_TRUE(testfs_exists("IN.bmp"));
                unlink("IN.bmp");
                std::printf("%s: %ld allocation failure points\n", k.first, n - 1);
                break;
            }
            // The loader's and the extractor's buffers give D8_ERR_MEMORY;
            // the output name and the row buffer belong to the writing, -1.
            EXPECT_TRUE(status == D8_ERR_MEMORY || status == -1) << k.first << " allocation " << n << ": " << status;
            EXPECT_FALSE(testfs_exists("IN.bmp")) << k.first << " allocation " << n;
            EXPECT_EQ(convert_file("NEXT.d8"), 0);
            ASSERT_LT(n, 30);
        }
    }
}

TEST_F(robustness_test, output_directory_cannot_be_written) {
    testfs_write(at("PIC.d8"), d8enc_type16(d8enc_test_picture(8, 8, 0)));
    // /proc takes no new files, even from root: every conversion fails, the
    // run ends normally, and the input is untouched.
    EXPECT_EQ(run("/proc", {dir + "/*.d8"}), 2);
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"PIC.d8"}));
    // An input that cannot be opened is skipped and the run goes on (only
    // without root, who may open anything).
    if (geteuid() != 0) {
        testfs_write(at("A.d8"), d8enc_type16(d8enc_test_picture(8, 8, 0)));
        chmod(at("A.d8").c_str(), 0);
        EXPECT_EQ(run(dir, {"*.d8"}), 2);  // and said
        EXPECT_TRUE(testfs_exists(at("PIC.bmp")));
        EXPECT_FALSE(testfs_exists(at("A.bmp")));
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(convert_file("missing.d8"), -1);
    EXPECT_EQ(convert_file("PIC.d8"), 0);
}

TEST_F(robustness_test, names_and_paths) {
    bytes file = d8enc_type16(d8enc_test_picture(4, 4, 0));
    std::string longest(251, 'n');  // 251 + ".d8x": 255 bytes, the longest name; its BMP name is as long
    const std::pair<std::string, std::string> names[] = {
        {"with space.d8", "with space.bmp"}, {"quote'\"s.d8", "quote'\"s.bmp"}, {"-leading.d8", "-leading.bmp"},
        {"\xff\xfe-not-utf8.d8", "\xff\xfe-not-utf8.bmp"}, {longest + ".d8x", longest + ".bmp"},
        {"x.tar.d8", "x.tar.bmp"},
    };
    for (const auto &n : names) testfs_write(at(n.first), file);
    EXPECT_EQ(run(dir, {"*"}), 0);
    for (const auto &n : names) EXPECT_TRUE(testfs_exists(at(n.second))) << n.second;

    // A pattern with a ".." directory part reads from there and writes only
    // into the current directory.
    mkdir(at("work").c_str(), 0755);
    mkdir(at("pics").c_str(), 0755);
    testfs_write(at("pics/P.d8"), file);
    EXPECT_EQ(run(at("work"), {"../pics/*.d8"}), 0);
    EXPECT_TRUE(testfs_exists(at("work/P.bmp")));
    EXPECT_EQ(testfs_list(at("pics")), (std::vector<std::string>{"P.d8"}));

    // The member name stored in an archive is never used as a path.
    arjw_member m;
    m.name = "../../EVIL.bmp";
    m.data = file;
    testfs_write(at("work/A.arj"), arjw_archive(arjw_main_header(), {m}));
    EXPECT_EQ(run(at("work"), {"A.arj"}), 0);
    EXPECT_EQ(testfs_list(at("work")), (std::vector<std::string>{"A.arj", "A.bmp", "P.bmp"}));
    EXPECT_FALSE(testfs_exists(at("EVIL.bmp")));
}

TEST_F(robustness_test, long_run_over_many_files) {
    // 10,000 small files of mixed kinds, good and damaged.  Every good one
    // converts, no file handle is left open, and memory stays flat: the
    // run's peak is close to that of a run over 100 of the same files.
    std::vector<bytes> good = {d8enc_type16(d8enc_test_picture(8, 8, 0)), d8enc_type32(d8enc_test_picture(10, 8, 1)),
                               arjw_archive(d8enc_type16(d8enc_test_picture(6, 3, 2)), 1),
                               arjw_archive(d8enc_type32(d8enc_test_picture(12, 4, 3)), 4)};
    std::vector<bytes> bad = {{'G', 'd', 'b', 'G'}, arjw_archive(d8enc_type16(d8enc_test_picture(3, 3, 0)), 0), {0x60, 0xEA}};
    bad[1][bad[1].size() - 20] ^= 0xFF;  // a stored member with a wrong CRC
    mkdir(at("few").c_str(), 0755);
    mkdir(at("many").c_str(), 0755);
    int good_files = 0;
    for (int i = 0; i < 10000; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "F%05d.d8", i);
        const bytes &b = i % 5 == 4 ? bad[static_cast<size_t>(i / 5) % bad.size()] : good[static_cast<size_t>(i) % good.size()];
        testfs_write(at("many/") + name, b);
        if (i < 100) testfs_write(at("few/") + name, b);
        if (i % 5 != 4) good_files++;
    }
    long rss_few = 0, rss_many = 0;
    EXPECT_EQ(run(at("few"), {"*.d8"}, &rss_few), 2);  // the damaged ones are said
    EXPECT_EQ(run(at("many"), {"*.d8"}, &rss_many), 2);
    EXPECT_EQ(testfs_list(at("many")).size(), 10000u + static_cast<size_t>(good_files));
#if !defined(__SANITIZE_ADDRESS__) && !defined(D8_ASAN)
    // (AddressSanitizer holds freed memory back in its quarantine, so peaks
    // mean nothing in that build.)
    EXPECT_LT(rss_many, rss_few + 2048) << "peak KiB: 100 files " << rss_few << ", 10000 files " << rss_many;
#endif
    std::printf("peak resident memory: %ld KiB over 100 files, %ld KiB over 10000 files\n", rss_few, rss_many);

    // In one process: the same run leaves no descriptor and no block behind.
    ASSERT_EQ(chdir(at("many").c_str()), 0);
    int fds = testfs_open_fds();
    long blocks = heap_live_blocks();
    char arg0[] = "d8tobmp";
    char arg1[] = "-q";
    char arg2[] = "F0*.d8";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    EXPECT_EQ(d8tobmp_main(3, argv), 2);
    EXPECT_EQ(testfs_open_fds(), fds);
    EXPECT_EQ(heap_live_blocks(), blocks);
}

TEST_F(robustness_test, a_picture_larger_than_memory_converts) {
    // The BMP is written as the rows arrive and no buffer holds the image:
    // 16 MiB pictures convert where memory can grow by 4 MiB only (in a
    // child under RLIMIT_AS; under AddressSanitizer the heap's peak is
    // held instead), plain type 16 and a method-4 archive of type 32.
    d8enc_picture p;
    p.width = 4096;
    p.height = 4096;
    p.palette = d8enc_palette_gradient(16, 16);
    p.pixels.resize(size_t{4096} * 4096);
    for (size_t i = 0; i < p.pixels.size(); i++) p.pixels[i] = static_cast<uint8_t>(0x80 | ((i * 7 + i / 4096) >> 3));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    testfs_write("T16.d8", d8enc_type16(p));
    bytes t32 = d8enc_type32(p);  // raw blocks only
    ASSERT_FALSE(t32.empty());
    testfs_write("T32.arj", arjw_archive(t32, 4));
    constexpr size_t BUDGET = 4 << 20;
    memlimit_outcome m = memlimit_run(BUDGET, [](int values[4]) {
        values[0] = convert_file("T16.d8");
        values[1] = convert_file("T32.arj");
    });
    ASSERT_TRUE(m.ran);
    EXPECT_EQ(m.values[0], 0);
    EXPECT_EQ(m.values[1], 0);
    if (!m.in_child) {
        EXPECT_LT(m.peak, BUDGET);
    }
    for (const char *name : {"T16.bmp", "T32.bmp"}) {
        bytes bmp = testfs_read(name);
        ASSERT_EQ(bmp.size(), 1078 + p.pixels.size()) << name;
        EXPECT_TRUE(std::equal(p.pixels.begin(), p.pixels.end(), bmp.begin() + 1078)) << name;
    }
}

TEST_F(robustness_test, very_large_images_convert_exactly) {
    // Type 16 of 8192 x 8192, and type 32 of 8192 x 8188: a type-32 image
    // needs at least one code byte per 128 blocks of a band, and the code
    // stream's 16-bit size allows 2047 bands of 4096 blocks, no more.
    d8enc_picture p16;
    p16.width = 8192;
    p16.height = 8192;
    p16.palette = d8enc_palette_gradient(16, 16);
    p16.pixels.resize(size_t{8192} * 8192);
    for (size_t i = 0; i < p16.pixels.size(); i++) p16.pixels[i] = static_cast<uint8_t>((i * 7 + i / 8192) >> 3);
    d8enc_picture p32 = p16;
    p32.height = 8188;
    p32.pixels.resize(size_t{8192} * 8188);
    for (size_t i = 0; i < p32.pixels.size(); i++) p32.pixels[i] |= 0x80;  // raw blocks only: no blending
    const std::pair<std::string, bytes> files[] = {
        {"T16.d8", d8enc_type16(p16)},
        {"T32.d8", d8enc_type32(p32)},
    };
    for (const auto &f : files) {
        ASSERT_FALSE(f.second.empty()) << f.first;
        const d8enc_picture &p = f.first == "T16.d8" ? p16 : p32;
        for (int method = -1; method <= 4; method += 5) {  // plain, and archived with method 4
            std::string name = method < 0 ? f.first : "A" + f.first;
            testfs_write(at(name), method < 0 ? f.second : arjw_archive(f.second, method));
            ASSERT_EQ(run(dir, {name}), 0);
            std::string stem = name.substr(0, name.size() - 3);
            bytes bmp = testfs_read(at(stem + ".bmp"));
            ASSERT_EQ(bmp.size(), 1078 + p.pixels.size()) << name;
            EXPECT_TRUE(std::equal(p.pixels.begin(), p.pixels.end(), bmp.begin() + 1078)) << name;
            unlink(at(stem + ".bmp").c_str());
            unlink(at(name).c_str());
        }
    }
}

}  // namespace

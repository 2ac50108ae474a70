// Parallel and distributed runs: -j N, a plan converted whole or in shards
// (in any order, by GNU parallel too) give the bytes and the statuses of
// one sequential run; a plan that does not fit its files is caught.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// Flat similar areas: a block-coded picture whose pixels depend on the
// mask positions it starts from.
bytes dithered(int seed, uint16_t w, uint16_t h) { return d8enc_type32(d8enc_blending_picture(w, h, seed)); }

// A mixed collection in a/ and b/: both types, every archive method,
// damaged files (a bad CRC, a cut file, blocks that run short part way),
// a duplicate, and names that collide in one output folder.
void make_collection(const std::string &dir) {
    mkdir((dir + "/a").c_str(), 0755);
    mkdir((dir + "/b").c_str(), 0755);
    bytes part = dithered(8, 64, 32);
    uint32_t pixel_size;
    std::memcpy(&pixel_size, part.data() + 20, 4);
    pixel_size -= 9;  // the last band runs short: a failure part way, its earlier blends kept
    std::memcpy(part.data() + 20, &pixel_size, 4);
    part.resize(part.size() - 9);
    bytes crc_bad = arjw_archive(dithered(3, 40, 12), 1);
    crc_bad[crc_bad.size() - 8] ^= 1;
    bytes cut = dithered(4, 40, 12);
    cut.resize(cut.size() - 30);
    const std::map<std::string, bytes> files = {
        {"a/P1.D8", dithered(1, 40, 12)},
        {"a/P2.D8", d8enc_type16(d8enc_test_picture(33, 7, 2))},
        {"a/PART.D8", part},
        {"a/CRC.ARJ", crc_bad},
        {"a/CUT.D8", cut},
        {"a/SAME.D8", dithered(5, 30, 9)},
        {"a/DUP.D8", dithered(5, 30, 9)},
        {"a/README", bytes{'n', 'o', '\n'}},
        {"b/P1.D8", dithered(6, 24, 16)},  // collides with a/P1.D8
        {"b/CUT.D8", dithered(7, 18, 8)},  // collides with a damaged one
        {"b/M0.ARJ", arjw_archive(dithered(9, 22, 8), 0)},
        {"b/M1.ARJ", arjw_archive(dithered(10, 50, 20), 1)},
        {"b/M2.ARJ", arjw_archive(dithered(11, 22, 8), 2)},
        {"b/M3.ARJ", arjw_archive(dithered(12, 22, 8), 3)},
        {"b/M4.ARJ", arjw_archive(dithered(13, 34, 9), 4)},
        {"b/T16.ARJ", arjw_archive(d8enc_type16(d8enc_test_picture(9, 5, 3)), 1)},
        {"b/Z.D8", dithered(14, 80, 40)},
    };
    for (const auto &[name, content] : files) testfs_write(dir + "/" + name, content);
}

// Every file below dir, by its path there, and its bytes.
void gather(const std::string &dir, const std::string &prefix, std::map<std::string, bytes> *out) {
    for (const std::string &name : testfs_list(dir)) {
        struct stat st;
        std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) gather(path, prefix + name + "/", out);
        else (*out)[prefix + name] = testfs_read(path);
    }
}

std::map<std::string, bytes> outputs(const std::string &dir) {
    std::map<std::string, bytes> out;
    gather(dir, "", &out);
    return out;
}

struct run_result {
    int status;
    std::map<std::string, bytes> files;
};

// A run in dir with argv after the program's name, its outputs in OUT.
run_result run_in(const std::string &dir, std::vector<std::string> args) {
    testfs_rmtree(dir + "/OUT");
    args.insert(args.begin(), EXE);
    int status = testfs_run(dir, args);
    return {status, outputs(dir + "/OUT")};
}

class parallel_test : public ::testing::TestWithParam<const char *> {};

TEST_P(parallel_test, every_form_gives_one_runs_bytes_and_status) {
    // -o (an output written earlier in the run is kept) or -r (a tree).
    const std::string mode = GetParam();
    std::string dir = testfs_mkdtemp();
    make_collection(dir);
    const std::vector<std::string> patterns = {"a/*", "b/*"};
    std::vector<std::string> base = {"-q", "--no-sync", "-o", "OUT"};
    if (mode == "-r") base = {"-q", "--no-sync", "-r", "-o", "OUT"};
    auto with = [&](std::vector<std::string> extra, bool listed = true) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        if (listed) {
            if (mode == "-r") a.push_back("*");
            else a.insert(a.end(), patterns.begin(), patterns.end());
        }
        return a;
    };
    run_result one = run_in(dir, with({}));
    ASSERT_EQ(one.status, 2);  // the damaged files
    ASSERT_GE(one.files.size(), 10u);
    for (int j = 1; j <= 8; j++) {
        SCOPED_TRACE("-j " + std::to_string(j));
        run_result r = run_in(dir, with({"-j", std::to_string(j)}));
        EXPECT_EQ(r.status, one.status);
        EXPECT_TRUE(r.files == one.files);
    }
    // The JSON records come in run order from workers too, and the
    // progress line never reaches a pipe.
    const std::string j1_name = dir + ".J1", j4_name = dir + ".J4";  // outside the tree -r lists
    std::vector<std::string> json_one = with({"--json=" + j1_name}), json_four = with({"--json=" + j4_name, "-j", "4", "-P"});
    json_one.insert(json_one.begin(), EXE);
    json_four.insert(json_four.begin(), EXE);
    std::string err;
    testfs_rmtree(dir + "/OUT");
    EXPECT_EQ(testfs_run(dir, json_one), one.status);
    testfs_rmtree(dir + "/OUT");
    EXPECT_EQ(testfs_run(dir, json_four, {}, nullptr, &err), one.status);
    EXPECT_EQ(err, "");
    bytes j1 = testfs_read(j1_name);
    EXPECT_GT(j1.size(), 1000u);
    EXPECT_TRUE(j1 == testfs_read(j4_name));
    unlink(j1_name.c_str());
    unlink(j4_name.c_str());
    std::vector<std::string> plan_args = with({"--plan=PLAN"});
    plan_args.insert(plan_args.begin(), EXE);
    ASSERT_EQ(testfs_run(dir, plan_args), 0);
    for (int n : {1, 2, 3, 7}) {
        SCOPED_TRACE("shards " + std::to_string(n));
        testfs_rmtree(dir + "/OUT");
        int worst = 0;
        for (int k = n; k >= 1; k--) {  // in reverse order
            std::vector<std::string> a = {EXE, "-q", "--no-sync", "-o", "OUT", "--from-plan=PLAN",
                                          "--shard=" + std::to_string(k) + "/" + std::to_string(n)};
            int status = testfs_run(dir, a);
            EXPECT_TRUE(status == 0 || status == 2) << status;
            if (status > worst) worst = status;
        }
        EXPECT_EQ(worst, one.status);
        EXPECT_TRUE(outputs(dir + "/OUT") == one.files);
    }
    // GNU parallel runs the shards at once, where it is installed.
    const std::string parallel = "/usr/bin/parallel";
    if (access(parallel.c_str(), X_OK) == 0) {
        testfs_rmtree(dir + "/OUT");
        std::vector<std::string> a = {parallel, "--will-cite", EXE + " -q --no-sync -o OUT --from-plan=PLAN --shard={}/4",
                                      ":::", "1", "2", "3", "4"};
        int status = testfs_run(dir, a);
        EXPECT_GE(status, 1);  // GNU parallel: how many shards failed (those with the damaged files)
        EXPECT_LE(status, 4);
        EXPECT_TRUE(outputs(dir + "/OUT") == one.files);
    } else {
        std::printf("GNU parallel not installed: its form skipped\n");
    }
    testfs_rmtree(dir);
}

INSTANTIATE_TEST_SUITE_P(modes, parallel_test, ::testing::Values("-o", "-r"));

TEST(parallel_plan_test, a_plan_that_does_not_fit_its_files_is_caught) {
    std::string dir = testfs_mkdtemp();
    make_collection(dir);
    ASSERT_EQ(testfs_run(dir, {EXE, "--plan=PLAN", "-o", "OUT", "a/*", "b/*"}), 0);
    std::string plan(reinterpret_cast<const char *>(testfs_read(dir + "/PLAN").data()), testfs_read(dir + "/PLAN").size());
    // A plan shifted by one file: its positions are not the sums of the
    // counts before them.
    size_t p1 = plan.find("\ta/P1.D8\n");
    ASSERT_NE(p1, std::string::npos);
    size_t line = plan.rfind('\n', p1) + 1;
    std::string shifted = plan.substr(0, line) + plan.substr(plan.find('\n', p1) + 1);
    testfs_write(dir + "/SHIFTED", bytes(shifted.begin(), shifted.end()));
    std::string err;
    EXPECT_EQ(testfs_run(dir, {EXE, "-o", "OUT", "--from-plan=SHIFTED"}, {}, nullptr, &err), 2);
    EXPECT_NE(err.find("is damaged at line"), std::string::npos) << err;
    EXPECT_FALSE(testfs_exists(dir + "/OUT/P2.bmp"));  // converts nothing
    // A file edited after planning, its size and time as they were: its
    // counts catch it; one of another size is caught before it is read.
    bytes z = testfs_read(dir + "/b/Z.D8");
    struct stat st;
    ASSERT_EQ(stat((dir + "/b/Z.D8").c_str(), &st), 0);
    bytes edited = z;
    for (int k = 0; k < 16; k++) edited[24 + 4 * k] = static_cast<uint8_t>(k * 61);  // no colour like another
    ASSERT_EQ(edited.size(), z.size());
    testfs_write(dir + "/b/Z.D8", edited);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/b/Z.D8").c_str(), times, 0), 0);
    testfs_write(dir + "/b/M0.ARJ", bytes{0x60, 0xEA});
    EXPECT_EQ(testfs_run(dir, {EXE, "-o", "OUT", "--from-plan=PLAN"}, {}, nullptr, &err), 5);
    EXPECT_NE(err.find("b/Z.D8: not converted: changed since it was planned"), std::string::npos) << err;
    EXPECT_NE(err.find("b/M0.ARJ: not converted: changed since it was planned"), std::string::npos) << err;
    EXPECT_FALSE(testfs_exists(dir + "/OUT/Z.bmp"));
    EXPECT_TRUE(testfs_exists(dir + "/OUT/M1.bmp"));  // the others convert from their planned positions
    testfs_rmtree(dir);
}

}  // namespace

namespace {

TEST(parallel_plan_test, kept_files_are_counted_and_the_rest_is_one_runs) {
    // -n counts a kept BMP's file instead of decoding it: the files after
    // it still get one run's pixels, alone and with workers.
    std::string dir = testfs_mkdtemp();
    make_collection(dir);
    run_result one = run_in(dir, {"-q", "--no-sync", "-o", "OUT", "a/*", "b/*"});
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        testfs_rmtree(dir + "/OUT");
        mkdir((dir + "/OUT").c_str(), 0755);
        for (const char *kept : {"P2.bmp", "SAME.bmp", "M1.bmp"}) testfs_write(dir + "/OUT/" + kept, one.files[kept]);
        int status = testfs_run(dir, {EXE, "-q", "--no-sync", "-n", "-j", jobs, "-o", "OUT", "a/*", "b/*"});
        EXPECT_EQ(status, one.status);
        EXPECT_TRUE(outputs(dir + "/OUT") == one.files);
    }
    testfs_rmtree(dir);
}

}  // namespace

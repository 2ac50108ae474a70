// The program end to end: the built binary run in temporary directories.
#include "app/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/report.h"
#include "app/tempout.h"
#include "platform/heap.h"
#include "tests/support/d8fixture.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// A type-32 picture of flat similar areas, whose decode depends on the
// dither-mask positions.
bytes dithered_file(void) {
    d8enc_picture p;
    p.width = 16;
    p.height = 8;
    p.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) p.pixels.push_back(static_cast<uint8_t>(1 + x / 2));
    return d8enc_type32(p);
}

class driver_test : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = testfs_mkdtemp(); }
    void TearDown() override { testfs_rmtree(dir); }
    int run(const std::vector<std::string> &args, long fsize_limit = 0) {
        std::vector<std::string> argv = {EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        testfs_child how;
        how.stderr_into_out = true;
        if (fsize_limit > 0) {
            how.fsize_limit = fsize_limit;
            how.ignore_xfsz = true;
        }
        int status = testfs_run(dir, argv, how, &out);
        if (status == 0) {
            EXPECT_EQ(out, "") << "success is silent";
        } else {
            EXPECT_EQ(out.rfind("d8tobmp: ", 0), 0u) << "a failure is said, the program's name first: " << out;
        }
        return status;
    }
    std::string at(const std::string &name) { return dir + "/" + name; }
};

TEST_F(driver_test, exit_statuses) {
    testfs_write(at("BAD.D8"), {'n', 'o', 't', ' ', 'd', '8'});
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BAD.D8"}));  // nothing touched
    EXPECT_EQ(run({"*.png"}), 3);
    EXPECT_EQ(run({"nodir/*.d8"}), 3);
    EXPECT_EQ(run({"*.d8"}), 0);  // the only match is no D8 image: passed over, no BMP
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BAD.D8"}));
    EXPECT_EQ(run({"-s", "*.d8"}), 2);  // -s: a failure too
    testfs_write(at("CUT.D8"), {'G', 'd', 'b', 'G', 1});
    EXPECT_EQ(run({"*.d8"}), 2);  // a damaged D8 image is a failure
    unlink(at("CUT.D8").c_str());
    testfs_write(at("GOOD.D8"), d8enc_type16(d8enc_test_picture(4, 2, 0)));
    EXPECT_EQ(run({"GOOD.D8", "BAD.D8", "third"}), 0);  // every argument a pattern; "third" matches nothing
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BAD.D8", "GOOD.D8", "GOOD.bmp"}));
}

TEST_F(driver_test, matching_rules) {
    bytes file = d8enc_type16(d8enc_test_picture(4, 1, 0));
    for (const char *n : {"pic1.D8", "PIC2.d8", "pic10.d8", ".hidden.d8"}) testfs_write(at(n), file);
    mkdir(at("sub.d8").c_str(), 0755);
    EXPECT_EQ(run({"PIC?.D8"}), 0);
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{".hidden.d8", "PIC2.bmp", "PIC2.d8", "pic1.D8",
                                                          "pic1.bmp", "pic10.d8", "sub.d8"}));
    EXPECT_EQ(run({"*.*"}), 0);
    EXPECT_TRUE(testfs_exists(at("pic10.bmp")));
    EXPECT_FALSE(testfs_exists(at(".hidden.bmp")));
    EXPECT_FALSE(testfs_exists(at("sub.bmp")));
}

TEST_F(driver_test, directory_part_reads_there_writes_here) {
    mkdir(at("in").c_str(), 0755);
    mkdir(at("out").c_str(), 0755);
    testfs_write(at("in/PIC.D8"), d8enc_type16(d8enc_test_picture(4, 4, 1)));
    testfs_write(at("out/PIC.D8"), d8enc_type16(d8enc_test_picture(4, 4, 2)));  // a namesake: not read
    std::string out = at("out");
    ASSERT_EQ(testfs_run(out, {EXE, "../in/*.d8"}), 0);
    bytes bmp = testfs_read(at("out/PIC.bmp"));
    ASSERT_EQ(bmp.size(), 14u + 40 + 1024 + 16);
    EXPECT_EQ(bmp[1078], d8enc_test_picture(4, 4, 1).pixels[0]);
    EXPECT_EQ(testfs_list(at("in")), (std::vector<std::string>{"PIC.D8"}));
}

TEST_F(driver_test, matches_in_sorted_order_carry_the_mask_positions) {
    bytes file = dithered_file();
    testfs_write(at("B.d8"), file);
    ASSERT_EQ(run({"B.d8"}), 0);
    bytes alone = testfs_read(at("B.bmp"));
    testfs_write(at("C.d8"), file);
    testfs_write(at("A.d8"), file);
    ASSERT_EQ(run({"?.d8"}), 0);
    EXPECT_EQ(testfs_read(at("A.bmp")), alone);  // A comes first, whatever the directory order
    EXPECT_NE(testfs_read(at("B.bmp")), alone);
    EXPECT_NE(testfs_read(at("C.bmp")), testfs_read(at("B.bmp")));
}

TEST_F(driver_test, a_file_with_short_streams_advances_the_mask_positions) {
    // A.d8 has streams too short for its image: 24 flat blocks of one
    // colour in 16 x 12 with 16 pattern bytes make 14 left and 8 up blends
    // before the pixel stream runs out, and the file is not converted.  B
    // then decodes as it does after a sound A of the same blends.
    auto flat_file = [](size_t plain_blocks, size_t pattern_bytes) {
        d8enc_fields f;
        f.type = D8ENC_TYPE_BLOCK;
        f.width = 16;
        f.height = 12;
        f.palette = d8fix_grey_palette();
        for (size_t i = 0; i < 24; i++) {
            f.code.push_back(0x85);
            f.code.push_back(i < 24 - plain_blocks ? 0x85 : 0x86);  // 5 and 6: not flat
        }
        f.pixels.assign(pattern_bytes, 0);
        return d8enc_build(f);
    };
    bytes probe = dithered_file();
    testfs_write(at("B.d8"), probe);
    ASSERT_EQ(run({"B.d8"}), 0);
    bytes alone = testfs_read(at("B.bmp"));
    testfs_write(at("A.d8"), flat_file(8, 24));  // sound: the last band has no flat block
    ASSERT_EQ(run({"?.d8"}), 0);
    bytes after_sound = testfs_read(at("B.bmp"));
    EXPECT_NE(after_sound, alone);
    unlink(at("A.bmp").c_str());
    testfs_write(at("A.d8"), flat_file(0, 16));  // short
    ASSERT_EQ(run({"?.d8"}), 2);
    EXPECT_FALSE(testfs_exists(at("A.bmp")));
    EXPECT_EQ(testfs_read(at("B.bmp")), after_sound);
}

TEST_F(driver_test, a_file_failing_half_way_leaves_nothing_behind) {
    // The BMP is written as the rows arrive, but a file whose pixel stream
    // ends early, or has a byte too many, leaves no BMP, no temporary file
    // and none of the folders made for it below -o; a sound file beside it
    // gets its folder.  Its pixels reach the output before the damage.
    bytes good = d8enc_type16(d8enc_test_picture(301, 250, 0));
    bytes cut(good.begin(), good.end() - 100);
    bytes trailing = good;
    trailing.push_back(0);
    mkdir(at("IN").c_str(), 0755);
    for (const char *sub : {"IN/a", "IN/a/deep", "IN/b", "IN/c"}) mkdir(at(sub).c_str(), 0755);
    testfs_write(at("IN/a/deep/CUT.D8"), cut);
    testfs_write(at("IN/b/MORE.D8"), trailing);
    testfs_write(at("IN/c/GOOD.D8"), good);
    ASSERT_EQ(run({"-r", "-o", "OUT", "IN/*.D8"}), 2);
    EXPECT_EQ(testfs_list(at("OUT")), (std::vector<std::string>{"c"}));
    EXPECT_EQ(testfs_list(at("OUT/c")), (std::vector<std::string>{"GOOD.bmp"}));
    // Into a folder that exists, over an existing BMP: both stay as they were.
    mkdir(at("OUT/a").c_str(), 0755);
    mkdir(at("OUT/a/deep").c_str(), 0755);
    const bytes old = {'o', 'l', 'd'};
    testfs_write(at("OUT/a/deep/CUT.bmp"), old);
    ASSERT_EQ(run({"-r", "-o", "OUT", "IN/*.D8"}), 2);
    EXPECT_EQ(testfs_list(at("OUT/a/deep")), (std::vector<std::string>{"CUT.bmp"}));
    EXPECT_EQ(testfs_read(at("OUT/a/deep/CUT.bmp")), old);
    EXPECT_EQ(testfs_list(at("OUT")), (std::vector<std::string>{"a", "c"}));
}

TEST_F(driver_test, a_write_failing_half_way_lets_the_decode_run_to_its_end) {
    // A.d8 (type 32, 64 KiB of rows of flat areas) cannot be written past
    // the file-size limit: its first chunk fails while its bands are being
    // decoded.  It is decoded to its end all the same, so that B after it
    // gets the pixels it gets after a written A.
    d8enc_picture p;
    p.width = 512;
    p.height = 128;
    p.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 512; x++) p.pixels.push_back(static_cast<uint8_t>(1 + (x / 2 + y / 8) % 12));
    testfs_write(at("A.d8"), d8enc_type32(p));
    testfs_write(at("B.d8"), dithered_file());
    ASSERT_EQ(run({"?.d8"}), 0);
    bytes after_a = testfs_read(at("B.bmp"));
    unlink(at("A.bmp").c_str());
    unlink(at("B.bmp").c_str());
    ASSERT_EQ(run({"B.d8"}), 0);
    EXPECT_NE(testfs_read(at("B.bmp")), after_a);  // A moves the masks
    unlink(at("B.bmp").c_str());
    // 4000 bytes: A's first chunk cannot be written; B's BMP is smaller.
    ASSERT_EQ(run({"?.d8"}, 4000), 2);
    EXPECT_FALSE(testfs_exists(at("A.bmp")));
    EXPECT_EQ(testfs_read(at("B.bmp")), after_a);
}

TEST_F(driver_test, existing_bmp_survives_failures) {
    bytes old = {'o', 'l', 'd'};
    testfs_write(at("PIC.bmp"), old);
    testfs_write(at("PIC.d8"), {'G', 'd', 'b', 'G', 1, 2, 3});
    EXPECT_EQ(run({"PIC.d8"}), 2);
    EXPECT_EQ(testfs_read(at("PIC.bmp")), old);  // a file that fails to load leaves it
    testfs_write(at("PIC.d8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    chmod(at("PIC.bmp").c_str(), 0640);
    EXPECT_EQ(run({"PIC.d8"}), 0);
    EXPECT_EQ(testfs_read(at("PIC.bmp")).size(), 1094u);  // a good one replaces it
    struct stat st;
    ASSERT_EQ(stat(at("PIC.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // with the old file's permissions

    // An output name that is a directory cannot be written; the run goes on.
    mkdir(at("DIR.bmp").c_str(), 0755);
    testfs_write(at("DIR.d8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    testfs_write(at("Z.d8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    EXPECT_EQ(run({"*.d8"}), 2);
    EXPECT_TRUE(testfs_exists(at("Z.bmp")));

    // A D8 file whose own name ends in .bmp is never replaced by its output.
    bytes d8 = d8enc_type16(d8enc_test_picture(4, 4, 0));
    testfs_write(at("SELF.bmp"), d8);
    EXPECT_EQ(run({"SELF.bmp"}), 2);
    EXPECT_EQ(testfs_read(at("SELF.bmp")), d8);
}

TEST_F(driver_test, full_disk_loses_nothing) {
    // BIG's BMP is written as its rows arrive, in chunks that end where
    // the 8 KiB reads of the input end: 24606 bytes (the 14 + 40 + 1024
    // header bytes and the first rows), 32768 and 7704; SMALL's BMP (66
    // bytes) fits every limit from 66 on.  The rows with SIGXFSZ at its default disposition put the
    // limit exactly where a write begins: the program itself ignores the
    // signal, so the write fails with EFBIG instead of killing the run.
    testfs_write(at("BIG.d8"), d8enc_type16(d8enc_test_picture(320, 200, 0)));
    d8enc_picture small = d8enc_test_picture(2, 2, 0);
    small.palette_bits = 0;
    testfs_write(at("SMALL.d8"), d8enc_type16(small));
    bytes old(5000, 0x5A);
    const struct {
        long limit;
        bool xfsz_default;
    } rows[] = {
        {70, false},    {1000, false}, {1078, false}, {2000, false}, {33846, false}, {40000, false},
        {65077, false}, {0, true},     {14, true},    {54, true},    {1078, true},   {1078 + 32768, true},
        {24606, true},  {24606 + 32768, true},  // where the second and the third write begin
    };
    for (const auto &row : rows) {
        long limit = row.limit;
        testfs_write(at("BIG.bmp"), old);
        unlink(at("SMALL.bmp").c_str());
        if (row.xfsz_default) {
            testfs_child how;
            how.fsize_limit = limit;
            std::string out, err;
            EXPECT_EQ(testfs_run(dir, {EXE, "*.d8"}, how, &out, &err), 2) << limit;  // BIG not written, and said
            std::string want_err = "d8tobmp: BIG.d8: not written to BIG.bmp: File too large; the existing BIG.bmp is unchanged\n";
            if (limit < 66) want_err += "d8tobmp: SMALL.d8: not written to SMALL.bmp: File too large\n";
            EXPECT_EQ(out + err, want_err) << limit;
        } else {
            EXPECT_EQ(run({"*.d8"}, limit), 2) << limit;
        }
        EXPECT_EQ(testfs_read(at("BIG.bmp")), old) << limit;
        std::vector<std::string> want = {"BIG.bmp", "BIG.d8", "SMALL.d8"};
        if (limit >= 66) {
            EXPECT_EQ(testfs_read(at("SMALL.bmp")).size(), 66u) << limit;
            want = {"BIG.bmp", "BIG.d8", "SMALL.bmp", "SMALL.d8"};
        }
        EXPECT_EQ(testfs_list(dir), want) << limit;  // no temporary file left
    }
    EXPECT_EQ(run({"*.d8"}, 65078), 0);
    EXPECT_EQ(testfs_read(at("BIG.bmp")).size(), 65078u);
}

TEST_F(driver_test, large_output_reserved_ahead_keeps_its_size_and_limits) {
    // A BMP above TEMPOUT_RESERVE_MIN: its blocks are asked for before the
    // writes, which must change neither the file's bytes (nothing after the
    // last row) nor the outcome of a write cut short by the file-size
    // limit, anywhere in the file, the very last byte included.
    d8enc_picture p = d8enc_test_picture(1024, 512, 0);
    const size_t full = 1078 + p.pixels.size();
    ASSERT_GE(full, TEMPOUT_RESERVE_MIN);
    testfs_write(at("BIG.d8"), d8enc_type16(p));
    const bytes old(100, 0x5A);
    for (long limit : {1L, 1078L, 1078L + 32768L, static_cast<long>(full) - 1}) {
        testfs_write(at("BIG.bmp"), old);
        EXPECT_EQ(run({"BIG.d8"}, limit), 2) << limit;
        EXPECT_EQ(testfs_read(at("BIG.bmp")), old) << limit;
        EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BIG.bmp", "BIG.d8"})) << limit;  // no temporary file
    }
    for (long limit : {static_cast<long>(full), 0L}) {  // 0: no limit
        unlink(at("BIG.bmp").c_str());
        EXPECT_EQ(run({"BIG.d8"}, limit), 0) << limit;
        bytes bmp = testfs_read(at("BIG.bmp"));
        ASSERT_EQ(bmp.size(), full) << limit;
        EXPECT_EQ(bytes(bmp.begin() + 1078, bmp.end()), p.pixels) << limit;
        EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BIG.bmp", "BIG.d8"})) << limit;
    }
}

// 1 when a temporary output file is in dir.
bool temp_file_in(const std::string &dir) {
    for (const std::string &n : testfs_list(dir))
        if (n.rfind(".d8tobmp-", 0) == 0) return true;
    return false;
}

// 1 when process pid writes a file that has no name yet in dir (an
// O_TMPFILE file shows in /proc as "dir/#inode (deleted)").
bool writing_unnamed(int pid, const std::string &dir) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &n : testfs_list(fds)) {
        char target[4096];
        ssize_t len = readlink((fds + "/" + n).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        std::string t(target, static_cast<size_t>(len));
        if (t.rfind(dir + "/#", 0) == 0 && t.find(" (deleted)") != std::string::npos) return true;
    }
    return false;
}

// The program in a forked test process, its BMP files named from the start
// as where the file system has no unnamed files.
int run_named(int argc, char **argv) {
    tempout_prefer_named(1);
    tempout_install_signals();
    return d8tobmp_main(argc, argv);
}

TEST_F(driver_test, signals_mid_write_leave_no_temporary_file) {
    // A 32 MiB BMP.  The child is stopped again and again until it is
    // caught writing (its hidden temporary file present, or, written
    // without a name, its unnamed file open); then the signal is sent and
    // the child let go.  It ends by that signal, no temporary file left and
    // the old BMP as it was, for every signal whose default action ends the
    // process, and even for SIGKILL where the file had no name.  A signal
    // the program inherited as ignored (SIGHUP under nohup) stays ignored:
    // the conversion completes.
    d8enc_picture p;
    p.width = 8192;
    p.height = 4096;
    p.palette = d8enc_palette_gradient(8, 256);
    p.pixels.resize(size_t{8192} * 4096);
    for (size_t i = 0; i < p.pixels.size(); i++) p.pixels[i] = static_cast<uint8_t>(i * 13 >> 4);
    testfs_write(at("BIG.d8"), d8enc_type16(p));
    const bytes old = {'o', 'l', 'd', ' ', 'b', 'm', 'p'};
    const struct {
        int sig;
        bool inherited_ignored;
        bool named;  // the temporary file named from the start
    } rows[] = {
        {SIGINT, false, true},     {SIGTERM, false, true},   {SIGHUP, false, true},   {SIGPIPE, false, true},
        {SIGQUIT, false, true},    {SIGXCPU, false, true},   {SIGALRM, false, true},  {SIGVTALRM, false, true},
        {SIGPROF, false, true},    {SIGUSR1, false, true},   {SIGUSR2, false, true},  {SIGRTMIN, false, true},
        {SIGRTMAX, false, true},   {SIGABRT, false, true},   {SIGHUP, true, true},    {SIGINT, false, false},
        {SIGQUIT, false, false},
        {SIGKILL, false, false},   {SIGHUP, true, false},
    };
    for (const auto &row : rows) {
        std::string what = std::string("signal ") + std::to_string(row.sig) + (row.named ? ", named" : ", unnamed");
        testfs_write(at("BIG.bmp"), old);
        testfs_child how;
        if (row.inherited_ignored) how.ignored.push_back(row.sig);
        if (row.named) how.in_process = run_named;
        int status = -1;
        bool caught = false;
        for (int attempt = 0; attempt < 50 && !caught; attempt++) {
            int pid = testfs_spawn(dir, {EXE, "BIG.d8"}, how, nullptr, nullptr);
            ASSERT_GT(pid, 0);
            for (;;) {
                kill(pid, SIGSTOP);
                int st = 0;
                ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
                if (!WIFSTOPPED(st)) break;  // it ended before it was caught writing: again
                if (row.named ? temp_file_in(dir) : writing_unnamed(pid, dir)) {
                    caught = true;
                    kill(pid, row.sig);
                    kill(pid, SIGCONT);
                    status = testfs_wait(pid);
                    break;
                }
                kill(pid, SIGCONT);
                usleep(200);
            }
            if (!caught) testfs_write(at("BIG.bmp"), old);
        }
        ASSERT_TRUE(caught) << what;
        EXPECT_FALSE(temp_file_in(dir)) << what;
        if (row.inherited_ignored) {
            EXPECT_EQ(status, 0) << what;
            EXPECT_EQ(testfs_read(at("BIG.bmp")).size(), 1078u + p.pixels.size()) << what;
        } else {
            EXPECT_EQ(status, 128 + row.sig) << what << ": ended by the same signal";
            EXPECT_EQ(testfs_read(at("BIG.bmp")), old) << what;
        }
        EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BIG.bmp", "BIG.d8"})) << what;
    }
}

TEST_F(driver_test, kill_mid_write_leaves_no_file) {
    // SIGKILL cannot be caught.  A BMP is written without a name and named
    // only when complete, so a run killed while writing leaves nothing: the
    // child is stopped again and again, and killed at the k-th stop that
    // finds it writing, early and late in the 32 MiB file.
    d8enc_picture p;
    p.width = 8192;
    p.height = 4096;
    p.palette = d8enc_palette_gradient(8, 256);
    p.pixels.assign(size_t{8192} * 4096, 7);
    testfs_write(at("BIG.d8"), d8enc_type16(p));
    for (int k : {1, 3, 10, 30}) {
        bool killed = false;
        for (int attempt = 0; attempt < 50 && !killed; attempt++) {
            unlink(at("BIG.bmp").c_str());
            testfs_child how;
            int pid = testfs_spawn(dir, {EXE, "BIG.d8"}, how, nullptr, nullptr);
            ASSERT_GT(pid, 0);
            int seen = 0;
            for (;;) {
                kill(pid, SIGSTOP);
                int st = 0;
                ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
                if (!WIFSTOPPED(st)) break;  // it ended first: again
                if (writing_unnamed(pid, dir) && ++seen == k) {
                    kill(pid, SIGKILL);
                    EXPECT_EQ(testfs_wait(pid), 128 + SIGKILL);
                    killed = true;
                    break;
                }
                kill(pid, SIGCONT);
                usleep(100);
            }
            if (killed) {
                EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BIG.d8"})) << "killed at stop " << k;
            }
        }
        EXPECT_TRUE(killed) << k;
    }
}

TEST_F(driver_test, folders_are_made_only_when_a_file_lands) {
    // -r -o: the BMP of IN/a/BIG.D8 passes the file-size limit, so no
    // folder is made for it; IN/b/SMALL.D8 gets its folder.  A damaged
    // block-coded file and a good one in one new folder: the good one lands.
    mkdir(at("IN").c_str(), 0755);
    for (const char *sub : {"IN/a", "IN/b", "IN/c"}) mkdir(at(sub).c_str(), 0755);
    testfs_write(at("IN/a/BIG.D8"), d8enc_type16(d8enc_test_picture(320, 200, 0)));
    testfs_write(at("IN/b/SMALL.D8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    EXPECT_EQ(run({"-r", "-o", "OUT", "IN/*.D8"}, 4000), 2);
    EXPECT_EQ(testfs_list(at("OUT")), (std::vector<std::string>{"b"}));
    bytes cut = dithered_file();
    cut.resize(cut.size() - 4);
    testfs_write(at("IN/c/A.D8"), cut);
    testfs_write(at("IN/c/B.D8"), dithered_file());
    EXPECT_EQ(run({"-r", "-o", "OUT2", "IN/c/*.D8"}), 2);
    EXPECT_EQ(testfs_list(at("OUT2")), (std::vector<std::string>{"B.bmp"}));
    EXPECT_EQ(run({"-r", "-o", "OUT3", "IN/*.D8"}), 2);
    EXPECT_EQ(testfs_list(at("OUT3/c")), (std::vector<std::string>{"B.bmp"}));
}

TEST_F(driver_test, a_batch_without_unnamed_files) {
    // Where the file system has no unnamed files every BMP is made under a
    // hidden name and named at once: new names and a replacement alike,
    // with -n keeping what it keeps, and no hidden name left.
    for (const char *n : {"A.d8", "B.d8", "C.d8"}) testfs_write(at(n), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    ASSERT_EQ(run({"A.d8"}), 0);
    const bytes want = testfs_read(at("A.bmp"));
    testfs_write(at("B.bmp"), {'o', 'l', 'd'});
    testfs_write(at("C.bmp"), {'o', 'l', 'd'});
    unlink(at("A.bmp").c_str());
    testfs_child how;
    how.in_process = run_named;
    EXPECT_EQ(testfs_run(dir, {EXE, "*.d8"}, how), 0);
    for (const char *n : {"A.bmp", "B.bmp", "C.bmp"}) EXPECT_EQ(testfs_read(at(n)), want) << n;
    testfs_write(at("C.bmp"), {'o', 'l', 'd'});
    unlink(at("A.bmp").c_str());
    EXPECT_EQ(testfs_run(dir, {EXE, "-n", "*.d8"}, how), 0);
    EXPECT_EQ(testfs_read(at("A.bmp")), want);
    EXPECT_EQ(testfs_read(at("C.bmp")), (bytes{'o', 'l', 'd'}));
    EXPECT_FALSE(temp_file_in(dir));
}

TEST_F(driver_test, hidden_names_of_dead_runs_are_removed) {
    // A run killed between giving a hidden name and its rename leaves
    // ".d8tobmp-PID-XXXXXX"; the next run writing there removes it, but
    // not the name of a run that is alive, nor a name it cannot place.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string dead_name = ".d8tobmp-" + std::to_string(dead) + "-abcdef";
    const std::string live_name = ".d8tobmp-" + std::to_string(getpid()) + "-ghijkl";
    for (const std::string &n : {dead_name, live_name, std::string(".d8tobmp-mnopqr")}) testfs_write(at(n), {1});
    testfs_write(at("A.d8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    EXPECT_EQ(run({"A.d8"}), 0);
    EXPECT_FALSE(testfs_exists(at(dead_name)));
    EXPECT_TRUE(testfs_exists(at(live_name)));
    EXPECT_TRUE(testfs_exists(at(".d8tobmp-mnopqr")));
}

TEST_F(driver_test, heap_damage_mid_write_leaves_no_temporary_file) {
    // heap_check ends the process through exit() while a temporary BMP is
    // open: the exit removes it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        tempout_prefer_named(1);  // a hidden name to remove
        tempout_install_signals();
        if (tempout_create("", 0644) < 0) _exit(126);
        uint8_t *block = static_cast<uint8_t *>(heap_alloc(64));
        if (block == nullptr) _exit(125);
        std::memset(block, 0x5A, 64 + 8);  // an overrun into the back guard
        heap_check();
        _exit(0);  // not reached: the damage ends the process
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_FALSE(temp_file_in(dir));
}

TEST_F(driver_test, heap_damage_with_v_says_so_and_ends_with_status_1) {
    // The heap damaged before a run: its first heap_check ends it, -v
    // having said why in one line.
    testfs_write(at("A.d8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || dup2(fds[1], 2) < 0) _exit(127);
        uint8_t *block = static_cast<uint8_t *>(heap_alloc(64));
        if (block == nullptr) _exit(125);
        std::memset(block, 0x5A, 64 + 8);  // an overrun into the back guard
        char a0[] = "d8tobmp", a1[] = "-v", a2[] = "*.d8";
        char *argv[] = {a0, a1, a2, nullptr};
        _exit(d8tobmp_main(3, argv) == 0 ? 0 : 126);  // not reached: the damage ends the process
    }
    close(fds[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(err, "d8tobmp: the program's memory was found damaged; the run ends here (status 1)\n");
    EXPECT_FALSE(testfs_exists(at("A.bmp")));
}

TEST_F(driver_test, an_input_swapped_for_a_fifo_is_skipped_not_waited_on) {
    // The listing saw a regular file; by the time it is opened a FIFO with
    // no writer stands there.  Opening it must not wait for a writer.
    ASSERT_EQ(mkfifo(at("SWAP.d8").c_str(), 0644), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    convert_outcome o;
    EXPECT_EQ(convert_file_outcome("SWAP.d8", &o), -1);
    EXPECT_EQ(o.step, OUTCOME_INPUT_NOT_REGULAR);
    EXPECT_TRUE(S_ISFIFO(o.in_mode));
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    report_outcome(f, &o, nullptr);
    std::fclose(f);
    EXPECT_EQ(std::string(text, size), "SWAP.d8: skipped: the input is a FIFO, not a regular file\n");
    std::free(text);
    EXPECT_FALSE(testfs_exists(at("SWAP.bmp")));
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(driver_test, report_into_a_closed_pipe_ends_by_sigpipe) {
    // The report's first line meets no reader: the process ends by SIGPIPE
    // there.  Lines are said once a group of outputs is named, so both
    // BMPs are complete, and nothing else is left.
    bytes file = d8enc_type16(d8enc_test_picture(4, 4, 0));
    testfs_write(at("A.d8"), file);
    testfs_write(at("B.d8"), file);
    testfs_child how;
    how.stderr_closed_pipe = true;
    EXPECT_EQ(testfs_run(dir, {EXE, "-v", "*.d8"}, how, nullptr, nullptr), 128 + SIGPIPE);
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"A.bmp", "A.d8", "B.bmp", "B.d8"}));
    EXPECT_EQ(testfs_read(at("A.bmp")).size(), 1094u);
    EXPECT_EQ(testfs_read(at("B.bmp")).size(), 1094u);
}

TEST_F(driver_test, a_failure_line_that_cannot_be_written_changes_nothing_else) {
    // Without -v the line for A, damaged, meets no reader (a closed pipe,
    // a full device): the run goes on, B converts, and the status is the
    // failure's, not SIGPIPE's.
    testfs_write(at("A.d8"), {'G', 'd', 'b', 'G', 1});
    testfs_write(at("B.d8"), d8enc_type16(d8enc_test_picture(4, 4, 0)));
    testfs_child how;
    how.stderr_closed_pipe = true;
    EXPECT_EQ(testfs_run(dir, {EXE, "*.d8"}, how, nullptr, nullptr), 2);
    EXPECT_EQ(testfs_read(at("B.bmp")).size(), 1094u);
    unlink(at("B.bmp").c_str());
    EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", "exec \"$0\" '*.d8' 2>/dev/full", EXE}), 2);
    EXPECT_EQ(testfs_read(at("B.bmp")).size(), 1094u);
}

TEST_F(driver_test, archived_files_convert_like_plain_ones) {
    for (const bytes &file : {d8enc_type16(d8enc_test_picture(321, 7, 3)), dithered_file()}) {
        testfs_write(at("PLAIN.d8"), file);
        ASSERT_EQ(run({"PLAIN.d8"}), 0);
        bytes want = testfs_read(at("PLAIN.bmp"));
        ASSERT_FALSE(want.empty());
        for (int method = 0; method <= 4; method++) {
            testfs_write(at("PACKED.arj"), arjw_archive(file, method));
            ASSERT_EQ(run({"PACKED.arj"}), 0);
            EXPECT_EQ(testfs_read(at("PACKED.bmp")), want) << "method " << method;
            unlink(at("PACKED.bmp").c_str());
        }
    }
}

TEST_F(driver_test, output_names_that_are_no_regular_file_are_skipped) {
    // A FIFO would block "wb", a directory (or a symbolic link to one)
    // would fail it: the file is skipped with -1, the name left as it is,
    // and the run goes on.
    bytes file = d8enc_type16(d8enc_test_picture(4, 4, 0));
    for (const char *n : {"FIFO.d8", "LINK.d8", "Z.d8"}) testfs_write(at(n), file);
    ASSERT_EQ(mkfifo(at("FIFO.bmp").c_str(), 0644), 0);
    mkdir(at("adir").c_str(), 0755);
    ASSERT_EQ(symlink("adir", at("LINK.bmp").c_str()), 0);
    EXPECT_EQ(run({"*.d8"}), 2);
    EXPECT_TRUE(testfs_exists(at("Z.bmp")));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(convert_file("FIFO.d8"), -1);
    EXPECT_EQ(convert_file("LINK.d8"), -1);
    ASSERT_EQ(chdir("/"), 0);
    struct stat st;
    ASSERT_EQ(lstat(at("FIFO.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(at("LINK.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testfs_list(at("adir")), std::vector<std::string>{});
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"FIFO.bmp", "FIFO.d8", "LINK.bmp", "LINK.d8", "Z.bmp",
                                                          "Z.d8", "adir"}));
}

TEST_F(driver_test, directory_out_of_memory_is_exit_status_4) {
    // The listing's first and a later allocation; the run converts nothing.
    for (int i = 0; i < 600; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d.d8", i);
        testfs_write(at(name), {1});
    }
    std::string pattern = dir + "/*.d8";
    char arg0[] = "d8tobmp";
    char *argv[] = {arg0, pattern.data(), nullptr};
    long blocks = heap_live_blocks();
    for (long n : {1L, 3L}) {
        heap_fail_nth(n);
        EXPECT_EQ(d8tobmp_main(2, argv), 4) << n;
        heap_fail_nth(0);
        EXPECT_EQ(heap_live_blocks(), blocks);
    }
}

TEST_F(driver_test, convert_file_results) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(convert_file("missing.d8"), -1);
    testfs_write(at("BAD.d8"), {'G', 'd', 'b', 'X'});
    EXPECT_EQ(convert_file("BAD.d8"), 3);
    bytes z = d8enc_type16(d8enc_test_picture(0, 0, 0));
    testfs_write(at("ZERO.d8"), z);
    // Zero pixels: a BMP of width or height 0 is one no reader takes, so
    // none is written, on either form.
    EXPECT_EQ(convert_file("ZERO.d8"), D8_ERR_FORMAT);
    EXPECT_FALSE(testfs_exists(at("ZERO.bmp")));
    d8enc_picture wide = d8enc_test_picture(6, 0, 0);
    testfs_write(at("ROW.d8"), d8enc_type16(wide));
    EXPECT_EQ(convert_file("ROW.d8"), D8_ERR_FORMAT);
    testfs_write(at("BLOCK.d8"), d8enc_type32(d8enc_test_picture(0, 4, 0)));
    EXPECT_EQ(convert_file("BLOCK.d8"), D8_ERR_MEMORY);
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BAD.d8", "BLOCK.d8", "ROW.d8", "ZERO.d8"}));
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace

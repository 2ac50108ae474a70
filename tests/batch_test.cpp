// Batches as people run them: many patterns, an output tree, keeping and
// testing, independent files, standard input to standard output, and the
// report's names.  The built program runs as a child over one fixture tree
// per row; the BMP files it makes are held against those of reference
// runs of one pattern.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "tests/support/d8fixture.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// A block-coded picture of flat similar areas: its pixels depend on the
// dither-mask positions the run has reached.  seed shifts its colours.
bytes dithered(int seed) {
    d8enc_picture p;
    p.width = 16;
    p.height = 8;
    p.palette = d8enc_palette_gradient(8, 16);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) p.pixels.push_back(static_cast<uint8_t>(1 + (x / 2 + seed) % 8));
    return d8enc_type32(p);
}

// The tree every row starts from:
//   PICS/A.D8, PICS/B.D8 (the same bytes as A), PICS/C.D8
//   PICS/sub/A.D8 (another A), PICS/sub/deeper/D.ARJ
//   PICS/.hidden/H.D8 (a hidden folder), PICS/loop -> . (a link to a folder)
//   PICS/.dot.D8 (a dot name); LINKS/A.D8 (A's bytes), LINKS/NOWHERE.D8 -> missing.D8
//   ODD/ two names with a newline and an escape sequence, ZERO.D8 of no pixels
//   LIST: PICS/B.D8, ./PICS/A.D8, an empty line, PICS/C.D8; LIST0 the same
//   three NUL-separated; ODDLIST a name that climbs, a wildcard, a folder
void make_tree(const std::string &dir) {
    for (const char *d : {"/PICS", "/PICS/sub", "/PICS/sub/deeper", "/PICS/.hidden", "/ODD"})
        mkdir((dir + d).c_str(), 0755);
    testfs_write(dir + "/PICS/A.D8", dithered(0));
    testfs_write(dir + "/PICS/B.D8", dithered(0));
    testfs_write(dir + "/PICS/C.D8", dithered(3));
    testfs_write(dir + "/PICS/sub/A.D8", dithered(5));
    testfs_write(dir + "/PICS/sub/deeper/D.ARJ", arjw_archive(dithered(6), 1));
    testfs_write(dir + "/PICS/.hidden/H.D8", dithered(1));
    if (symlink(".", (dir + "/PICS/loop").c_str()) != 0) std::abort();
    testfs_write(dir + "/ODD/NEW\nLINE.D8", d8enc_type16(d8enc_test_picture(4, 2, 0)));
    testfs_write(dir + "/ODD/\033[31mRED.D8", {'G', 'd', 'b', 'G', 0});
    testfs_write(dir + "/ODD/ZERO.D8", d8enc_type16(d8enc_test_picture(0, 5, 0)));
    testfs_write(dir + "/PICS/.dot.D8", dithered(2));
    mkdir((dir + "/LINKS").c_str(), 0755);
    if (symlink("missing.D8", (dir + "/LINKS/NOWHERE.D8").c_str()) != 0) std::abort();
    testfs_write(dir + "/LINKS/A.D8", dithered(0));
    std::string list = "PICS/B.D8\n./PICS/A.D8\n\nPICS/C.D8\n";
    testfs_write(dir + "/LIST", bytes(list.begin(), list.end()));
    std::string list0 = std::string("PICS/C.D8\0PICS/B.D8\0PICS/A.D8\0", 30);
    testfs_write(dir + "/LIST0", bytes(list0.begin(), list0.end()));
    std::string odd = "./PICS/sub/../A.D8\nPICS/*.D8\nPICS/sub\n";
    testfs_write(dir + "/ODDLIST", bytes(odd.begin(), odd.end()));
}

// Every file below dir, hidden ones too, as paths relative to it.
void list_tree(const std::string &dir, const std::string &rel, std::vector<std::string> *out) {
    for (const std::string &n : testfs_list(dir + "/" + rel)) {
        std::string path = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((dir + "/" + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) list_tree(dir, path, out);
        else out->push_back(path);
    }
}

std::vector<std::string> tree(const std::string &dir) {
    std::vector<std::string> out;
    list_tree(dir, "", &out);
    std::sort(out.begin(), out.end());
    return out;
}

// The BMP of one run of the program over the fresh tree: "ALONE A" is
// PICS/A.D8 converted by itself, "RUN B" PICS/B.D8 in the run of
// 'PICS/*.D8', "DEEP D" the archive in the run of 'PICS/sub/deeper/*'.
std::map<std::string, bytes> references(void) {
    std::map<std::string, bytes> ref;
    auto run = [&ref](const std::string &pattern, const std::string &prefix) {
        std::string dir = testfs_mkdtemp();
        make_tree(dir);
        EXPECT_EQ(testfs_run(dir, {EXE, pattern}), 0) << pattern;
        for (const std::string &n : testfs_list(dir))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bmp") == 0)
                ref[prefix + " " + n.substr(0, n.size() - 4)] = testfs_read(dir + "/" + n);
        testfs_rmtree(dir);
    };
    for (const char *one : {"A", "B", "C"}) run(std::string("PICS/") + one + ".D8", "ALONE");
    run("PICS/sub/A.D8", "ALONE sub");
    run("PICS/sub/deeper/D.ARJ", "ALONE D");
    run("PICS/*.D8", "RUN");
    return ref;
}

TEST(batch_test, command_lines) {
    const std::map<std::string, bytes> ref = references();
    ASSERT_EQ(ref.size(), 8u);
    ASSERT_NE(ref.at("RUN B"), ref.at("ALONE B")) << "B's pixels depend on A before it";
    const std::string bmp_a = "A.bmp", bmp_b = "B.bmp", bmp_c = "C.bmp";
    const struct {
        std::vector<std::string> args;
        std::string stdin_file;  // standard input from this file of the tree
        int status;
        std::string err;         // standard error, exactly
        std::vector<std::pair<std::string, std::string>> made;  // each new file and its reference
        bool old_a = false;      // an A.bmp ("old") exists before the run
    } rows[] = {
        // Several patterns in any order: the BMPs of the one pattern.
        {{"PICS/C.D8", "PICS/A.D8", "PICS/B.D8"}, "", 0, "",
         {{"A.bmp", "RUN A"}, {"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}}},
        {{"PICS/C.D8", "PICS/*.D8", "PICS/A.D8"}, "", 0, "",
         {{"A.bmp", "RUN A"}, {"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}}},
        // -o: the same BMPs in a directory made with its parents.
        {{"-o", "OUT/new", "PICS/*.D8"}, "", 0, "",
         {{"OUT/new/A.bmp", "RUN A"}, {"OUT/new/B.bmp", "RUN B"}, {"OUT/new/C.bmp", "RUN C"}}},
        {{"--output-dir=OUT/", "PICS/A.D8"}, "", 0, "", {{"OUT/A.bmp", "ALONE A"}}},
        {{"--output-dir", "OUT", "PICS/A.D8"}, "", 0, "", {{"OUT/A.bmp", "ALONE A"}}},
        // -r: the tree below the pattern's directory, each BMP in its folder,
        // the hidden folder and the link left out, in byte order of the
        // paths: A, B, C, sub/A, sub/deeper/D.
        {{"-r", "-v", "-o", "OUT", "PICS/*"}, "", 0,
         "PICS/A.D8 -> OUT/A.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/B.D8 -> OUT/B.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/C.D8 -> OUT/C.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/sub/A.D8 -> OUT/sub/A.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/sub/deeper/D.ARJ -> OUT/sub/deeper/D.bmp (16x8, 256 colours, block-coded, ARJ method 1)\n"
         "5 files matched: 5 written, 0 not converted\n",
         {{"OUT/A.bmp", "RUN A"},
          {"OUT/B.bmp", "RUN B"},
          {"OUT/C.bmp", "RUN C"},
          {"OUT/sub/A.bmp", ""},
          {"OUT/sub/deeper/D.bmp", ""}}},
        {{"-r", "--independent", "PICS/sub/*"}, "", 0, "",
         {{"A.bmp", "ALONE sub A"}, {"deeper/D.bmp", "ALONE D D"}}},  // below the pattern's directory
        // -n: A.bmp is kept, and B gets the pixels of the full run.
        {{"-n", "-v", "PICS/*.D8"}, "", 0,
         "PICS/A.D8: kept the existing A.bmp (-n; 16x8, 256 colours, block-coded)\n"
         "PICS/B.D8 -> B.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/C.D8 -> C.bmp (16x8, 256 colours, block-coded)\n"
         "3 files matched: 2 written, 1 kept, 0 not converted\n",
         {{"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}},
         true},
        {{"-n", "-s", "PICS/A.D8"}, "", 0, "", {}, true},  // kept is no failure
        // -t: everything decoded, nothing written, no temporary file.
        {{"-t", "-v", "-o", "NEW", "PICS/A.D8", "ODD/*"}, "", 2,
         "ODD/\\033[31mRED.D8: not converted: damaged (the file ends inside the header)\n"
         "ODD/NEW\\nLINE.D8: would write NEW/NEW\\nLINE.bmp (4x2, 256 colours, plain)\n"
         "ODD/ZERO.D8: not converted: the picture has no pixels\n"
         "PICS/A.D8: would write NEW/A.bmp (16x8, 256 colours, block-coded)\n"
         "4 files matched: 2 would be written, 2 would not be converted (test: nothing was written)\n",
         {}},
        {{"-t", "PICS/*.D8"}, "", 0, "", {}},
        // --independent: each file as if alone, so A and B alike.
        {{"--independent", "PICS/*.D8"}, "", 0, "",
         {{"A.bmp", "ALONE A"}, {"B.bmp", "ALONE A"}, {"C.bmp", "ALONE C"}}},
        // A fault that will hit every file is reported once, with its count.
        {{"-v", "-o", "/proc", "PICS/*.D8"}, "", 2,
         "PICS/A.D8: not written to /proc/A.bmp: No such file or directory\n"
         "d8tobmp: No such file or directory: 2 more files not written for the same reason\n"
         "3 files matched: 0 written, 3 not converted\n",
         {}},
        {{"-o", "/proc", "PICS/*.D8"}, "", 2,
         "d8tobmp: PICS/A.D8: not written to /proc/A.bmp: No such file or directory\n"
         "d8tobmp: No such file or directory: 2 more files not written for the same reason\n",
         {}},
        // A picture of no pixels gives no BMP.
        {{"-v", "ODD/ZERO.D8"}, "", 2,
         "ODD/ZERO.D8: not converted: the picture has no pixels\n1 file matched: 0 written, 1 not converted\n", {}},
        // Names from a list: each a path, no wildcard expanded, joined with
        // the patterns' matches and taken once, in byte order with them.
        {{"--files-from=LIST", "PICS/C.D8"}, "", 0, "",
         {{"A.bmp", "RUN A"}, {"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}}},
        {{"--files-from", "LIST", "-o", "OUT"}, "", 0, "",
         {{"OUT/A.bmp", "RUN A"}, {"OUT/B.bmp", "RUN B"}, {"OUT/C.bmp", "RUN C"}}},
        {{"--files-from=-"}, "LIST", 0, "", {{"A.bmp", "RUN A"}, {"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}}},
        {{"-0", "--files-from=-"}, "LIST0", 0, "", {{"A.bmp", "RUN A"}, {"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}}},
        {{"--files-from=-"}, "LIST0", 2,
         "d8tobmp: the list (standard input) holds a NUL byte: a list of NUL-separated names needs -0; nothing "
         "was converted\n",
         {}},
        {{"--files-from=NOLIST"}, "", 2,
         "d8tobmp: the list NOLIST cannot be read: No such file or directory; nothing was converted\n", {}},
        {{"-v", "--files-from=-"}, "ODDLIST", 2,
         "./PICS/sub/../A.D8 -> A.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/*.D8: not converted: cannot be opened (No such file or directory)\n"
         "PICS/sub: skipped: the input is a directory, not a regular file\n"
         "3 files matched: 1 written, 2 not converted\n",
         {{"A.bmp", "ALONE A"}}},
        // With -r the listed folders are mirrored below the output
        // directory, as tar does; a name that climbs out is refused.
        {{"-r", "-o", "OUT", "--files-from=-"}, "LIST", 0, "",
         {{"OUT/PICS/A.bmp", "RUN A"}, {"OUT/PICS/B.bmp", "RUN B"}, {"OUT/PICS/C.bmp", "RUN C"}}},
        {{"-r", "-o", "OUT", "--files-from=-"}, "ODDLIST", 2,
         "d8tobmp: ./PICS/sub/../A.D8: skipped: a name with a .. component would put its BMP outside the output "
         "directory\n"
         "d8tobmp: PICS/*.D8: not converted: cannot be opened (No such file or directory)\n"
         "d8tobmp: PICS/sub: skipped: the input is a directory, not a regular file\n",
         {}},
        // One file by two paths to one output: converted once, at its first
        // path, so B gets the pixels of a run over A once.
        {{"-v", "PICS/*.D8", "./PICS/A.D8"}, "", 0,
         "./PICS/A.D8 -> A.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/B.D8 -> B.bmp (16x8, 256 colours, block-coded)\n"
         "PICS/C.D8 -> C.bmp (16x8, 256 colours, block-coded)\n"
         "3 files matched: 3 written, 0 not converted\n",
         {{"A.bmp", "RUN A"}, {"B.bmp", "RUN B"}, {"C.bmp", "RUN C"}}},
        // A dot name given is converted; a search still passes it over.
        {{"PICS/.hidden/H.D8", "PICS/.dot.D8", "PICS/*.xyz"}, "", 0, "", {{".dot.bmp", ""}, {"H.bmp", ""}}},
        // A link that leads nowhere: passed over with a -v line.
        {{"-v", "LINKS/*.D8"}, "", 0,
         "LINKS/A.D8 -> A.bmp (16x8, 256 colours, block-coded)\n"
         "LINKS/NOWHERE.D8: skipped: dangling link\n"
         "2 files matched: 1 written, 1 not converted\n",
         {{"A.bmp", "ALONE A"}}},
        {{"LINKS/*.D8"}, "", 0, "", {{"A.bmp", "ALONE A"}}},
        {{"-s", "LINKS/*.D8"}, "", 2, "d8tobmp: LINKS/NOWHERE.D8: skipped: dangling link\n", {{"A.bmp", "ALONE A"}}},
        // Under -r (or -o) one output for two inputs: the first writes it,
        // the second is refused and said, the first BMP kept.
        {{"-r", "-o", "OUT", "PICS/*.D8", "LINKS/*.D8"}, "", 2,
         "d8tobmp: PICS/A.D8: not written: OUT/A.bmp was written from LINKS/A.D8 earlier in this run and is kept\n",
         {{"OUT/A.bmp", "ALONE A"}, {"OUT/B.bmp", ""}, {"OUT/C.bmp", ""}, {"OUT/sub/A.bmp", ""}}},
        // A file found by two patterns goes where the wider tree puts it.
        {{"-r", "-o", "OUT", "PICS/sub/*.D8", "PICS/*.D8"}, "", 0, "",
         {{"OUT/A.bmp", "RUN A"}, {"OUT/B.bmp", "RUN B"}, {"OUT/C.bmp", "RUN C"}, {"OUT/sub/A.bmp", ""}}},
        // Standard input to standard output (compared below).
        {{"-"}, "PICS/A.D8", 0, "", {}},
        {{"-v", "-"}, "ODD/\033[31mRED.D8", 2, "-: not converted: damaged (the file ends inside the header)\n", {}},
    };
    for (const auto &row : rows) {
        std::string what;
        for (const std::string &a : row.args) what += " " + a;
        std::string dir = testfs_mkdtemp();
        make_tree(dir);
        if (row.old_a) testfs_write(dir + "/A.bmp", {'o', 'l', 'd'});
        std::vector<std::string> before = tree(dir);
        std::vector<std::string> argv = {EXE};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        testfs_child how;
        if (!row.stdin_file.empty()) how.stdin_path = dir + "/" + row.stdin_file;
        std::string out, err;
        EXPECT_EQ(testfs_run(dir, argv, how, &out, &err), row.status) << what;
        EXPECT_EQ(err, row.err) << what;
        std::string want_out;  // only "-" writes to standard output: the BMP of A
        if (row.args.back() == "-" && row.status == 0) want_out.assign(ref.at("ALONE A").begin(), ref.at("ALONE A").end());
        EXPECT_EQ(out, want_out) << what;
        std::vector<std::string> made;
        for (const std::string &p : tree(dir))
            if (std::find(before.begin(), before.end(), p) == before.end()) made.push_back(p);
        std::vector<std::string> want;
        for (const auto &m : row.made) want.push_back(m.first);
        EXPECT_EQ(made, want) << what;
        for (const auto &m : row.made) {
            if (!m.second.empty()) {
                EXPECT_EQ(testfs_read(dir + "/" + m.first), ref.at(m.second)) << what << " " << m.first;
            }
        }
        if (row.old_a) {
            EXPECT_EQ(testfs_read(dir + "/A.bmp"), (bytes{'o', 'l', 'd'})) << what;
        }
        testfs_rmtree(dir);
    }
}

TEST(batch_test, standard_output_a_terminal_is_refused) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    std::string dir = testfs_mkdtemp();
    make_tree(dir);
    testfs_child how;
    how.stdin_path = dir + "/PICS/A.D8";
    how.stdout_fd = tty;
    std::string err;
    EXPECT_EQ(testfs_run(dir, {EXE, "-"}, how, nullptr, &err), 2);
    EXPECT_EQ(err, "d8tobmp: standard output is a terminal; redirect it to a file or a pipe for the BMP\n");
    close(tty);
    close(master);
    testfs_rmtree(dir);
}

TEST(batch_test, standard_input_from_a_pipe) {
    // Not seekable: the input is held aside first, and the BMP is the same.
    std::string dir = testfs_mkdtemp();
    make_tree(dir);
    EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", "cat PICS/sub/deeper/D.ARJ | \"$0\" - > D.bmp", EXE}), 0);
    ASSERT_EQ(testfs_run(dir, {EXE, "PICS/sub/deeper/D.ARJ"}), 0);
    bytes direct = testfs_read(dir + "/D.bmp");
    EXPECT_GT(direct.size(), 1078u);
    EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", "cat PICS/sub/deeper/D.ARJ | \"$0\" - > P.bmp", EXE}), 0);
    EXPECT_EQ(testfs_read(dir + "/P.bmp"), direct);
    testfs_rmtree(dir);
}

TEST(batch_test, lost_help_and_report_are_failures) {
    // GNU's close_stdout convention: what the user asked to see and did not
    // get is no success.  The default run prints nothing and stays 0.
    std::string dir = testfs_mkdtemp();
    make_tree(dir);
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    testfs_child how;
    how.stdout_fd = full;
    EXPECT_EQ(testfs_run(dir, {EXE, "--help"}, how, nullptr, nullptr), 2);
    EXPECT_EQ(testfs_run(dir, {EXE, "--version"}, how, nullptr, nullptr), 2);
    EXPECT_EQ(testfs_run(dir, {EXE, "PICS/A.D8"}, how, nullptr, nullptr), 0);
    close(full);
    EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", "exec \"$0\" -v PICS/A.D8 2>/dev/full", EXE}), 2);
    EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", "exec \"$0\" PICS/A.D8 2>/dev/full", EXE}), 0);
    testfs_rmtree(dir);
}

}  // namespace

namespace {

// Every regular file below dir with its bytes, by path relative to dir.
std::map<std::string, bytes> contents(const std::string &dir) {
    std::map<std::string, bytes> out;
    for (const std::string &p : tree(dir)) {
        struct stat st;
        if (lstat((dir + "/" + p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[p] = testfs_read(dir + "/" + p);
    }
    return out;
}

TEST(batch_test, a_listed_collection_converts_as_one_run) {
    // 6,000 block-coded files in 20 folders, named by find and read from
    // standard input, give the very BMPs of one -r run over the tree: the
    // mask positions run on over all of them, whatever the list's order.
    std::string dir = testfs_mkdtemp();
    mkdir((dir + "/COL").c_str(), 0755);
    for (int f = 0; f < 20; f++) mkdir((dir + "/COL/F" + std::to_string(f)).c_str(), 0755);
    std::vector<bytes> kinds;
    for (int seed = 0; seed < 8; seed++) kinds.push_back(dithered(seed));
    for (int i = 0; i < 6000; i++) {
        char name[48];
        std::snprintf(name, sizeof name, "/COL/F%d/P%04d.D8", i % 20, i);
        testfs_write(dir + name, kinds[static_cast<size_t>(i * 7) % kinds.size()]);
    }
    ASSERT_EQ(testfs_run(dir, {EXE, "-r", "-o", "TREE", "COL/*.D8"}), 0);
    ASSERT_EQ(testfs_run(dir, {"/bin/sh", "-c", "find COL -name '*.D8' -print0 | \"$0\" --files-from=- -0 -r -o LIST",
                               EXE}),
              0);
    std::map<std::string, bytes> by_tree = contents(dir + "/TREE");
    std::map<std::string, bytes> by_list = contents(dir + "/LIST/COL");
    ASSERT_EQ(by_tree.size(), 6000u);
    EXPECT_TRUE(by_tree == by_list) << "the listed run differs from the -r run";
    size_t differ = 0;  // the masks do run on: many BMPs of one picture differ
    for (const auto &e : by_tree) differ += e.second != by_tree.begin()->second;
    EXPECT_GT(differ, 1000u);
    testfs_rmtree(dir);
}

TEST(batch_test, a_tree_converted_into_itself_twice_is_as_once) {
    // -r -o PICS/OUT: the second run does not take the first run's outputs
    // for inputs (its report would name them), so nothing changes.
    std::string dir = testfs_mkdtemp();
    make_tree(dir);
    const std::vector<std::string> argv = {EXE, "-v", "-r", "-o", "PICS/OUT", "PICS/*"};
    std::string first, second;
    ASSERT_EQ(testfs_run(dir, argv, {}, nullptr, &first), 0);
    std::map<std::string, bytes> once = contents(dir);
    EXPECT_EQ(once.count("PICS/OUT/sub/deeper/D.bmp"), 1u);
    ASSERT_EQ(testfs_run(dir, argv, {}, nullptr, &second), 0);
    EXPECT_EQ(second, first);
    EXPECT_NE(first.find("5 files matched: 5 written"), std::string::npos) << first;
    EXPECT_TRUE(contents(dir) == once);
    testfs_rmtree(dir);
}

TEST(batch_test, double_dash_and_posixly_correct) {
    // After "--" a pattern may begin with '-'; under POSIXLY_CORRECT the
    // options end at the first pattern, as getopt_long has it.
    std::string dir = testfs_mkdtemp();
    make_tree(dir);
    testfs_write(dir + "/-A.D8", dithered(0));
    std::string err;
    EXPECT_EQ(testfs_run(dir, {EXE, "-A.D8"}, {}, nullptr, &err), 2);
    EXPECT_EQ(err, "d8tobmp: invalid option -- 'A'\nTry 'd8tobmp --help' for more information.\n");
    EXPECT_EQ(testfs_run(dir, {EXE, "--", "-A.D8"}), 0);
    EXPECT_TRUE(testfs_exists(dir + "/-A.bmp"));
    EXPECT_EQ(testfs_run(dir, {"/usr/bin/env", "POSIXLY_CORRECT=1", EXE, "PICS/A.D8", "-v"}, {}, nullptr, &err), 0);
    EXPECT_EQ(err, "");  // "-v" is a pattern that matches nothing in a run that converts
    EXPECT_TRUE(testfs_exists(dir + "/A.bmp"));
    testfs_rmtree(dir);
}

}  // namespace

namespace {

TEST(batch_test, standard_input_is_held_no_further_than_it_claims) {
    // An endless input is refused from its first bytes, a D8 file followed
    // by endless junk from its sizes; a spool the file-size limit cannot
    // hold is the input's fault, said as such.
    std::string dir = testfs_mkdtemp();
    make_tree(dir);
    const struct {
        std::string command;  // run by sh with $0 the program
        int status;
        std::string err;
    } rows[] = {
        {"yes | \"$0\" - > out.bmp", 2, "d8tobmp: -: not converted: not a D8 image\n"},
        {"\"$0\" - < /dev/zero > out.bmp", 2, "d8tobmp: -: not converted: not a D8 image\n"},
        {"(cat PICS/A.D8; yes) | \"$0\" - > out.bmp", 2, "d8tobmp: -: not converted: damaged (bytes after the pixel stream)\n"},
        {"cat ODD/NEW*.D8 | \"$0\" - > out.bmp", 0, ""},
    };
    for (const auto &row : rows) {
        std::string err;
        testfs_child how;
        how.ignore_xfsz = true;
        EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", row.command, EXE}, how, nullptr, &err), row.status) << row.command;
        EXPECT_EQ(err, row.err) << row.command;
    }
    // A picture whose spool passes the limit: 64 KiB of pixels, a limit of 16 KiB.
    testfs_write(dir + "/BIG.D8", d8enc_type16(d8enc_test_picture(256, 256, 0)));
    std::string err;
    testfs_child how;
    how.ignore_xfsz = true;
    how.fsize_limit = 16 * 1024;
    how.stdout_fd = open("/dev/null", O_WRONLY);
    EXPECT_EQ(testfs_run(dir, {"/bin/sh", "-c", "cat BIG.D8 | \"$0\" -", EXE}, how, nullptr, &err), 2);
    close(how.stdout_fd);
    EXPECT_EQ(err, "d8tobmp: -: not converted: it claims 66584 bytes, more than can be held (File too large)\n");
    testfs_rmtree(dir);
}

}  // namespace

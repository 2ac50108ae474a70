// The command lines of d8pack and arjpack, run as built: help, version,
// the option forms of getopt_long (bundled, attached, shortened, "--"),
// each usage error with its message and status 2, failures with status 1
// that leave an existing output as it was, standard input and output as
// "-", and no temporary file left behind.
#include "tools/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/bmpwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// The string may be a path. The programs' messages begin with the bare name all the same, so
// expected texts spell out "d8pack" or cut this string after its last slash.
const std::string D8PACK = D8PACK_EXE;
const std::string ARJPACK = ARJPACK_EXE;
// Shared ending of two refusals of d8pack, the one of a 24-bit BMP and the one of a file without
// "BM". Standard error is compared exactly, so a change of the program's wording has to be made
// here too.
const std::string HINT = "for example with ImageMagick: convert IN -colors 256 -type palette -compress none BMP3:OUT";

// Builds the whole standard error of a refused command line. usage("d8pack", "missing OUT.d8")
// gives "d8pack: missing OUT.d8", a line end, then "Try 'd8pack --help' for more information." and
// a line end. The tool is the bare name, not the path that was run. The messages of getopt_long
// are expected in the same two lines.
std::string usage(const std::string &tool, const std::string &message) {
    return tool + ": " + message + "\nTry '" + tool + " --help' for more information.\n";
}

// Gives each test a new directory with its own inputs, in which the programs are run. File names
// in the argument lists are therefore relative, while the checks read the same files as dir +
// "/name". A file added in SetUp also has to be added to the directory listing that ends the first
// test.
class cli_test : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = testfs_mkdtemp();
        // The byte counts in the -v rows follow from this picture: 16 x 8 is 128 pixels, and 1176
        // - 128 leaves 1048 bytes for header and palette. As type 32 the 8 rows are two bands of
        // four, each one run of raw blocks with a code byte of its own, hence 1176 + 2 = 1178.
        // Another size or pattern here changes those numbers.
        testfs_write(dir + "/in.bmp", bmpw_write(d8enc_test_picture(16, 8, 0), bmpw_options{}));
        d8enc_picture odd = d8enc_test_picture(127, 4, 1);
        // Sets the last pixel of each row, indices 126, 253, 380 and 507, to a colour other than
        // 0. Type 32 does not store the last column of an odd width and it decodes as 0, so
        // exactly these four pixels differ. That is the 4 in the expected warning.
        for (size_t y = 0; y < 4; y++) odd.pixels[y * 127 + 126] = 5;
        testfs_write(dir + "/odd.bmp", bmpw_write(odd, bmpw_options{}));
        bytes rgb = testfs_read(dir + "/in.bmp");
        // Offset 28 is the low byte of the BMP's bits per pixel: 14 bytes of file header, then 14
        // into the info header. The rest stays the valid 8-bit file, so this field alone must lead
        // to the refusal.
        rgb[28] = 24;
        testfs_write(dir + "/rgb.bmp", rgb);
        // Serves two ends: a plain input for arjpack, and for d8pack a readable file that is not a
        // BMP.
        testfs_write(dir + "/in.d8", d8enc_type16(d8enc_test_picture(8, 4, 2)));
        // Stands for an output that already exists. The failing rows name it as their output, and
        // its three bytes are compared once all rows have run.
        testfs_write(dir + "/keep.out", {'o', 'l', 'd'});
    }
    // Runs after a failed ASSERT in a test body too, so a test that stops early leaves no
    // directory behind.
    void TearDown() override { testfs_rmtree(dir); }
    // Runs one tool in dir and returns its exit status, with what it printed in *out and *err.
    // "in" names a file of dir to be standard input; left empty, standard input stays as
    // testfs_child sets it by default. Standard output cannot be chosen here, so the terminal test
    // calls testfs_run itself.
    int run(const std::string &tool, const std::vector<std::string> &args, std::string *out, std::string *err,
            const std::string &in = "") {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        testfs_child how;
        if (!in.empty()) how.stdin_path = dir + "/" + in;
        return testfs_run(dir, argv, how, out, err);
    }
};

// The rows run in order in one directory, so a later row finds the files of earlier ones: v.d8 and
// v.arj are each written more than once. The rows with usage errors name a.d8, b.d8 or a.arj,
// which no successful row writes, so the listing at the end shows that a refused run created
// nothing.
TEST_F(cli_test, every_outcome_of_both_command_lines) {
    struct row {
        // A reference to one of the two constants above, so the rows hold no copies of the path.
        const std::string &tool;
        std::vector<std::string> args;
        int status;
        std::string err;   // standard error, exactly
        std::string out;   // a part of standard output ("" for none at all)
    };
    // One byte more than the longest member name allowed, 255.
    const std::string long_name(256, 'N');
    // How some rows are read: in "-vt16" v takes no value and t takes the rest, 16. An option that
    // needs a value takes the next word whatever it looks like, so "-t -v" asks for type "-v", and
    // "-n -m" names the member "-m". A long option may be shortened while it stays unique: "--ver"
    // fits two options of d8pack, "--verb" one. Giving an option twice is refused for differing
    // values, while "-t 16 -t16" passes. Help and version succeed without the operands.
    const row rows[] = {
        // Help and version.
        {D8PACK, {"--help"}, 0, "", "Usage: d8pack [OPTION]... IN.bmp OUT.d8\n"},
        {D8PACK, {"-h"}, 0, "", "  -t, --type=TYPE "},
        {D8PACK, {"--help"}, 0, "", "  -a, --arj=METHOD "},
        {D8PACK, {"--help"}, 0, "", "  -v, --verbose "},
        {D8PACK, {"--help"}, 0, "", "  -V, --version "},
        {D8PACK, {"--help"}, 0, "", "Examples:\n  d8pack logo.bmp LOGO.D8 "},
        {D8PACK, {"--version"}, 0, "", "d8pack (d8tobmp) " D8_VERSION "\n"},
        {D8PACK, {"-V"}, 0, "", "d8pack (d8tobmp) " D8_VERSION "\n"},
        {D8PACK, {"in.bmp", "-vV"}, 0, "", "d8pack (d8tobmp) " D8_VERSION "\n"},
        {D8PACK, {"--he"}, 0, "", "Usage: d8pack [OPTION]... IN.bmp OUT.d8\n"},
        {ARJPACK, {"--help"}, 0, "", "Usage: arjpack [OPTION]... IN OUT.arj\n"},
        {ARJPACK, {"-h"}, 0, "", "  -m, --method=METHOD "},
        {ARJPACK, {"--help"}, 0, "", "  -n, --name=NAME "},
        {ARJPACK, {"--help"}, 0, "", "Examples:\n"},
        {ARJPACK, {"--version"}, 0, "", "arjpack (d8tobmp) " D8_VERSION "\n"},
        {ARJPACK, {"-V"}, 0, "", "arjpack (d8tobmp) " D8_VERSION "\n"},
        {ARJPACK, {"in.d8", "--vers"}, 0, "", "arjpack (d8tobmp) " D8_VERSION "\n"},
        // Usage errors of d8pack.
        {D8PACK, {}, 2, usage("d8pack", "missing IN.bmp and OUT.d8"), ""},
        {D8PACK, {"in.bmp"}, 2, usage("d8pack", "missing OUT.d8"), ""},
        {D8PACK, {"in.bmp", "a.d8", "b.d8"}, 2, usage("d8pack", "extra operand b.d8"), ""},
        // getopt_long's own messages, naming the bare program.
        {D8PACK, {"-x", "in.bmp", "a.d8"}, 2, usage("d8pack", "invalid option -- 'x'"), ""},
        {D8PACK, {"-vx", "in.bmp", "a.d8"}, 2, usage("d8pack", "invalid option -- 'x'"), ""},
        {D8PACK, {"--typo=3", "in.bmp", "a.d8"}, 2, usage("d8pack", "unrecognized option '--typo=3'"), ""},
        {D8PACK, {"in.bmp", "--foo", "a.d8"}, 2, usage("d8pack", "unrecognized option '--foo'"), ""},
        {D8PACK, {"--ver", "in.bmp", "a.d8"}, 2,
         usage("d8pack", "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"), ""},
        {D8PACK, {"--verbose=1", "in.bmp", "a.d8"}, 2, usage("d8pack", "option '--verbose' doesn't allow an argument"), ""},
        {D8PACK, {"in.bmp", "a.d8", "-t"}, 2, usage("d8pack", "option requires an argument -- 't'"), ""},
        {D8PACK, {"in.bmp", "a.d8", "-vt"}, 2, usage("d8pack", "option requires an argument -- 't'"), ""},
        {D8PACK, {"in.bmp", "a.d8", "--type"}, 2, usage("d8pack", "option '--type' requires an argument"), ""},
        // The values of bundled, attached, separate and shortened options.
        {D8PACK, {"-a", "5", "in.bmp", "a.d8"}, 2, usage("d8pack", "unknown method 5 (0-4: 0 stored, 1-3 Huffman, 4 fast)"), ""},
        {D8PACK, {"--arj=x", "in.bmp", "a.d8"}, 2, usage("d8pack", "unknown method x (0-4: 0 stored, 1-3 Huffman, 4 fast)"), ""},
        {D8PACK, {"-t", "8", "in.bmp", "a.d8"}, 2, usage("d8pack", "unknown type 8 (16 plain pixels, 32 block-coded)"), ""},
        {D8PACK, {"-t", "16", "--type=32", "in.bmp", "a.d8"}, 2, usage("d8pack", "-t given twice: 16 and 32"), ""},
        {D8PACK, {"-a1", "in.bmp", "a.d8", "--arj", "4"}, 2, usage("d8pack", "-a given twice: 1 and 4"), ""},
        {D8PACK, {"-vt16", "in.bmp", "-vt", "32", "a.d8"}, 2, usage("d8pack", "-t given twice: 16 and 32"), ""},
        {D8PACK, {"--ty", "16", "in.bmp", "a.d8", "--t=32"}, 2, usage("d8pack", "-t given twice: 16 and 32"), ""},
        {D8PACK, {"-va", "0", "--a=1", "in.bmp", "a.d8"}, 2, usage("d8pack", "-a given twice: 0 and 1"), ""},
        {D8PACK, {"-t", "-v", "in.bmp", "a.d8"}, 2, usage("d8pack", "unknown type -v (16 plain pixels, 32 block-coded)"), ""},
        {D8PACK, {"--type=", "in.bmp", "a.d8"}, 2, usage("d8pack", "unknown type  (16 plain pixels, 32 block-coded)"), ""},
        // "--" ends the options; a lone "-" is an operand.
        {D8PACK, {"in.bmp", "--", "a.d8", "-t"}, 2, usage("d8pack", "extra operand -t"), ""},
        {D8PACK, {"-", "--", "-v", "-h"}, 2, usage("d8pack", "extra operand -h"), ""},
        {D8PACK, {"in.bmp", "in.bmp"}, 2, usage("d8pack", "in.bmp is the input itself"), ""},
        {D8PACK, {"in.bmp", "./in.bmp"}, 2, usage("d8pack", "./in.bmp is the input itself"), ""},
        // Usage errors of arjpack.
        {ARJPACK, {}, 2, usage("arjpack", "missing IN and OUT.arj"), ""},
        {ARJPACK, {"in.d8"}, 2, usage("arjpack", "missing OUT.arj"), ""},
        {ARJPACK, {"in.d8", "a.arj", "c"}, 2, usage("arjpack", "extra operand c"), ""},
        {ARJPACK, {"-q", "in.d8", "a.arj"}, 2, usage("arjpack", "invalid option -- 'q'"), ""},
        {ARJPACK, {"in.d8", "--level=1", "a.arj"}, 2, usage("arjpack", "unrecognized option '--level=1'"), ""},
        {ARJPACK, {"--help=x"}, 2, usage("arjpack", "option '--help' doesn't allow an argument"), ""},
        {ARJPACK, {"-m", "5", "in.d8", "a.arj"}, 2, usage("arjpack", "unknown method 5 (0-4: 0 stored, 1-3 Huffman, 4 fast)"), ""},
        {ARJPACK, {"-m12", "in.d8", "a.arj"}, 2, usage("arjpack", "unknown method 12 (0-4: 0 stored, 1-3 Huffman, 4 fast)"), ""},
        {ARJPACK, {"-m", "1", "--method=4", "in.d8", "a.arj"}, 2, usage("arjpack", "-m given twice: 1 and 4"), ""},
        {ARJPACK, {"-n", "A.D8", "--name", "B.D8", "in.d8", "a.arj"}, 2, usage("arjpack", "-n given twice: A.D8 and B.D8"), ""},
        {ARJPACK, {"--me", "1", "in.d8", "--meth=4", "a.arj"}, 2, usage("arjpack", "-m given twice: 1 and 4"), ""},
        {ARJPACK, {"-nA.D8", "in.d8", "--na=B.D8", "a.arj"}, 2, usage("arjpack", "-n given twice: A.D8 and B.D8"), ""},
        {ARJPACK, {"-n", "-m", "in.d8", "-m", "9", "a.arj"}, 2, usage("arjpack", "unknown method 9 (0-4: 0 stored, 1-3 Huffman, 4 fast)"), ""},
        {ARJPACK, {"in.d8", "--", "-m", "4"}, 2, usage("arjpack", "extra operand 4"), ""},
        {ARJPACK, {"-n", long_name, "in.d8", "a.arj"}, 2, usage("arjpack", "a member name of 1 to 255 bytes is needed, not 256"), ""},
        {ARJPACK, {"in.d8", "-m"}, 2, usage("arjpack", "option requires an argument -- 'm'"), ""},
        {ARJPACK, {"in.d8", "a.arj", "--name"}, 2, usage("arjpack", "option '--name' requires an argument"), ""},
        {ARJPACK, {"in.d8", "in.d8"}, 2, usage("arjpack", "in.d8 is the input itself"), ""},
        // Failures: status 1, the existing output untouched.
        {D8PACK, {"missing.bmp", "keep.out"}, 1, "d8pack: missing.bmp: cannot open the file\n", ""},
        {D8PACK, {"rgb.bmp", "keep.out"}, 1, "d8pack: rgb.bmp: 24-bit BMP: reduce it to 256 colours first, " + HINT + "\n", ""},
        {D8PACK, {"in.d8", "keep.out"}, 1, "d8pack: in.d8: not a BMP file (no \"BM\" at its start): make it one first, " + HINT + "\n", ""},
        {ARJPACK, {"missing.d8", "keep.out"}, 1, "arjpack: missing.d8: cannot open: No such file or directory\n", ""},
        {D8PACK, {"--", "-h", "keep.out"}, 1, "d8pack: -h: cannot open the file\n", ""},
        {ARJPACK, {"--", "-V", "keep.out"}, 1, "arjpack: -V: cannot open: No such file or directory\n", ""},
        {D8PACK, {"in.bmp", "/proc/no.d8"}, 1, "d8pack: /proc/no.d8: cannot create a temporary file beside it: No such file or directory\n", ""},
        {ARJPACK, {"in.d8", "/proc/no.arj"}, 1, "arjpack: /proc/no.arj: cannot create a temporary file beside it: No such file or directory\n", ""},
        // Success: silent, except for the warning of an inexact -t 32 and -v.
        {D8PACK, {"-t", "32", "odd.bmp", "odd.d8"}, 0,
         "d8pack: odd.bmp: warning: 4 pixels will differ: the last column of an odd-width picture is not stored "
         "(leave -t out for an exact file)\n", ""},
        {D8PACK, {"-t", "16", "-t16", "odd.bmp", "odd16.d8"}, 0, "", ""},
        {D8PACK, {"odd.bmp", "odd0.d8"}, 0, "", ""},
        // (in.bmp's every block is raw: type 32 would be 2 bytes larger.)
        {D8PACK, {"-v", "in.bmp", "v.d8"}, 0, "d8pack: in.bmp: 16x8, type 16, 1176 bytes\n", ""},
        {D8PACK, {"-v", "-a", "4", "in.bmp", "v.arj"}, 0, "d8pack: in.bmp: 16x8, type 16 in an ARJ archive, method 4, 799 bytes\n",
         ""},
        {D8PACK, {"in.bmp", "-vt32", "v.d8"}, 0, "d8pack: in.bmp: 16x8, type 32, 1178 bytes\n", ""},
        {D8PACK, {"--ty", "32", "in.bmp", "v.arj", "--verb", "--arj=4"}, 0,
         "d8pack: in.bmp: 16x8, type 32 in an ARJ archive, method 4, 797 bytes\n", ""},
        {D8PACK, {"-v", "--a", "0", "in.bmp", "v.arj"}, 0, "d8pack: in.bmp: 16x8, type 16 in an ARJ archive, method 0, 1285 bytes\n",
         ""},
    };
    // The checks in the loop are EXPECTs, so one failing row does not hide the results of the rows
    // after it.
    for (const row &r : rows) {
        std::string out, err;
        const int status = run(r.tool, r.args, &out, &err);
        // The label for failure messages starts with the bare program name. Without a slash rfind
        // gives npos, and npos + 1 wraps to 0, which keeps the whole string.
        std::string what = r.tool.substr(r.tool.rfind('/') + 1);
        for (const std::string &a : r.args) {
            what += ' ';
            // At most 20 characters of an argument, so that the name of 256 letters does not flood
            // the label. A shorter argument is appended whole.
            what.append(a, 0, 20);
        }
        EXPECT_EQ(status, r.status) << what << "\n" << err;
        EXPECT_EQ(err, r.err) << what;
        // An empty text is found in any string, at position 0, so a search would pass whatever was
        // printed. Rows that expect no output need this comparison of their own.
        if (r.out.empty()) {
            EXPECT_EQ(out, "") << what;
        } else {
            EXPECT_NE(out.find(r.out), std::string::npos) << what << "\n" << out;
        }
    }
    EXPECT_EQ(testfs_read(dir + "/keep.out"), bytes({'o', 'l', 'd'}));
    // Byte 4, right after the four magic bytes, holds the type.
    EXPECT_EQ(testfs_read(dir + "/odd16.d8")[4], 16);
    EXPECT_EQ(testfs_read(dir + "/odd0.d8")[4], 16);  // the exact default
    // The warning did not change the choice: -t 32 is obeyed even where it loses the last column.
    EXPECT_EQ(testfs_read(dir + "/odd.d8")[4], 32);
    // No temporary file anywhere, and no output of a failed or refused run.
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"in.bmp", "in.d8", "keep.out", "odd.bmp", "odd.d8",
                                                          "odd0.d8", "odd16.d8", "rgb.bmp", "v.arj", "v.d8"}));
}

// "-" as the input reads standard input, as the output writes standard
// output: the same bytes as a named file.  A replaced output keeps its
// permissions.
TEST_F(cli_test, standard_input_and_output) {
    std::string out, err;
    // The archive written under a name is the one that the two runs through "-" are held against.
    ASSERT_EQ(run(D8PACK, {"-a", "1", "in.bmp", "file.arj"}, &out, &err), 0) << err;
    // Standard output is captured here and is no terminal, so "-" is accepted.
    ASSERT_EQ(run(D8PACK, {"-a", "1", "in.bmp", "-"}, &out, &err), 0) << err;
    EXPECT_EQ(err, "");
    const bytes file = testfs_read(dir + "/file.arj");
    // The captured string is binary and may hold zero bytes, so it is copied by its iterators and
    // not as a C string.
    EXPECT_EQ(bytes(out.begin(), out.end()), file);
    // The last argument makes in.bmp the standard input. Equal archives mean that neither the
    // input's name nor the output's has left a trace in the bytes.
    ASSERT_EQ(run(D8PACK, {"-a", "1", "-", "stdin.arj"}, &out, &err, "in.bmp"), 0) << err;
    EXPECT_EQ(testfs_read(dir + "/stdin.arj"), file);

    ASSERT_EQ(run(ARJPACK, {"-m", "4", "in.d8", "a.arj"}, &out, &err), 0) << err;
    ASSERT_EQ(run(ARJPACK, {"-m", "4", "in.d8", "-"}, &out, &err), 0) << err;
    const bytes archive = testfs_read(dir + "/a.arj");
    EXPECT_EQ(bytes(out.begin(), out.end()), archive);
    // The member is named after the input, or PICTURE.D8 from standard input.
    EXPECT_NE(std::string(archive.begin(), archive.end()).find(std::string("in.d8") + '\0'), std::string::npos);
    // Both operands are "-", so there is no file name at all to call the member by.
    ASSERT_EQ(run(ARJPACK, {"-m", "4", "-", "-"}, &out, &err, "in.d8"), 0) << err;
    // The zero byte is part of the text searched for: it pins the end of the stored name, so a
    // longer name that merely starts this way does not match.
    EXPECT_NE(out.find(std::string("PICTURE.D8") + '\0'), std::string::npos);
    // arjpack's archive is the writer's archive of the file.
    arjw_member m;
    m.name = "in.d8";
    m.method = 4;
    m.data = testfs_read(dir + "/in.d8");
    // Compares the whole archive, main header included, so a field set differently by the command
    // line shows up here even where the member would unpack correctly.
    EXPECT_EQ(archive, arjw_archive(arjw_main_header(), {m}));

    // The output is replaced by way of a temporary file beside it, which has permissions of its
    // own. 0640 differs from the usual 0644 and 0600 of new files, so it can hardly be met by
    // accident.
    ASSERT_EQ(chmod((dir + "/a.arj").c_str(), 0640), 0);
    ASSERT_EQ(run(ARJPACK, {"-m", "0", "in.d8", "a.arj"}, &out, &err), 0) << err;
    struct stat st;
    ASSERT_EQ(stat((dir + "/a.arj").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Options after the operands are read even when POSIXLY_CORRECT would
// have getopt_long stop at the first operand, as they always were.
TEST_F(cli_test, options_after_operands_under_posixly_correct) {
    // Set in the test's own process, from which the programs it starts inherit it.
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
    // Each row has both operands first and then an option with a bad value. If reading stopped at
    // the first operand, "-t" would be taken for a third one and the message would be "extra
    // operand -t".
    const struct {
        const std::string &tool;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {D8PACK, {"in.bmp", "a.d8", "-t", "8"}, usage("d8pack", "unknown type 8 (16 plain pixels, 32 block-coded)")},
        {ARJPACK, {"in.d8", "a.arj", "-m9"}, usage("arjpack", "unknown method 9 (0-4: 0 stored, 1-3 Huffman, 4 fast)")},
    };
    for (const auto &r : rows) {
        std::string out, err;
        EXPECT_EQ(run(r.tool, r.args, &out, &err), 2) << r.tool;
        // The message is what decides: an extra operand would end with status 2 as well.
        EXPECT_EQ(err, r.err) << r.tool;
    }
    // The variable would otherwise stay set for the tests that run later in this process.
    ASSERT_EQ(unsetenv("POSIXLY_CORRECT"), 0);
}

// "-" is refused when standard output is a terminal.
TEST_F(cli_test, no_binary_output_to_a_terminal) {
    int master = -1, slave = -1;
    // The slave end is a real terminal to a program that gets it as standard output. The master
    // end has to stay open while the programs run, or the terminal is hung up.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (const std::string &tool : {D8PACK, ARJPACK}) {
        // Each tool gets an input it accepts, so the terminal is the one reason left to refuse.
        const std::string in = tool == D8PACK ? "in.bmp" : "in.d8";
        std::string out, err;
        testfs_child how;
        // Standard output goes to the terminal, while standard error is still collected for the
        // comparison below.
        how.stdout_fd = slave;
        EXPECT_EQ(testfs_run(dir, {tool, in, "-"}, how, &out, &err), 2) << tool;
        const std::string name = tool.substr(tool.rfind('/') + 1);
        EXPECT_EQ(err, usage(name, "standard output is a terminal: redirect it, or name an output file"));
    }
    // Closed after the loop, since both tools are run on the same terminal.
    close(slave);
    close(master);
}

}  // namespace

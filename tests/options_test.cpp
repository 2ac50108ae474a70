// The command line's options and the report of -v: the built program run
// as a child over one directory of fixtures per case, and the reason that
// each kind of damaged file is given, case by case in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/driver.h"
#include "app/report.h"
#include "platform/heap.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// The fixtures: in PICS/ a file cut short, an archive whose data fails its
// CRC, three good files of which two give the same BMP name, and a
// block-coded picture packed with method 1; in TXT/ a text file; in the
// current directory a D8 file named .bmp and two outputs that are no
// regular file.
void make_fixtures(const std::string &dir) {
    mkdir((dir + "/PICS").c_str(), 0755);
    bytes bad = d8enc_type16(d8enc_test_picture(8, 4, 0));
    bad.resize(bad.size() - 10);
    testfs_write(dir + "/PICS/BAD.D8", bad);
    bytes crc = arjw_archive(d8enc_type16(d8enc_test_picture(8, 4, 1)), 0);
    crc[crc.size() - 20] ^= 0xFF;  // a pixel byte of the stored member
    testfs_write(dir + "/PICS/CRC.ARJ", crc);
    testfs_write(dir + "/PICS/GOOD.D8", d8enc_type16(d8enc_test_picture(4, 2, 0)));
    bytes pic = d8enc_type32(d8enc_test_picture(32, 16, 2));
    testfs_write(dir + "/PICS/PIC.ARJ", arjw_archive(pic, 4));
    testfs_write(dir + "/PICS/PIC.D8", pic);
    testfs_write(dir + "/PICS/SUNSET.D8", arjw_archive(d8enc_type32(d8enc_test_picture(320, 200, 3)), 1));
    mkdir((dir + "/TXT").c_str(), 0755);
    testfs_write(dir + "/TXT/NOTE.TXT", {'n', 'o', 't', 'e', '\n'});
    testfs_write(dir + "/SELF.bmp", d8enc_type16(d8enc_test_picture(4, 2, 0)));
    testfs_write(dir + "/FIFO.d8", d8enc_type16(d8enc_test_picture(4, 2, 0)));
    mkfifo((dir + "/FIFO.bmp").c_str(), 0644);
    testfs_write(dir + "/LINK.d8", d8enc_type16(d8enc_test_picture(4, 2, 0)));
    mkdir((dir + "/adir").c_str(), 0755);
    if (symlink("adir", (dir + "/LINK.bmp").c_str()) != 0) std::abort();
}

const char PICS_REPORT[] =
    "PICS/BAD.D8: not converted: damaged (the pixel stream ends early)\n"
    "PICS/CRC.ARJ: not converted: archive damaged (CRC mismatch)\n"
    "PICS/GOOD.D8 -> GOOD.bmp (4x2, 256 colours, plain)\n"
    "PICS/PIC.ARJ -> PIC.bmp (32x16, 256 colours, block-coded, ARJ method 4)\n"
    "PICS/PIC.D8 -> PIC.bmp (replaces the PIC.bmp written from PICS/PIC.ARJ earlier in this run; "
    "32x16, 256 colours, block-coded)\n"
    "PICS/SUNSET.D8 -> SUNSET.bmp (320x200, 256 colours, block-coded, ARJ method 1)\n"
    "6 files matched: 4 written (1 replacing one written earlier in this run), 2 not converted\n";
const char PICS_WRITTEN[] = "GOOD.bmp PIC.bmp SUNSET.bmp";

const char HERE_REPORT[] =
    "FIFO.d8: skipped: the output FIFO.bmp is a FIFO, not a regular file\n"
    "LINK.d8: skipped: the output LINK.bmp is a symbolic link to a directory, not a regular file\n"
    "SELF.bmp: skipped: the output SELF.bmp would replace the input itself\n"
    "3 files matched: 0 written, 3 not converted\n";

const char HERE_FAILURES[] =
    "d8tobmp: FIFO.d8: skipped: the output FIFO.bmp is a FIFO, not a regular file\n"
    "d8tobmp: LINK.d8: skipped: the output LINK.bmp is a symbolic link to a directory, not a regular file\n"
    "d8tobmp: SELF.bmp: skipped: the output SELF.bmp would replace the input itself\n";

const char CRC_LINE[] = "PICS/CRC.ARJ: not converted: archive damaged (CRC mismatch)\n";
const char TRY[] = "Try 'd8tobmp --help' for more information.\n";
const char NO_PATTERN[] = "d8tobmp: no pattern given; try 'd8tobmp --help'\n";
const char GOOD_LINE[] = "PICS/GOOD.D8 -> GOOD.bmp (4x2, 256 colours, plain)\n";
const char GOOD_SUMMARY[] = "1 file matched: 1 written, 0 not converted\n";
const char BAD_LINE[] = "PICS/BAD.D8: not converted: damaged (the pixel stream ends early)\n";
const char TWO_SUMMARY[] = "2 files matched: 1 written, 1 not converted\n";

std::string lines(std::initializer_list<const char *> parts) {
    std::string s;
    for (const char *p : parts) s += p;
    return s;
}

const std::string HELP = "--help";  // stands for the help text in a row's stdout

TEST(options_test, command_line) {
    const std::string version = std::string("d8tobmp ") + D8_VERSION + "\n";
    const struct {
        std::vector<std::string> args;
        long fsize_limit;   // -1: none
        bool old_good;      // an existing GOOD.bmp before the run
        int status;
        std::string out;    // standard output (HELP: the help text)
        std::string err;    // standard error, exactly
        std::string written;  // the BMP files made, by name
    } rows[] = {
        // Success is silent; a D8 image or archive not converted is said,
        // the program's name first, and makes the status 2; -v reports
        // every file; -q says nothing.
        {{"-v", "PICS/*"}, -1, false, 2, "", PICS_REPORT, PICS_WRITTEN},
        {{"PICS/*"}, -1, false, 2, "", lines({"d8tobmp: ", BAD_LINE, "d8tobmp: ", CRC_LINE}), PICS_WRITTEN},
        {{"-s", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: ", BAD_LINE, "d8tobmp: ", CRC_LINE}), PICS_WRITTEN},
        {{"-q", "PICS/*"}, -1, false, 2, "", "", PICS_WRITTEN},
        {{"-v", "-s", "PICS/*"}, -1, false, 2, "", PICS_REPORT, PICS_WRITTEN},
        {{"--strict", "--verbose", "PICS/GOOD.D8"}, -1, false, 0, "", lines({GOOD_LINE, GOOD_SUMMARY}), "GOOD.bmp"},
        {{"-v", "*.*"}, -1, false, 2, "", HERE_REPORT, ""},
        {{"-s", "*.*"}, -1, false, 2, "", HERE_FAILURES, ""},
        {{"*.*"}, -1, false, 2, "", HERE_FAILURES, ""},
        // A file that is no D8 image is passed over in silence, but under -s.
        {{"PICS/GOOD.D8", "TXT/NOTE.TXT"}, -1, false, 0, "", "", "GOOD.bmp"},
        {{"-s", "PICS/GOOD.D8", "TXT/NOTE.TXT"}, -1, false, 2, "", "d8tobmp: TXT/NOTE.TXT: not converted: not a D8 image\n",
         "GOOD.bmp"},
        {{"-v", "TXT/NOTE.TXT"}, -1, false, 0, "",
         "TXT/NOTE.TXT: not converted: not a D8 image\n1 file matched: 0 written, 1 not converted\n", ""},
        // An output that was there before this run replaces nothing of it.
        {{"-v", "PICS/GOOD.D8"}, -1, true, 0, "", lines({GOOD_LINE, GOOD_SUMMARY}), "GOOD.bmp"},
        {{"-v", "PICS/GOOD.D8"}, 100, true, 2, "",
         "PICS/GOOD.D8: not written to GOOD.bmp: File too large; the existing GOOD.bmp is unchanged\n"
         "1 file matched: 0 written, 1 not converted\n",
         ""},
        {{"PICS/GOOD.D8"}, 100, true, 2, "",
         "d8tobmp: PICS/GOOD.D8: not written to GOOD.bmp: File too large; the existing GOOD.bmp is unchanged\n", ""},
        {{"-v", "-s", "PICS/GOOD.D8"}, 100, false, 2, "",
         "PICS/GOOD.D8: not written to GOOD.bmp: File too large\n1 file matched: 0 written, 1 not converted\n", ""},
        // Every argument that is no option is a pattern: each is matched,
        // the matches converted in byte order of their paths.
        {{"-v", "PICS/GOOD.D8", "PICS/BAD.D8"}, -1, false, 2, "", lines({BAD_LINE, GOOD_LINE, TWO_SUMMARY}), "GOOD.bmp"},
        {{"-v", "-s", "PICS/GOOD.D8", "PICS/G*", "nodir/*", "PICS/*.png"}, -1, false, 0, "",
         lines({"d8tobmp: nothing matches nodir/*: no such directory\n", "d8tobmp: nothing matches PICS/*.png\n",
                GOOD_LINE, GOOD_SUMMARY}),
         "GOOD.bmp"},  // one path, twice matched: converted once
        {{"PICS/GOOD.D8", "nodir/*"}, -1, false, 0, "", "", "GOOD.bmp"},  // a pattern of no match in a run that converts
        // Options anywhere, bundled, with attached values and long prefixes,
        // as getopt_long reads them.
        {{"PICS/GOOD.D8", "-v", "-s"}, -1, false, 0, "", lines({GOOD_LINE, GOOD_SUMMARY}), "GOOD.bmp"},
        {{"-v", "PICS/GOOD.D8", "PICS/BAD.D8", "-s"}, -1, false, 2, "", lines({BAD_LINE, GOOD_LINE, TWO_SUMMARY}),
         "GOOD.bmp"},
        {{"PICS/GOOD.D8", "-o", "out"}, -1, false, 0, "", "", "out"},
        {{"-vso", "out", "PICS/GOOD.D8"}, -1, false, 0, "",
         lines({"PICS/GOOD.D8 -> out/GOOD.bmp (4x2, 256 colours, plain)\n", GOOD_SUMMARY}), "out"},
        {{"-oout", "PICS/GOOD.D8"}, -1, false, 0, "", "", "out"},
        {{"--output=out", "--verb", "--indep", "PICS/GOOD.D8"}, -1, false, 0, "",
         lines({"PICS/GOOD.D8 -> out/GOOD.bmp (4x2, 256 colours, plain)\n", GOOD_SUMMARY}), "out"},
        {{"-vs", "PICS/*"}, -1, false, 2, "", PICS_REPORT, PICS_WRITTEN},
        // -f png: PNG files named .png, reported so; bmp stays the default
        // and may be named; the PNG's compression level from 0 to 12.
        {{"-f", "png", "PICS/GOOD.D8"}, -1, false, 0, "", "", "GOOD.png"},
        {{"-vfpng", "PICS/GOOD.D8"}, -1, false, 0, "",
         lines({"PICS/GOOD.D8 -> GOOD.png (4x2, 256 colours, plain)\n", GOOD_SUMMARY}), "GOOD.png"},
        {{"--format=png", "-o", "out", "PICS/PIC.ARJ"}, -1, false, 0, "", "", "out"},
        {{"-v", "--format=bmp", "PICS/GOOD.D8"}, -1, false, 0, "", lines({GOOD_LINE, GOOD_SUMMARY}), "GOOD.bmp"},
        {{"-f", "png", "-f", "bmp", "PICS/GOOD.D8"}, -1, false, 0, "", "", "GOOD.bmp"},  // the last one given
        {{"--png-level=0", "-fpng", "PICS/GOOD.D8"}, -1, false, 0, "", "", "GOOD.png"},
        {{"-f", "png", "--png-level=12", "PICS/GOOD.D8"}, -1, false, 0, "", "", "GOOD.png"},
        {{"--png-level", "9", "--form=png", "PICS/GOOD.D8"}, -1, false, 0, "", "", "GOOD.png"},
        {{"-t", "-f", "png", "PICS/GOOD.D8"}, -1, false, 0, "", "", ""},
        {{"-v", "-f", "png", "PICS/GOOD.D8"}, 30, true, 2, "",
         "PICS/GOOD.D8: not written to GOOD.png: File too large\n1 file matched: 0 written, 1 not converted\n", ""},
        // Usage errors: getopt_long's line or one of our own, then the
        // pointer to --help; status 2, nothing converted.
        {{"-x", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid option -- 'x'\n", TRY}), ""},
        {{"PICS/*", "--verbsoe"}, -1, false, 2, "", lines({"d8tobmp: unrecognized option '--verbsoe'\n", TRY}), ""},
        {{"--independent=yes", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: option '--independent' doesn't allow an argument\n", TRY}), ""},
        {{"--n", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: option '--n' is ambiguous; possibilities: '--no-clobber' '--null' '--no-sync'\n", TRY}), ""},
        {{"PICS/*", "-o"}, -1, false, 2, "", lines({"d8tobmp: option requires an argument -- 'o'\n", TRY}), ""},
        {{"--output-dir=", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: --output-dir needs a directory\n", TRY}), ""},
        {{"-q", "-v", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: -q and -v do not go together\n", TRY}), ""},
        {{"-f", "gif", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid format 'gif': bmp or png\n", TRY}), ""},
        {{"--format=PNG", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid format 'PNG': bmp or png\n", TRY}), ""},
        {{"--format=", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid format '': bmp or png\n", TRY}), ""},
        {{"PICS/*", "-f"}, -1, false, 2, "", lines({"d8tobmp: option requires an argument -- 'f'\n", TRY}), ""},
        {{"-f", "png", "--png-level=13", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: invalid PNG level '13': a number from 0 to 12\n", TRY}), ""},
        {{"--png-level=-1", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: invalid PNG level '-1': a number from 0 to 12\n", TRY}), ""},
        {{"--png-level=6x", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: invalid PNG level '6x': a number from 0 to 12\n", TRY}), ""},
        {{"--png-level=", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: invalid PNG level '': a number from 0 to 12\n", TRY}), ""},
        {{"-o", "PICS/GOOD.D8", "PICS/*"}, -1, false, 2, "",
         "d8tobmp: the output directory PICS/GOOD.D8 exists and is not a directory\n", ""},
        {{"-o", "PICS/GOOD.D8/x", "PICS/*"}, -1, false, 2, "",
         "d8tobmp: the output directory PICS/GOOD.D8/x cannot be made: Not a directory\n", ""},
        {{"-", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: - (standard input) must be the only pattern, and -o, -r, -n, -j, --files-from, --plan, "
                "--shard and --json do not go with it\n",
                TRY}),
         ""},
        {{"-j", "2", "-"}, -1, false, 2, "",
         lines({"d8tobmp: - (standard input) must be the only pattern, and -o, -r, -n, -j, --files-from, --plan, "
                "--shard and --json do not go with it\n",
                TRY}),
         ""},
        // Workers, plans and slices.
        {{"-j", "2", "PICS/GOOD.D8"}, -1, false, 0, "", "", "GOOD.bmp"},
        {{"--jobs=0", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid number of jobs '0': a number from 1 to 256\n", TRY}), ""},
        {{"-j257", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid number of jobs '257': a number from 1 to 256\n", TRY}), ""},
        {{"-j", "+2", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid number of jobs '+2': a number from 1 to 256\n", TRY}), ""},
        {{"--shard=0/3", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid shard '0/3': K/N with 1 <= K <= N\n", TRY}), ""},
        {{"--shard=3/2", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid shard '3/2': K/N with 1 <= K <= N\n", TRY}), ""},
        {{"--shard=1/", "PICS/*"}, -1, false, 2, "", lines({"d8tobmp: invalid shard '1/': K/N with 1 <= K <= N\n", TRY}), ""},
        {{"--plan=P", "--shard=1/2", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: --shard does not go with --plan: a plan is of the whole run\n", TRY}), ""},
        {{"--from-plan=P", "PICS/*"}, -1, false, 2, "",
         lines({"d8tobmp: --from-plan needs a file name, and takes no pattern, --files-from or --plan: the plan "
                "names the files\n",
                TRY}),
         ""},
        {{"--from-plan=NO-SUCH-PLAN"}, -1, false, 2, "",
         "d8tobmp: the plan NO-SUCH-PLAN cannot be read: No such file or directory\n", ""},
        {{"--from-plan=PICS/GOOD.D8"}, -1, false, 2, "",
         "d8tobmp: the plan PICS/GOOD.D8 is damaged at line 1 (or is no plan of this version)\n", ""},
        // "--" ends the options: what follows is a pattern, whatever it is.
        {{"--", "--help"}, -1, false, 3, "", "d8tobmp: nothing matches --help\n", ""},
        {{"-v", "--", "-v"}, -1, false, 3, "", "d8tobmp: nothing matches -v\n", ""},
        // Nothing matches: status 3 and a line for each pattern; no pattern: 1.
        {{"-v", "PICS/*.png"}, -1, false, 3, "", "d8tobmp: nothing matches PICS/*.png\n", ""},
        {{"PICS/*.png", "NO/*"}, -1, false, 3, "",
         "d8tobmp: nothing matches PICS/*.png\nd8tobmp: nothing matches NO/*: no such directory\n", ""},
        {{"-q", "PICS/*.png"}, -1, false, 3, "", "", ""},
        {{"-v"}, -1, false, 1, "", NO_PATTERN, ""},
        {{"-s"}, -1, false, 1, "", NO_PATTERN, ""},
        {{"--"}, -1, false, 1, "", NO_PATTERN, ""},
        {{}, -1, false, 1, "", NO_PATTERN, ""},
        {{"-q"}, -1, false, 1, "", "", ""},
        // Help and version, before any conversion.
        {{"--help"}, -1, false, 0, HELP, "", ""},
        {{"-h"}, -1, false, 0, HELP, "", ""},
        {{"-v", "-h", "PICS/*"}, -1, false, 0, HELP, "", ""},
        {{"--version"}, -1, false, 0, version, "", ""},
        {{"-V", "PICS/*"}, -1, false, 0, version, "", ""},
    };
    const bytes old = {'o', 'l', 'd'};
    for (const auto &row : rows) {
        std::string what;
        for (const std::string &a : row.args) what += " " + a;
        std::string dir = testfs_mkdtemp();
        make_fixtures(dir);
        if (row.old_good) testfs_write(dir + "/GOOD.bmp", old);
        std::vector<std::string> before = testfs_list(dir);
        std::vector<std::string> argv = {EXE};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        testfs_child how;
        how.fsize_limit = row.fsize_limit;
        std::string out, err;
        EXPECT_EQ(testfs_run(dir, argv, how, &out, &err), row.status) << what;
        if (row.out == HELP) {
            EXPECT_EQ(out.rfind("Usage: d8tobmp [OPTION]... [--] PATTERN...\n", 0), 0u) << what;
            for (const char *part : {"-v, --verbose", "-s, --strict", "-o, --output-dir=DIR", "-r, --recursive",
                                     "-n, --no-clobber", "-t, --test", "--independent", "-h, --help",
                                     "-V, --version", "-q, --quiet", "-f, --format=FORMAT", "--png-level=N", "--files-from=FILE", "-0, --null", "Exit status:", "  2  a usage error",
                                     "  4  a directory could not be listed", "Examples:"})
                EXPECT_NE(out.find(part), std::string::npos) << what << ": " << part;
        } else {
            EXPECT_EQ(out, row.out) << what;
        }
        EXPECT_EQ(err, row.err) << what;
        // The BMP files made, and nothing else: no temporary file, and an
        // existing GOOD.bmp replaced only by a conversion that succeeded.
        std::vector<std::string> after = testfs_list(dir);
        std::string made;
        for (const std::string &n : after) {
            bool was = std::find(before.begin(), before.end(), n) != before.end();
            if (!was || (n == "GOOD.bmp" && testfs_read(dir + "/GOOD.bmp") != old)) made += (made.empty() ? "" : " ") + n;
        }
        EXPECT_EQ(made, row.written) << what;
        testfs_rmtree(dir);
    }
}

// The line that the report gives one file, converted in this process.
std::string report_line(const char *name) {
    convert_outcome o;
    convert_file_outcome(name, &o);
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    report_outcome(f, &o, nullptr);
    std::fclose(f);
    std::string line(text, size);
    std::free(text);
    return line;
}

TEST(options_test, reasons) {
    auto fields = [](uint32_t type, uint16_t w, uint16_t h) {
        d8enc_fields f;
        f.type = type;
        f.width = w;
        f.height = h;
        return f;
    };
    d8enc_fields magic = fields(16, 0, 0);
    magic.magic[3] = 'X';
    d8enc_fields type17 = fields(17, 0, 0);
    d8enc_fields big_palette = fields(16, 0, 0);
    big_palette.auto_sizes = false;
    big_palette.palette_size = 1100;
    // A picture the header lets decode: a header that dooms it (0 x 0
    // pixels, say) decides before the palette is read.
    d8enc_fields short_palette = fields(16, 4, 2);
    short_palette.auto_sizes = false;
    short_palette.palette_size = 16;
    short_palette.pixel_size = 8;
    short_palette.palette = bytes(8, 1);
    d8enc_fields short_codes = fields(32, 2, 4);
    short_codes.auto_sizes = false;
    short_codes.code_size = 10;
    short_codes.code = {0, 0, 0, 0};
    d8enc_fields short_pixels = fields(16, 4, 2);
    short_pixels.auto_sizes = false;
    short_pixels.pixel_size = 8;
    short_pixels.pixels = bytes(5, 1);
    d8enc_fields trailing = fields(16, 4, 2);
    trailing.pixels = bytes(8, 1);
    trailing.trailing = {0};
    d8enc_fields wide = fields(16, 40000, 0);
    d8enc_fields raw_size = fields(16, 4, 2);
    raw_size.pixels = bytes(5, 1);
    d8enc_fields blocks = fields(32, 8, 4);
    blocks.code = {0x00};  // a run of one raw block, which needs eight pixel bytes
    blocks.pixels = bytes(3, 0x80);

    bytes good = d8enc_type16(d8enc_test_picture(4, 2, 0));
    auto member = [&good]() {
        arjw_member m;
        m.name = "PICTURE.D8";
        m.data = good;
        return m;
    };
    auto archive = [](const arjw_member &m) { return arjw_archive(arjw_main_header(), {m}); };
    arjw_member bad_hdr_crc = member();
    bad_hdr_crc.bad_header_crc = true;
    arjw_member data_crc = member();
    data_crc.auto_crc = false;
    data_crc.crc = 1;
    arjw_member method5 = member();
    method5.method = 5;
    method5.raw_packed = true;
    method5.packed = good;
    arjw_member encrypted = member();
    encrypted.flags = ARJW_FLAG_ENCRYPTED;
    arjw_member foreign = member();
    foreign.host_system = 2;
    arjw_member newer = member();
    newer.version_needed = 4;
    arjw_member file_type = member();
    file_type.file_type = 3;
    arjw_member not_d8 = member();
    not_d8.data = d8enc_build(magic);
    arjw_member cut = member();  // method 4 data whose last field needs a byte more
    cut.method = 4;
    cut.raw_packed = true;
    cut.packed = {0x20, 0xD0};
    cut.auto_sizes = false;
    cut.compsize = 2;
    cut.origsize = 5;
    arjw_member odd_name = not_d8;  // its name printed so that it cannot reach the terminal as control
    odd_name.name = "NOTE\n\033[2J\xff.TXT";
    bytes junk = {0x60, 0xEA};
    junk.resize(40, 0x11);

    const struct {
        bytes file;
        long fail_nth;  // > 0: that allocation of the conversion fails
        const char *line;
    } rows[] = {
        {{}, 0, "F: not converted: not a D8 image (the file is empty)\n"},
        {{'G', 'd'}, 0, "F: not converted: not a D8 image\n"},
        {d8enc_build(fields(16, 0, 3)), 0, "F: not converted: the picture has no pixels\n"},
        {d8enc_build(fields(32, 4, 0)), 0, "F: not converted: the picture has no pixels\n"},
        {{'G', 'd', 'b', 'G'}, 0, "F: not converted: damaged (the file ends inside the header)\n"},
        {d8enc_build(magic), 0, "F: not converted: not a D8 image\n"},
        {d8enc_build(type17), 0, "F: not converted: damaged (type 17: neither plain (type 16) nor block-coded (type 32))\n"},
        {d8enc_build(big_palette), 0,
         "F: not converted: damaged (a palette of 1100 bytes, more than 1024)\n"},
        {d8enc_build(short_palette), 0, "F: not converted: damaged (the palette ends early)\n"},
        {d8enc_build(short_codes), 0, "F: not converted: damaged (the code stream ends early)\n"},
        {d8enc_build(short_pixels), 0, "F: not converted: damaged (the pixel stream ends early)\n"},
        {d8enc_build(trailing), 0, "F: not converted: damaged (bytes after the pixel stream)\n"},
        {d8enc_build(wide), 0, "F: not converted: damaged (width or height above 32767)\n"},
        {d8enc_build(raw_size), 0,
         "F: not converted: damaged (a pixel stream of 5 bytes for 4x2 pixels)\n"},
        {d8enc_build(blocks), 0,
         "F: not converted: damaged (the code or pixel stream is too short for the blocks)\n"},
        // Allocation 2 of a type-32 file: its band decoder, beside the pixel stream.
        {d8enc_type32(d8enc_test_picture(4, 2, 0)), 2,
         "F: not converted: out of memory (for the block decoder's 39349 bytes)\n"},
        // Allocation 1 of a type-32 file: its code stream.
        {d8enc_type32(d8enc_test_picture(4, 2, 0)), 1, "F: not converted: out of memory (for the code stream's 3 bytes)\n"},
        // Allocation 1 of an archive: the buffer its stream reads through;
        // 2 to 4 the extractor's work arrays (2: the header's body); 5, of a
        // method-1 archive, the window of its decoder.
        {arjw_archive(good, 1), 1, "F: not converted: out of memory (for the read buffer's 262144 bytes)\n"},
        {arjw_archive(good, 1), 5, "F: not converted: out of memory (for the unpacking window's 80160 bytes)\n"},
        {arjw_archive(good, 1), 2, "F: not converted: out of memory (for the archive reader's 2600 bytes)\n"},
        // Allocation 1 of a plain file: the chunk its BMP is written through.
        {good, 1, "F: not written to F.bmp: Cannot allocate memory\n"},
        {junk, 0, "F: not converted: archive damaged (it ends early)\n"},
        {archive(bad_hdr_crc), 0, "F: not converted: archive damaged (header CRC mismatch)\n"},
        {archive(data_crc), 0, "F: not converted: archive damaged (CRC mismatch)\n"},
        {archive(cut), 0, "F: not converted: archive damaged (the packed data ends early)\n"},
        {archive(method5), 0, "F: not converted: archive not supported (unsupported packing method)\n"},
        {archive(encrypted), 0, "F: not converted: archive not supported (the member is encrypted)\n"},
        {archive(foreign), 0, "F: not converted: archive not supported (a binary member from a host other than DOS)\n"},
        {archive(newer), 0, "F: not converted: archive not supported (needs a newer ARJ version)\n"},
        {archive(file_type), 0, "F: not converted: archive not supported (unsupported file type)\n"},
        {arjw_archive(arjw_main_header(), {}), 0, "F: not converted: archive damaged (it holds no member)\n"},
        {archive(not_d8), 0, "F: not converted: the archive's first member PICTURE.D8 is not a D8 image\n"},
        {archive(odd_name), 0,
         "F: not converted: the archive's first member NOTE\\n\\033[2J\\xff.TXT is not a D8 image\n"},
        {archive(member()), 0, "F -> F.bmp (4x2, 256 colours, plain, ARJ method 0)\n"},
    };
    std::string dir = testfs_mkdtemp();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const auto &row : rows) {
        testfs_write("F", row.file);
        heap_fail_nth(row.fail_nth);
        EXPECT_EQ(report_line("F"), row.line);
        heap_fail_nth(0);
        unlink("F.bmp");
    }
    EXPECT_EQ(report_line("missing"), "missing: not converted: cannot be opened (No such file or directory)\n");
    ASSERT_EQ(chdir("/"), 0);
    testfs_rmtree(dir);
}

}  // namespace

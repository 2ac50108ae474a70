// PNG output end to end: the built program converts pictures made by the
// project's encoders once to PNG and once to BMP in the same kind of run,
// and libpng reads every PNG back.  Its indices, at the file's own bit
// depth, and its palette must be the BMP's: the same rows (PNG top row
// first, BMP bottom row first), the colour table's red, green and blue,
// and as many entries, more only where an index lies beyond the table
// (those taken from the D8 file's palette bytes, zero past them).  The bit
// depth is the smallest of 1, 2, 4 and 8 that holds both.  A PNG that
// cannot be written leaves nothing behind and an existing one as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "app/driver.h"
#include "app/tempout.h"
#include "tests/support/pngread.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/bmpread.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// ---------------------------------------------------------------- reading

using png_file = pngread_file;

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

png_file read_png(const std::string &path) {
    bool exists = false;
    bytes file = testfs_read(path, &exists);
    if (!exists) {
        png_file out;
        out.error = "missing";
        return out;
    }
    return pngread_bytes(file);
}

// The program's answer when libpng read what it wrote: "" when the
// indices and palette are what the BMP of the same run holds, at the
// bit depth the rule gives.  p: the D8 file's palette bytes.
std::string compare(const png_file &png, const d8enc_picture &bmp, const bytes &p, int want_depth,
                    unsigned want_entries) {
    if (!png.error.empty()) return "libpng: " + png.error;
    if (png.width != bmp.width || png.height != bmp.height)
        return "size " + std::to_string(png.width) + "x" + std::to_string(png.height);
    if (png.colour_type != PNG_COLOR_TYPE_PALETTE) return "colour type " + std::to_string(png.colour_type);
    if (png.interlace != PNG_INTERLACE_NONE) return "interlaced";
    if (png.chunks != std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}) return "other chunks than the four";
    unsigned table = static_cast<unsigned>(bmp.palette.size() / 4);
    unsigned highest = 0;
    for (uint8_t v : bmp.pixels) highest = v > highest ? v : highest;
    unsigned entries = table > highest + 1 ? table : highest + 1;
    int depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
    if (entries != want_entries) return "the BMP needs " + std::to_string(entries) + " entries, the row says otherwise";
    if (png.depth != depth || depth != want_depth) return "bit depth " + std::to_string(png.depth);
    if (png.plte.size() != 3 * size_t{entries}) return std::to_string(png.plte.size() / 3) + " palette entries";
    for (unsigned i = 0; i < entries; i++) {
        // The BMP's table as far as it goes; beyond it the file's palette.
        const uint8_t *bgr = i < table ? &bmp.palette[4 * i] : nullptr;
        uint8_t b = 0, g = 0, r = 0;
        if (bgr != nullptr) {
            b = bgr[0], g = bgr[1], r = bgr[2];
        } else if (4 * size_t{i} + 3 <= p.size()) {
            b = p[4 * i], g = p[4 * i + 1], r = p[4 * i + 2];
        }
        if (png.plte[3 * i] != r || png.plte[3 * i + 1] != g || png.plte[3 * i + 2] != b)
            return "palette entry " + std::to_string(i);
    }
    const size_t w = bmp.width;
    for (size_t y = 0; y < bmp.height; y++) {
        const uint8_t *want = &bmp.pixels[(bmp.height - 1 - y) * w];  // the BMP's rows are bottom row first
        if (std::memcmp(&png.indices[y * w], want, w) != 0) return "row " + std::to_string(y);
    }
    return "";
}

d8enc_picture read_bmp(const std::string &path) {
    d8enc_picture p;
    std::string why;
    EXPECT_EQ(bmpread_file(path, &p, &why), BMPREAD_OK) << path << ": " << why;
    return p;
}

// Whether pngcheck is on the PATH; a note, once, where it is not.
bool have_pngcheck(void) {
    static int found = -1;
    if (found < 0) {
        found = 0;
        const char *path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (size_t at = 0; at <= dirs.size() && found == 0;) {
            size_t end = dirs.find(':', at);
            if (end == std::string::npos) end = dirs.size();
            if (end > at && access((dirs.substr(at, end - at) + "/pngcheck").c_str(), X_OK) == 0) found = 1;
            at = end + 1;
        }
        if (found == 0) std::printf("pngcheck is not installed: its check of the PNG files is skipped\n");
    }
    return found == 1;
}

void expect_pngcheck_clean(const std::string &dir, const std::vector<std::string> &files) {
    if (files.empty() || !have_pngcheck()) return;
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec pngcheck -q \"$@\"", "sh"};
    sh.insert(sh.end(), files.begin(), files.end());
    std::string out;
    EXPECT_EQ(testfs_run(dir, sh, testfs_merged(), &out), 0) << out;
    EXPECT_EQ(out, "") << "pngcheck -q says only what is wrong";
}

// ---------------------------------------------------------------- pictures

// A w x h picture over palette_bits, its indices 0 to top in a pattern of
// runs and noise, top at the first pixel of the top row (a column every
// type keeps); the file's palette the first palette_bytes of a gradient.
d8enc_picture picture(uint16_t w, uint16_t h, uint8_t bits, unsigned top, size_t palette_bytes) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.palette_bits = bits;
    p.palette = d8enc_palette_gradient(16, 16);
    for (size_t i = 0; i < p.palette.size(); i += 4) p.palette[i + 3] = 0;
    p.palette.resize(palette_bytes);
    uint32_t seed = 0x9E3779B9u ^ (uint32_t{w} * 131 + h * 7 + bits + top * 1009);
    for (size_t i = 0; i < size_t{w} * h; i++) {
        seed = seed * 1664525u + 1013904223u;
        unsigned x = static_cast<unsigned>(i % w);
        unsigned v = (seed >> 24) % 4 == 0 ? (seed >> 8) % (top + 1) : (x / 3 + i / w) % (top + 1);
        p.pixels.push_back(static_cast<uint8_t>(v));
    }
    p.pixels[(size_t{h} - 1) * w] = static_cast<uint8_t>(top);
    return p;
}

struct fixture {
    const char *name;        // the input's name; its outputs take its stem
    uint16_t width, height;
    uint8_t palette_bits;
    unsigned top;            // the largest index used
    size_t palette_bytes;    // of the D8 file's palette
    uint32_t type;           // 16 plain, 32 block-coded
    int method;              // -1 a plain file, else the ARJ method of the archive holding it
    int depth;               // the PNG's bit depth
    unsigned entries;        // its palette's entries
};

const fixture FIXTURES[] = {
    // Widths 1, 2 and odd ones, each bit depth's last byte partly filled;
    // heights 1 and odd.
    {"W1H1.D8", 1, 1, 8, 0, 1024, 16, -1, 8, 256},
    {"W1H7.D8", 1, 7, 1, 1, 1024, 16, -1, 1, 2},
    {"W2H1.D8", 2, 1, 1, 1, 1024, 16, -1, 1, 2},
    {"W2H4.D8", 2, 4, 2, 3, 1024, 32, -1, 2, 4},
    {"W7H5.D8", 7, 5, 1, 1, 1024, 16, -1, 1, 2},
    {"W9H3.D8", 9, 3, 1, 1, 1024, 32, -1, 1, 2},
    {"W5H3.D8", 5, 3, 2, 3, 1024, 16, -1, 2, 4},
    {"W13H7.D8", 13, 7, 4, 15, 1024, 16, -1, 4, 16},
    {"W13H9.D8", 13, 9, 4, 15, 1024, 32, -1, 4, 16},
    {"W3H11.D8", 3, 11, 3, 7, 1024, 16, -1, 4, 8},
    // 32767 wide, the widest picture, on one and two rows.
    {"THIN1.D8", 32767, 1, 1, 1, 1024, 16, -1, 1, 2},
    {"THIN2.D8", 32767, 2, 4, 15, 1024, 32, -1, 4, 16},
    {"THIN3.D8", 32767, 1, 8, 255, 1024, 16, -1, 8, 256},
    {"THIN4.D8", 32767, 2, 2, 3, 1024, 16, -1, 2, 4},
    // Palettes of 1, 2, 16, 32 and 256 colours (palette_bits 9 declares 256).
    {"P0.D8", 6, 4, 0, 0, 1024, 16, -1, 1, 1},
    {"P1.D8", 16, 8, 1, 1, 1024, 32, -1, 1, 2},
    {"P4.D8", 40, 12, 4, 15, 1024, 16, -1, 4, 16},
    {"P5.D8", 33, 10, 5, 31, 1024, 16, -1, 8, 32},
    {"P8.D8", 320, 200, 8, 255, 1024, 16, -1, 8, 256},
    {"P8B.D8", 320, 200, 8, 255, 1024, 32, -1, 8, 256},
    {"P9.D8", 64, 48, 9, 255, 1024, 32, -1, 8, 256},
    {"P4LOW.D8", 24, 6, 4, 3, 1024, 16, -1, 4, 16},  // a small index range still gets the table's depth
    // An index beyond the palette: the PLTE reaches it, the depth holds it.
    {"B1TO5.D8", 10, 6, 1, 5, 1024, 16, -1, 4, 6},
    {"B1TO5B.D8", 10, 8, 1, 5, 1024, 32, -1, 4, 6},
    {"B1TO2.D8", 9, 3, 1, 2, 1024, 16, -1, 2, 3},
    {"B0TO1.D8", 5, 2, 0, 1, 1024, 16, -1, 1, 2},
    {"B2TO4.D8", 7, 3, 2, 4, 1024, 16, -1, 4, 5},
    {"B4TO16.D8", 11, 5, 4, 16, 1024, 16, -1, 8, 17},
    {"B4TO200.D8", 17, 9, 4, 200, 1024, 32, -1, 8, 201},
    // ... past the file's palette bytes too: those entries are black.
    {"SHORT1.D8", 10, 6, 1, 5, 8, 16, -1, 4, 6},
    {"SHORT4.D8", 12, 4, 4, 3, 24, 16, -1, 4, 16},
    {"NOPAL.D8", 8, 3, 2, 6, 0, 16, -1, 4, 7},
    // Every ARJ method, of both types.
    {"M0.ARJ", 64, 48, 8, 255, 1024, 32, 0, 8, 256},
    {"M1.ARJ", 64, 48, 8, 255, 1024, 32, 1, 8, 256},
    {"M2.ARJ", 33, 17, 4, 15, 1024, 16, 2, 4, 16},
    {"M3.ARJ", 64, 48, 1, 5, 1024, 32, 3, 4, 6},
    {"M4.ARJ", 64, 48, 8, 255, 1024, 32, 4, 8, 256},
    {"M4THIN.ARJ", 32767, 1, 2, 3, 1024, 16, 4, 2, 4},
};

bytes fixture_file(const fixture &f) {
    d8enc_picture p = picture(f.width, f.height, f.palette_bits, f.top, f.palette_bytes);
    bytes d8 = f.type == 16 ? d8enc_type16(p) : d8enc_type32(p);
    EXPECT_FALSE(d8.empty()) << f.name;
    return f.method < 0 ? d8 : arjw_archive(d8, f.method);
}

std::string stem(const std::string &name) { return name.substr(0, name.rfind('.')); }

// The D8 file's palette bytes of a fixture.
bytes file_palette(const fixture &f) {
    return picture(f.width, f.height, f.palette_bits, f.top, f.palette_bytes).palette;
}

class png_test : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = testfs_mkdtemp(); }
    void TearDown() override { testfs_rmtree(dir); }
    std::string at(const std::string &name) { return dir + "/" + name; }
    // The program in dir on args: its status; what it said goes to *said.
    int run(const std::vector<std::string> &args, std::string *said = nullptr, const testfs_child &how = {}) {
        std::vector<std::string> argv = {EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out, err;
        int status = testfs_run(dir, argv, how, &out, &err);
        EXPECT_EQ(out, "") << "nothing on standard output";
        if (said != nullptr) *said = err;
        else EXPECT_EQ(err, "") << "success is silent";
        return status;
    }
    // One file through standard input to a file of standard output.
    int run_stdin(const std::vector<std::string> &args, const std::string &in, const std::string &to) {
        int fd = open(at(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        testfs_child how;
        how.stdin_path = at(in);
        how.stdout_fd = fd;
        std::vector<std::string> argv = {EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err;
        int status = testfs_run(dir, argv, how, nullptr, &err);
        close(fd);
        EXPECT_EQ(err, "") << to;
        return status;
    }
};

// ---------------------------------------------------------------- the table

TEST_F(png_test, indices_palette_and_depth_are_the_bmps) {
    mkdir(at("IN").c_str(), 0755);
    for (const fixture &f : FIXTURES) testfs_write(at("IN/") + f.name, fixture_file(f));
    // One batch for each: BMP, PNG at the default level, the same again,
    // stored (0) and smallest (12).
    ASSERT_EQ(run({"-o", "BMP", "IN/*"}), 0);
    ASSERT_EQ(run({"-f", "png", "-o", "PNG", "IN/*"}), 0);
    ASSERT_EQ(run({"--format=png", "-o", "AGAIN", "IN/*"}), 0);
    ASSERT_EQ(run({"-fpng", "--png-level=0", "-o", "L0", "IN/*"}), 0);
    ASSERT_EQ(run({"-f", "png", "--png-level=12", "-o", "L12", "IN/*"}), 0);
    std::vector<std::string> written;
    for (const fixture &f : FIXTURES) {
        const std::string s = stem(f.name);
        SCOPED_TRACE(f.name);
        d8enc_picture bmp = read_bmp(at("BMP/" + s + ".bmp"));
        const bytes pal = file_palette(f);
        png_file png = read_png(at("PNG/" + s + ".png"));
        EXPECT_EQ(compare(png, bmp, pal, f.depth, f.entries), "");
        // The same picture gives the same bytes.
        EXPECT_EQ(testfs_read(at("AGAIN/" + s + ".png")), testfs_read(at("PNG/" + s + ".png")));
        // Every level gives the same picture.
        for (const char *level : {"L0/", "L12/"}) {
            png_file other = read_png(at(level + s + ".png"));
            EXPECT_EQ(compare(other, bmp, pal, f.depth, f.entries), "") << level;
            EXPECT_EQ(other.indices, png.indices) << level;
            EXPECT_EQ(other.plte, png.plte) << level;
        }
        // Stored, the file is at least the packed rows.
        size_t packed = size_t{f.height} * (1 + (size_t{f.width} * static_cast<unsigned>(f.depth) + 7) / 8);
        EXPECT_GT(testfs_read(at("L0/" + s + ".png")).size(), packed);
        for (const char *folder : {"PNG/", "L0/", "L12/"}) written.push_back(folder + s + ".png");
    }
    expect_pngcheck_clean(dir, written);
    // Each folder holds its outputs and nothing else.
    for (const char *folder : {"PNG", "AGAIN", "L0", "L12"}) {
        EXPECT_EQ(testfs_list(at(folder)).size(), std::size(FIXTURES)) << folder;
    }
}

TEST_F(png_test, standard_input_to_standard_output) {
    // d8tobmp -f png - < IN > OUT: the same picture as d8tobmp - < IN > BMP.
    std::vector<std::string> written;
    for (const fixture &f : FIXTURES) {
        SCOPED_TRACE(f.name);
        testfs_write(at("IN"), fixture_file(f));
        ASSERT_EQ(run_stdin({"-"}, "IN", "OUT.bmp"), 0);
        const std::string png_name = stem(f.name) + ".png";
        ASSERT_EQ(run_stdin({"-f", "png", "-"}, "IN", png_name), 0);
        EXPECT_EQ(compare(read_png(at(png_name)), read_bmp(at("OUT.bmp")), file_palette(f), f.depth, f.entries), "");
        written.push_back(png_name);
    }
    expect_pngcheck_clean(dir, written);
}

// ---------------------------------------------------------------- large

// A picture of more than 16 MiB of rows: the PNG holds it in a scratch
// file beside the output.
d8enc_picture large_picture(void) {
    d8enc_picture p;
    p.width = 6000;
    p.height = 3000;
    p.palette = d8enc_palette_gradient(8, 32);
    p.pixels.resize(size_t{6000} * 3000);
    for (size_t i = 0; i < p.pixels.size(); i++) {
        size_t x = i % 6000, y = i / 6000;
        p.pixels[i] = static_cast<uint8_t>((x / 7 + y / 5) % 200 + ((x * y) % 11 == 0 ? 50 : 0));
    }
    return p;
}

TEST_F(png_test, a_large_picture_converts_exactly_and_leaves_no_scratch_file) {
    d8enc_picture p = large_picture();
    ASSERT_GT(size_t{p.width + 1u} * p.height, size_t{16} << 20);
    testfs_write(at("BIG.D8"), d8enc_type16(p));
    ASSERT_EQ(run({"-o", "BMP", "BIG.D8"}), 0);
    ASSERT_EQ(run({"-f", "png", "-o", "PNG", "BIG.D8"}), 0);
    ASSERT_EQ(run({"-f", "png", "BIG.D8"}), 0);  // beside the input
    d8enc_picture bmp = read_bmp(at("BMP/BIG.bmp"));
    EXPECT_EQ(bmp.pixels, p.pixels);
    EXPECT_EQ(compare(read_png(at("PNG/BIG.png")), bmp, p.palette, 8, 256), "");
    EXPECT_EQ(testfs_read(at("BIG.png")), testfs_read(at("PNG/BIG.png")));
    EXPECT_EQ(testfs_list(at("PNG")), std::vector<std::string>{"BIG.png"});
    EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BIG.D8", "BIG.png", "BMP", "PNG"}));
    // Standard input: the scratch file goes to $TMPDIR.
    mkdir(at("TMP").c_str(), 0755);
    const char *old_tmp = std::getenv("TMPDIR");
    std::string saved = old_tmp != nullptr ? old_tmp : "";
    setenv("TMPDIR", at("TMP").c_str(), 1);
    int status = run_stdin({"-f", "png", "-"}, "BIG.D8", "OUT.png");
    if (old_tmp != nullptr) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testfs_read(at("OUT.png")), testfs_read(at("PNG/BIG.png")));
    EXPECT_EQ(testfs_list(at("TMP")), std::vector<std::string>{});
    expect_pngcheck_clean(dir, {"PNG/BIG.png"});
}

// ---------------------------------------------------------------- failures

// The byte offsets where each chunk of a PNG begins, and its end.
std::vector<long> chunk_starts(const bytes &file) {
    std::vector<long> at = {0, 8};
    for (size_t p = 8; p + 12 <= file.size(); p += 12 + be32(&file[p])) at.push_back(static_cast<long>(p + 12 + be32(&file[p])));
    return at;
}

TEST_F(png_test, a_png_cut_short_by_the_file_size_limit_is_not_left_behind) {
    // SMALL's PNG goes out in one write; MID's (above 32 KiB) in three:
    // signature to the IDAT's length and type, the compressed rows, then
    // the IDAT's CRC and IEND.  BIG's picture is held in a scratch file of
    // 18 MB, which no limit below that lets be.  Limits at every chunk's
    // start and in its middle, the last byte included; with SIGXFSZ at its
    // default and ignored (the program ignores it either way, so the write
    // fails with EFBIG instead of ending the run).
    testfs_write(at("SMALL.D8"), d8enc_type16(picture(40, 30, 4, 15, 1024)));
    testfs_write(at("MID.D8"), d8enc_type32(picture(400, 300, 8, 255, 1024)));
    testfs_write(at("BIG.D8"), d8enc_type16(large_picture()));
    ASSERT_EQ(run({"-f", "png", "-o", "GOOD", "*.D8"}), 0);
    const bytes old = {'o', 'l', 'd'};
    struct limit_row {
        std::string name;
        long limit;
    };
    std::vector<limit_row> rows;
    for (const char *name : {"SMALL", "MID"}) {
        bytes png = testfs_read(at(std::string("GOOD/") + name + ".png"));
        std::vector<long> starts = chunk_starts(png);
        ASSERT_EQ(starts.back(), static_cast<long>(png.size())) << name;
        for (size_t i = 0; i + 1 < starts.size(); i++) {
            rows.push_back({name, starts[i] == 0 ? 1 : starts[i]});
            rows.push_back({name, (starts[i] + starts[i + 1]) / 2});
        }
        rows.push_back({name, static_cast<long>(png.size()) - 1});
    }
    if (testfs_read(at("GOOD/MID.png")).size() <= 32768) ADD_FAILURE() << "MID's PNG should take more than one write";
    for (long limit : {1L, 4096L, 17L << 20}) rows.push_back({"BIG", limit});
    for (const limit_row &row : rows) {
        for (bool xfsz_default : {false, true}) {
            for (bool had_old : {false, true}) {
                const std::string png = row.name + ".png";
                std::string what = png + " limit " + std::to_string(row.limit) + (xfsz_default ? "" : ", SIGXFSZ ignored") +
                                   (had_old ? ", an old file" : "");
                unlink(at(png).c_str());
                if (had_old) testfs_write(at(png), old);
                testfs_child how;
                how.fsize_limit = row.limit;
                how.ignore_xfsz = !xfsz_default;
                std::string said;
                EXPECT_EQ(run({"-f", "png", row.name + ".D8"}, &said, how), 2) << what;
                std::string want = "d8tobmp: " + row.name + ".D8: not written to " + png + ": File too large";
                if (had_old) want += "; the existing " + png + " is unchanged";
                EXPECT_EQ(said, want + "\n") << what;
                if (had_old) EXPECT_EQ(testfs_read(at(png)), old) << what;
                else EXPECT_FALSE(testfs_exists(at(png))) << what;
                std::vector<std::string> want_list = {"BIG.D8", "GOOD", "MID.D8", "SMALL.D8"};
                if (had_old) want_list.insert(std::lower_bound(want_list.begin(), want_list.end(), png), png);
                EXPECT_EQ(testfs_list(dir), want_list) << what << ": no temporary or scratch file left";
                unlink(at(png).c_str());
            }
        }
    }
    // At the PNG's own size the file fits.
    for (const char *name : {"SMALL", "MID"}) {
        const std::string png = std::string(name) + ".png";
        testfs_child how;
        how.fsize_limit = static_cast<long>(testfs_read(at("GOOD/" + png)).size());
        how.ignore_xfsz = true;
        EXPECT_EQ(run({"-f", "png", std::string(name) + ".D8"}, nullptr, how), 0) << name;
        EXPECT_EQ(testfs_read(at(png)), testfs_read(at("GOOD/" + png))) << name;
    }
}

// A disk of a given number of free bytes, in the forked test process: the
// program's writes to files and its blocks booked ahead take from it, and
// the first that does not fit fails with ENOSPC, as on a full disk.
long long disk_free = -1;  // < 0: no such disk (every call goes to the system)

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    if (disk_free >= 0 && fd > 2) {
        if (static_cast<long long>(count) > disk_free) count = static_cast<size_t>(disk_free);
        if (count == 0) {
            errno = ENOSPC;
            return -1;
        }
        disk_free -= static_cast<long long>(count);
    }
    return static_cast<ssize_t>(syscall(SYS_write, fd, buf, count));
}

extern "C" int posix_fallocate(int fd, off_t offset, off_t len) {
    if (disk_free >= 0) {
        if (len > disk_free) return ENOSPC;
        disk_free -= len;
    }
    return syscall(SYS_fallocate, fd, 0, offset, len) == 0 ? 0 : errno;
}

namespace {

long long disk_size = 0;

int run_on_full_disk(int argc, char **argv) {
    tempout_install_signals();
    disk_free = disk_size;
    return d8tobmp_main(argc, argv);
}

TEST_F(png_test, a_full_disk_leaves_no_png_and_keeps_the_old_one) {
    testfs_write(at("SMALL.D8"), d8enc_type16(picture(40, 30, 4, 15, 1024)));
    testfs_write(at("MID.D8"), d8enc_type32(picture(400, 300, 8, 255, 1024)));
    testfs_write(at("BIG.D8"), d8enc_type16(large_picture()));
    ASSERT_EQ(run({"-f", "png", "-o", "GOOD", "*.D8"}), 0);
    const long long small = static_cast<long long>(testfs_read(at("GOOD/SMALL.png")).size());
    const long long mid = static_cast<long long>(testfs_read(at("GOOD/MID.png")).size());
    const struct {
        const char *name;
        long long free;
    } rows[] = {
        {"SMALL", 0}, {"SMALL", 40}, {"SMALL", small - 1}, {"MID", 100}, {"MID", 40000}, {"MID", mid - 1},
        {"BIG", 0},   {"BIG", 1000000},  // no room for the scratch file
        {"BIG", 18003000},              // the rows fit, not their compressed copy
    };
    const bytes old = {'o', 'l', 'd'};
    for (const auto &row : rows) {
        for (bool had_old : {false, true}) {
            const std::string png = std::string(row.name) + ".png";
            std::string what = png + " on a disk of " + std::to_string(row.free) + " bytes" + (had_old ? ", an old file" : "");
            unlink(at(png).c_str());
            if (had_old) testfs_write(at(png), old);
            testfs_child how;
            how.in_process = run_on_full_disk;
            disk_size = row.free;
            std::string said;
            EXPECT_EQ(run({"-f", "png", std::string(row.name) + ".D8"}, &said, how), 2) << what;
            std::string want = std::string("d8tobmp: ") + row.name + ".D8: not written to " + png + ": No space left on device";
            if (had_old) want += "; the existing " + png + " is unchanged";
            EXPECT_EQ(said, want + "\n") << what;
            if (had_old) EXPECT_EQ(testfs_read(at(png)), old) << what;
            else EXPECT_FALSE(testfs_exists(at(png))) << what;
            EXPECT_EQ(testfs_list(dir).size(), had_old ? 5u : 4u) << what << ": no temporary or scratch file left";
            unlink(at(png).c_str());
        }
    }
    // Room enough: the same file as the run without a limit.
    testfs_child how;
    how.in_process = run_on_full_disk;
    disk_size = small;
    EXPECT_EQ(run({"-f", "png", "SMALL.D8"}, nullptr, how), 0);
    EXPECT_EQ(testfs_read(at("SMALL.png")), testfs_read(at("GOOD/SMALL.png")));
    // Standard output on a full device.
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    testfs_child to_full;
    to_full.stdin_path = at("SMALL.D8");
    to_full.stdout_fd = full;
    std::string err;
    EXPECT_EQ(testfs_run(dir, {EXE, "-f", "png", "-"}, to_full, nullptr, &err), 2);
    close(full);
    EXPECT_EQ(err, "d8tobmp: -: not written to standard output: No space left on device\n");
}

// The unnamed files process pid has open in dir (an O_TMPFILE file shows
// in /proc as "dir/#inode (deleted)"): its output and its scratch file.
int unnamed_files(int pid, const std::string &dir) {
    int n = 0;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : testfs_list(fds)) {
        char target[4096];
        ssize_t len = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        std::string t(target, static_cast<size_t>(len));
        if (t.rfind(dir + "/#", 0) == 0 && t.find(" (deleted)") != std::string::npos) n++;
    }
    return n;
}

TEST_F(png_test, a_signal_while_the_picture_is_held_leaves_nothing) {
    // The large picture: the child is stopped again and again until it is
    // caught with both its unnamed output and its scratch file open in the
    // output's folder; then the signal comes.  The run ends by it, nothing
    // is left in the folder and the old PNG is as it was.
    testfs_write(at("BIG.D8"), d8enc_type16(large_picture()));
    const bytes old = {'o', 'l', 'd', ' ', 'p', 'n', 'g'};
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        const std::string what = "signal " + std::to_string(sig);
        testfs_write(at("BIG.png"), old);
        bool caught = false;
        int status = -1;
        for (int attempt = 0; attempt < 50 && !caught; attempt++) {
            int pid = testfs_spawn(dir, {EXE, "-f", "png", "BIG.D8"}, testfs_child(), nullptr, nullptr);
            ASSERT_GT(pid, 0);
            for (;;) {
                kill(pid, SIGSTOP);
                int st = 0;
                ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
                if (!WIFSTOPPED(st)) break;  // it ended before it was caught: again
                if (unnamed_files(pid, dir) >= 2) {
                    caught = true;
                    kill(pid, sig);
                    kill(pid, SIGCONT);
                    status = testfs_wait(pid);
                    break;
                }
                kill(pid, SIGCONT);
                usleep(200);
            }
            if (!caught) testfs_write(at("BIG.png"), old);
        }
        ASSERT_TRUE(caught) << what << ": the scratch file beside the output was never seen";
        EXPECT_EQ(status, 128 + sig) << what;
        EXPECT_EQ(testfs_read(at("BIG.png")), old) << what;
        EXPECT_EQ(testfs_list(dir), (std::vector<std::string>{"BIG.D8", "BIG.png"})) << what;
    }
}

}  // namespace

// A real reader: the BMP and PNG files the program writes for generated
// pictures and for the bundled samples open in Pillow as palettised images
// of the right size, with the palette and the pixels of the decoded image
// buffer, the PNG's colours the BMP's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "d8/d8row.h"
#include "d8/decomp8.h"
#include "tests/support/d8fixture.h"
#include "tests/support/testfs.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// The .expect file of one D8 file: what its BMP must show, decoded here
// the way the program decodes it.
bytes expectation(const bytes &file) {
    d8_image img;
    bytes out;
    if (d8fix_read(&img, file) != D8_OK || d8_decompress(&img) != D8_OK) return out;
    int bits = img.hdr.palette_bits > 8 ? 8 : img.hdr.palette_bits;
    uint16_t n = static_cast<uint16_t>(1 << bits);
    for (uint16_t v : {img.hdr.width, img.hdr.height, n}) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), img.palette, img.palette + 4 * n);
    bytes px = d8fix_pixels(&img);
    out.insert(out.end(), px.begin(), px.end());
    d8_free(&img);
    return out;
}

// A Python that has Pillow: Debian's /usr/bin/python3 (python3-pil) when it
// imports PIL, else the first python3 on the PATH that does (the PATH's
// python3 may be another installation without it).  Empty when none does.
std::string python_with_pillow(void) {
    std::vector<std::string> candidates = {"/usr/bin/python3"};
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        if (end > at) candidates.push_back(dirs.substr(at, end - at) + "/python3");
        at = end + 1;
    }
    for (const std::string &py : candidates) {
        if (access(py.c_str(), X_OK) != 0) continue;
        std::string out;
        if (testfs_run("/", {py, "-c", "import PIL.Image"}, testfs_merged(), &out) == 0) return py;
    }
    return "";
}

d8enc_picture picture(uint16_t w, uint16_t h, uint8_t bits) {
    d8enc_picture p;
    p.width = w;
    p.height = h;
    p.palette_bits = bits;
    p.palette = d8enc_palette_gradient(16, 16);
    unsigned colours = 1u << (bits > 8 ? 8 : bits);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.pixels.push_back(static_cast<uint8_t>(((x / 6) * 3 + (y / 5) * 7 + (x * y) % 3) % colours));
    return p;
}

TEST(reader_test, pillow_reads_what_the_program_writes) {
    std::string dir = testfs_mkdtemp();
    std::vector<std::pair<std::string, bytes>> files = {
        {"A16.d8", d8enc_type16(picture(320, 200, 8))}, {"B16.d8", d8enc_type16(picture(6, 5, 4))},
        {"C16.d8", d8enc_type16(picture(7, 3, 1))},     {"D32.d8", d8enc_type32(picture(64, 48, 8))},
        {"E32.d8", d8enc_type32(picture(33, 10, 8))},   {"F32.d8", d8enc_type32(picture(10, 9, 9))},
    };
    // The bundled samples too, under their own names.
    std::string samples = std::string(D8_SOURCE_DIR) + "/samples";
    for (const std::string &name : testfs_list(samples)) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".d8") == 0)
            files.push_back({"S_" + name, testfs_read(samples + "/" + name)});
    }
    std::sort(files.begin(), files.end());  // the program's order, for the mask positions
    d8_set_blend_positions(0, 0);
    for (const auto &f : files) {
        testfs_write(dir + "/" + f.first, f.second);
        bytes e = expectation(f.second);
        ASSERT_FALSE(e.empty()) << f.first;
        std::string stem = f.first.substr(0, f.first.size() - 3);
        testfs_write(dir + "/" + stem + ".expect", e);
    }
    ASSERT_EQ(testfs_run(dir, {D8TOBMP_EXE, "*.d8"}), 0);
    // The PNG files of a run of the same files: the same pictures.
    ASSERT_EQ(testfs_run(dir, {D8TOBMP_EXE, "-f", "png", "*.d8"}), 0);
    const std::string python = python_with_pillow();
    ASSERT_NE(python, "") << "no python3 with Pillow: tools/deps.sh test installs python3-pil";
    std::string out;
    int status = testfs_run(dir, {python, std::string(D8_SOURCE_DIR) + "/tests/pillow_check.py", dir},
                            testfs_merged(), &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("(" + std::to_string(files.size()) + " with their PNG)"), std::string::npos) << out;
    testfs_rmtree(dir);
}

}  // namespace

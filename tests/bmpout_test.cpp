// BMP output: header values, the chunking of huge_write, row padding, the
// stream writer and the extension helper.
#include "app/bmpout.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "app/addext.h"
#include "platform/heap.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t u32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(bmpout_test, add_ext) {
    const char *cases[][2] = {
        {"PIC.D8", "PIC.bmp"}, {"PIC", "PIC.bmp"},         {"A.B.C", "A.B.bmp"}, {"PIC.", "PIC.bmp"},
        {".d8", ".bmp"},       {"DIR.X/PIC", "DIR.X/PIC.bmp"}, {"DIR.X\\PIC", "DIR.X\\PIC.bmp"},
        {"", ".bmp"},          {"a/b.c/d.e", "a/b.c/d.bmp"},
    };
    for (auto &c : cases) {
        char buf[64];
        std::strcpy(buf, c[0]);
        AddExt(buf, ".bmp");
        EXPECT_STREQ(buf, c[1]) << c[0];
    }
}

TEST(bmpout_test, header_values) {
    struct {
        int width, height, bits;
        uint32_t clr_used, off_bits, size_image;
    } cases[] = {
        {320, 200, 8, 256, 1078, 64000},
        {6, 5, 4, 16, 118, 40},
        {7, 3, 0, 1, 58, 24},
        {4, 4, 9, 256, 1078, 16},  // more than 8 bits counts as 8
        {0, 0, 8, 256, 1078, 0},
    };
    for (const auto &c : cases) {
        d8_image img;
        std::memset(&img, 0, sizeof img);
        img.hdr.width = static_cast<uint16_t>(c.width);
        img.hdr.height = static_cast<uint16_t>(c.height);
        img.hdr.palette_bits = static_cast<uint8_t>(c.bits);
        bmp_headers h;
        bmp_fill_headers(&img, &h);
        EXPECT_EQ(h.file[0], 'B');
        EXPECT_EQ(h.file[1], 'M');
        EXPECT_EQ(u32(h.file + 2), c.off_bits + c.size_image);  // bfSize
        EXPECT_EQ(u32(h.file + 6), 0u);                          // reserved
        EXPECT_EQ(u32(h.file + 10), c.off_bits);
        EXPECT_EQ(u32(h.info + 0), 40u);
        EXPECT_EQ(u32(h.info + 4), static_cast<uint32_t>(c.width));
        EXPECT_EQ(u32(h.info + 8), static_cast<uint32_t>(c.height));
        EXPECT_EQ(h.info[12] | h.info[13] << 8, 1);  // planes
        EXPECT_EQ(h.info[14] | h.info[15] << 8, 8);  // bits per pixel
        EXPECT_EQ(u32(h.info + 16), 0u);             // BI_RGB
        EXPECT_EQ(u32(h.info + 20), c.size_image);
        EXPECT_EQ(u32(h.info + 24), 0u);
        EXPECT_EQ(u32(h.info + 28), 0u);
        EXPECT_EQ(u32(h.info + 32), c.clr_used);
        EXPECT_EQ(u32(h.info + 36), 0u);
    }
}

// Runs fn(handle) against a packet socket, so that every write call is one
// message, and returns the sizes of the messages and their bytes.
std::vector<size_t> write_calls(const std::function<int(int)> &fn, int *status, bytes *all = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::vector<size_t> sizes;
    std::thread reader([&] {
        std::vector<uint8_t> buf(70000);
        ssize_t n;
        while ((n = recv(sv[1], buf.data(), buf.size(), 0)) > 0) {
            sizes.push_back(static_cast<size_t>(n));
            if (all != nullptr) all->insert(all->end(), buf.begin(), buf.begin() + n);
        }
    });
    *status = fn(sv[0]);
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return sizes;
}

TEST(bmpout_test, huge_write_chunks) {
    bytes buf(65536 + 10, 0xAB);
    struct {
        uint32_t length;
        std::vector<size_t> calls;
    } cases[] = {
        {0, {}}, {1, {1}}, {32768, {32768}}, {32769, {32768, 1}}, {65536, {32768, 32768}}, {64000, {32768, 31232}},
    };
    for (const auto &c : cases) {
        int status = -1;
        auto calls = write_calls([&](int fd) { return huge_write(fd, buf.data(), c.length); }, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(calls, c.calls) << c.length;
    }
    EXPECT_EQ(huge_write(-1, buf.data(), 10), -1);  // a failed call is a failure
}

TEST(bmpout_test, whole_file_and_padding) {
    // Width 6: rows of 8 bytes, two zero padding bytes each.
    d8_image img;
    std::memset(&img, 0, sizeof img);
    img.hdr.width = 6;
    img.hdr.height = 3;
    img.hdr.palette_bits = 1;
    for (int i = 0; i < 8; i++) img.palette[i] = static_cast<uint8_t>(0x10 + i);
    img.palette[8] = 0xEE;  // beyond 2^1 entries: not written
    uint8_t pixels[18];
    for (int i = 0; i < 18; i++) pixels[i] = static_cast<uint8_t>(i + 1);
    img.image = pixels;
    int status = -1;
    bytes out;
    auto small_calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status, &out);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(out.size(), 14u + 40u + 8u + 24u);
    EXPECT_EQ(small_calls, (std::vector<size_t>{86}));  // a file of one chunk: one call
    EXPECT_EQ(u32(out.data() + 2), out.size());
    EXPECT_EQ(bytes(out.begin() + 54, out.begin() + 62), (bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    EXPECT_EQ(bytes(out.begin() + 62, out.end()),
              (bytes{1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0, 13, 14, 15, 16, 17, 18, 0, 0}));

    // 320 x 200: headers in three writes, the pixels in 32768 + 31232.
    std::vector<uint8_t> big(64000, 3);
    img.hdr.width = 320;
    img.hdr.height = 200;
    img.hdr.palette_bits = 8;
    img.image = big.data();
    auto calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status);
    EXPECT_EQ(calls, (std::vector<size_t>{14, 40, 1024, 32768, 31232}));

    // Padded rows go out in large chunks, not per row: 1001 x 100 -> 100400 bytes.
    std::vector<uint8_t> odd(1001 * 100, 5);
    img.hdr.width = 1001;
    img.hdr.height = 100;
    img.image = odd.data();
    bytes oddout;
    calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status, &oddout);
    EXPECT_EQ(calls, (std::vector<size_t>{14, 40, 1024, 32768, 32768, 32768, 2096}));
    EXPECT_EQ(oddout[1078 + 1000], 5);
    EXPECT_EQ(oddout[1078 + 1001], 0);
    EXPECT_EQ(oddout[1078 + 1004], 5);
    img.image = nullptr;
}

TEST(bmpout_test, padded_rows_exact_across_chunks) {
    // Widths that are no multiple of 4, with rows that straddle the 32 KiB
    // chunks at every offset: each row's pixels, then zero padding, in the
    // order of the image, whatever the chunk held before.
    std::mt19937 rng(5);
    const struct {
        int w, h;
    } cases[] = {{1, 7}, {2, 3}, {3, 40000}, {5, 13109}, {1001, 100}, {8191, 9}, {32767, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.w);
        std::vector<uint8_t> pixels(static_cast<size_t>(c.w) * c.h);
        for (uint8_t &p : pixels) p = static_cast<uint8_t>(1 + rng() % 255);  // never 0, unlike the padding
        d8_image img;
        std::memset(&img, 0, sizeof img);
        img.hdr.width = static_cast<uint16_t>(c.w);
        img.hdr.height = static_cast<uint16_t>(c.h);
        img.hdr.palette_bits = 8;
        img.image = pixels.data();
        int status = -1;
        bytes out;
        auto calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status, &out);
        img.image = nullptr;
        EXPECT_EQ(status, 0);
        const size_t stride = (static_cast<size_t>(c.w) + 3) & ~size_t{3};
        bytes want;
        for (int r = 0; r < c.h; r++) {
            want.insert(want.end(), pixels.begin() + static_cast<ptrdiff_t>(r) * c.w,
                        pixels.begin() + static_cast<ptrdiff_t>(r + 1) * c.w);
            want.resize(want.size() + stride - static_cast<size_t>(c.w), 0);
        }
        ASSERT_EQ(out.size(), 1078 + want.size());
        EXPECT_TRUE(bytes(out.begin() + 1078, out.end()) == want);
        for (size_t i = 3; i + 1 < calls.size(); i++) EXPECT_EQ(calls[i], 32768u) << i;  // whole chunks, the last one apart
    }
}

// The bytes of the anonymous file fd.
bytes file_bytes(int fd) {
    off_t size = lseek(fd, 0, SEEK_END);
    bytes out(static_cast<size_t>(size > 0 ? size : 0));
    if (!out.empty() && pread(fd, out.data(), out.size(), 0) != size) out.clear();
    return out;
}

TEST(bmpout_test, stream_writes_what_bmp_write_writes_in_any_division) {
    // The rows handed over in pieces of any size, some put in place where
    // the rows need no padding: the very bytes of bmp_write.
    std::mt19937 rng(7);
    for (int w : {4, 30, 33, 301, 1024}) {
        for (int h : {1, 3, 250}) {
            d8_image img;
            std::memset(&img, 0, sizeof img);
            img.hdr.width = static_cast<uint16_t>(w);
            img.hdr.height = static_cast<uint16_t>(h);
            img.hdr.palette_bits = 8;
            for (int i = 0; i < 1024; i++) img.palette[i] = static_cast<uint8_t>(i * 7);
            bytes pixels(static_cast<size_t>(w) * h);
            for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 13 + i / 7);
            img.image = pixels.data();
            int whole = memfd_create("whole", 0), streamed = memfd_create("streamed", 0);
            ASSERT_EQ(bmp_write(whole, &img), 0);
            bmp_stream s;
            ASSERT_EQ(bmp_stream_open(&s, streamed, &img), 0);
            for (size_t at = 0; at < pixels.size();) {
                uint32_t n = std::uniform_int_distribution<uint32_t>(1, 9000)(rng);
                if (n > pixels.size() - at) n = static_cast<uint32_t>(pixels.size() - at);
                uint8_t *place = rng() % 2 ? bmp_stream_place(&s, n) : nullptr;
                if (w % 4 != 0) {
                    EXPECT_EQ(place, nullptr);  // padded rows are always copied
                }
                if (place != nullptr) {
                    std::memcpy(place, pixels.data() + at, n);
                    bmp_stream_placed(&s, n);
                } else {
                    bmp_stream_rows(&s, pixels.data() + at, n);
                }
                at += n;
            }
            EXPECT_EQ(bmp_stream_finish(&s), 0);
            EXPECT_EQ(s.chunk, nullptr);
            EXPECT_EQ(file_bytes(streamed), file_bytes(whole)) << w << " x " << h;
            close(whole);
            close(streamed);
        }
    }
}

TEST(bmpout_test, stream_keeps_the_first_failed_write) {
    // A write that fails ends the writing: what comes after is dropped, and
    // the finish says so with the reason.
    d8_image img;
    std::memset(&img, 0, sizeof img);
    img.hdr.width = 640;
    img.hdr.height = 200;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);  // nothing reads: every write fails with EPIPE
    signal(SIGPIPE, SIG_IGN);
    bmp_stream s;
    ASSERT_EQ(bmp_stream_open(&s, fds[0], &img), 0);
    bytes row(640, 1);
    for (int r = 0; r < 200; r++) bmp_stream_rows(&s, row.data(), 640);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(bmp_stream_place(&s, 640), nullptr);
    EXPECT_EQ(bmp_stream_finish(&s), -1);
    EXPECT_EQ(s.err, EPIPE);
    close(fds[0]);
    // No chunk: nothing is held.
    long before = heap_live_blocks();
    heap_fail_nth(1);
    EXPECT_EQ(bmp_stream_open(&s, fds[0], &img), -1);
    heap_fail_nth(0);
    EXPECT_EQ(heap_live_blocks(), before);
    bmp_stream_release(&s);
}

}  // namespace

// BMP output: header values, the chunking of the writes, row padding, the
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
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t u32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A picture of w x h pixels and colours palette entries, palette zero, no
// indices.
d8_picture picture(unsigned w, unsigned h, unsigned colours) {
    d8_picture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.width = w;
    pic.height = h;
    pic.colours = colours;
    pic.type = 16;
    pic.archive_method = -1;
    return pic;
}

// The rows of pixels (w bytes each) in the other order: top row first from
// bottom row first, and back.
bytes flipped(const bytes &pixels, size_t w) {
    bytes out;
    for (size_t r = pixels.size() / w; r > 0; r--) {
        out.insert(out.end(), pixels.begin() + static_cast<ptrdiff_t>((r - 1) * w),
                   pixels.begin() + static_cast<ptrdiff_t>(r * w));
    }
    return out;
}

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
        SCOPED_TRACE(c.bits);
        // The picture of a plain file with these fields, as the decoder
        // gives it (its colours from palette_bits); a picture of no pixels
        // does not decode, so its own is made here.
        d8_picture pic = picture(0, 0, 256);
        if (c.width * c.height > 0) {
            d8enc_fields f;
            f.width = static_cast<uint16_t>(c.width);
            f.height = static_cast<uint16_t>(c.height);
            f.palette_bits = static_cast<uint8_t>(c.bits);
            f.pixels.assign(static_cast<size_t>(c.width) * c.height, 0);
            bytes file = d8enc_build(f);
            ASSERT_EQ(d8_decode_memory(file.data(), file.size(), nullptr, &pic, nullptr), D8_STATUS_OK);
        }
        bmp_headers h;
        bmp_fill_headers(&pic, &h);
        d8_picture_free(&pic);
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

TEST(bmpout_test, writes_are_whole_chunks_of_32768) {
    // The file, headers and colour table first, goes out in chunks of
    // 32768 bytes and one last chunk of the rest: a file of at most one
    // chunk is one write.  A BMP file's size is 2 more than a multiple of
    // 4 (54 bytes of headers, rows and colour table of whole words), so
    // none is exactly one chunk: 32766 bytes is the largest of one write.
    struct {
        unsigned width, height, colours;
        std::vector<size_t> calls;
    } cases[] = {
        {0, 0, 1, {58}},                           // headers and colour table alone
        {4, 8177, 1, {32766}},                     // the largest file of one write
        {4, 8178, 1, {32768, 2}},                  // two bytes more
        {8, 8185, 1, {32768, 32768, 2}},           // two chunks and two bytes
        {320, 200, 256, {32768, 32310}},           // 64000 pixels after 1078 bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.height);
        d8_picture pic = picture(c.width, c.height, c.colours);
        bytes pixels(static_cast<size_t>(c.width) * c.height, 0xAB);
        pic.indices = pixels.data();
        int status = -1;
        bytes out;
        auto calls = write_calls([&](int fd) { return bmp_write(fd, &pic); }, &status, &out);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(out.size(), 54 + 4 * c.colours + pixels.size());
    }
    // A failed call is a failure, with the system's reason.
    d8_picture pic = picture(4, 4, 1);
    bytes pixels(16, 1);
    pic.indices = pixels.data();
    errno = 0;
    EXPECT_EQ(bmp_write(-1, &pic), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(bmpout_test, whole_file_and_padding) {
    // Width 6: rows of 8 bytes, two zero padding bytes each.  The picture
    // is top row first, the file bottom row first: 1 to 6 is its last row.
    d8_picture img = picture(6, 3, 2);
    for (int i = 0; i < 8; i++) img.palette[i] = static_cast<uint8_t>(0x10 + i);
    img.palette[8] = 0xEE;  // beyond 2^1 entries: not written
    bytes pixels(18);
    for (int i = 0; i < 18; i++) pixels[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    bytes top_first = flipped(pixels, 6);
    img.indices = top_first.data();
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

    // 320 x 200: headers, colour table and pixels gathered, 1078 + 64000
    // bytes in 32768 + 32310.
    std::vector<uint8_t> big(64000, 3);
    img = picture(320, 200, 256);
    img.indices = big.data();
    auto calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status);
    EXPECT_EQ(calls, (std::vector<size_t>{32768, 32310}));

    // Padded rows go out in large chunks, not per row: 1001 x 100 -> 1078 + 100400 bytes.
    std::vector<uint8_t> odd(1001 * 100, 5);
    img = picture(1001, 100, 256);
    img.indices = odd.data();
    bytes oddout;
    calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status, &oddout);
    EXPECT_EQ(calls, (std::vector<size_t>{32768, 32768, 32768, 3174}));
    EXPECT_EQ(oddout[1078 + 1000], 5);
    EXPECT_EQ(oddout[1078 + 1001], 0);
    EXPECT_EQ(oddout[1078 + 1004], 5);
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
        d8_picture img = picture(static_cast<unsigned>(c.w), static_cast<unsigned>(c.h), 256);
        img.indices = pixels.data();
        int status = -1;
        bytes out;
        auto calls = write_calls([&](int fd) { return bmp_write(fd, &img); }, &status, &out);
        EXPECT_EQ(status, 0);
        const size_t stride = (static_cast<size_t>(c.w) + 3) & ~size_t{3};
        bytes want;  // the picture's rows bottom row first
        for (int r = c.h - 1; r >= 0; r--) {
            want.insert(want.end(), pixels.begin() + static_cast<ptrdiff_t>(r) * c.w,
                        pixels.begin() + static_cast<ptrdiff_t>(r + 1) * c.w);
            want.resize(want.size() + stride - static_cast<size_t>(c.w), 0);
        }
        ASSERT_EQ(out.size(), 1078 + want.size());
        EXPECT_TRUE(bytes(out.begin() + 1078, out.end()) == want);
        for (size_t i = 0; i + 1 < calls.size(); i++) EXPECT_EQ(calls[i], 32768u) << i;  // whole chunks, the last one apart
        ASSERT_FALSE(calls.empty());
        EXPECT_LE(calls.back(), 32768u);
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
    // The rows handed over in pieces of any size, bottom row first as a
    // file stores them, some put in place where the rows need no padding:
    // the very bytes of bmp_write of the picture, top row first.
    std::mt19937 rng(7);
    for (int w : {4, 30, 33, 301, 1024}) {
        for (int h : {1, 3, 250}) {
            d8_picture img = picture(static_cast<unsigned>(w), static_cast<unsigned>(h), 256);
            for (int i = 0; i < 1024; i++) img.palette[i] = static_cast<uint8_t>(i * 7);
            bytes pixels(static_cast<size_t>(w) * h);
            for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>(i * 13 + i / 7);
            bytes top_first = flipped(pixels, static_cast<size_t>(w));
            img.indices = top_first.data();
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
    d8_picture img = picture(640, 200, 1);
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

// libd8's public calls held against the program: every way in (memory, a
// descriptor, a pipe, a path, streamed rows) gives the BMP that d8tobmp
// writes, a chain of calls with carried masks gives one run's BMPs, and a
// failure is the same status and words from each.
#include <d8/d8.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/bmpout.h"
#include "platform/heap.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string EXE = D8TOBMP_EXE;

// A block-coded picture of flat similar areas: its pixels depend on the
// mask positions.
bytes dithered(int seed, uint16_t w = 16, uint16_t h = 8) { return d8enc_type32(d8enc_blending_picture(w, h, seed)); }

struct fixture {
    std::string name;
    bytes file;
    int status;  // what every call gives
};

// Both types, odd sizes, small palettes, every archive method, and a
// damaged file of each kind.
std::vector<fixture> fixtures(void) {
    d8enc_picture small = d8enc_test_picture(5, 3, 1);
    small.palette.resize(16 * 4);
    small.palette_bits = 4;
    for (uint8_t &px : small.pixels) px &= 15;
    bytes short_pixels = d8enc_type16(d8enc_test_picture(9, 7, 2));
    short_pixels.resize(short_pixels.size() - 3);
    bytes blocks_short = dithered(4, 33, 13);
    blocks_short.resize(blocks_short.size() - 5);
    bytes crc_bad = arjw_archive(dithered(5), 1);
    crc_bad[crc_bad.size() / 2] ^= 0x55;
    std::vector<fixture> f = {
        {"plain 5x3, 16 colours", d8enc_type16(small), D8_STATUS_OK},
        {"plain 320x201", d8enc_type16(d8enc_test_picture(320, 201, 3)), D8_STATUS_OK},
        {"block 33x13", dithered(1, 33, 13), D8_STATUS_OK},
        {"block 640x400", d8enc_type32(d8enc_test_picture(640, 400, 4)), D8_STATUS_OK},
        {"pixel stream short", short_pixels, D8_STATUS_FORMAT},
        {"blocks short", blocks_short, D8_STATUS_FORMAT},
        {"no D8 image", bytes{'h', 'e', 'l', 'l', 'o', '\n'}, D8_STATUS_FORMAT},
        {"empty", bytes{}, D8_STATUS_FORMAT},
        {"archive CRC damaged", crc_bad, D8_STATUS_FORMAT},
    };
    for (int method = 0; method <= 4; method++) {
        f.push_back({"archive method " + std::to_string(method), arjw_archive(dithered(method, 34, 9), method),
                     D8_STATUS_OK});
    }
    return f;
}

// The BMP of a decoded picture, through the program's own writer.
bytes bmp_of(const d8_picture &pic) {
    int fd = memfd_create("bmp", 0);
    EXPECT_EQ(bmp_write(fd, &pic), 0);
    off_t size = lseek(fd, 0, SEEK_END);
    bytes out(static_cast<size_t>(size));
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), size);
    close(fd);
    return out;
}

int memfd_of(const bytes &file) {
    int fd = memfd_create("d8", 0);
    if (!file.empty()) {
        EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The rows of a streamed decode, gathered into a picture (top row first).
struct gathered {
    d8_picture pic;
    bytes rows;  // as they came, bottom row first
    int begins;
};

int gather_begin(void *user, const d8_picture *pic) {
    gathered *g = static_cast<gathered *>(user);
    g->pic = *pic;
    g->begins++;
    return 0;
}

int gather_rows(void *user, const unsigned char *rows, unsigned first_row, unsigned count) {
    gathered *g = static_cast<gathered *>(user);
    EXPECT_EQ(static_cast<size_t>(first_row) * g->pic.width, g->rows.size());  // whole rows, in order
    g->rows.insert(g->rows.end(), rows, rows + static_cast<size_t>(count) * g->pic.width);
    return 0;
}

// What d8tobmp writes for each file, in one run over all of them in the
// given order (names sort as the run takes them), with extra options.
std::vector<bytes> program_bmps(const std::vector<bytes> &files, const std::vector<std::string> &options) {
    std::string dir = testfs_mkdtemp();
    std::vector<std::string> argv = {EXE};
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t i = 0; i < files.size(); i++) {
        char name[32];
        std::snprintf(name, sizeof name, "F%03zu.D8", i);
        testfs_write(dir + "/" + name, files[i]);
    }
    argv.push_back("F*.D8");
    testfs_run(dir, argv);
    std::vector<bytes> out;
    for (size_t i = 0; i < files.size(); i++) {
        char name[32];
        std::snprintf(name, sizeof name, "F%03zu.bmp", i);
        out.push_back(testfs_read(dir + "/" + name));
    }
    testfs_rmtree(dir);
    return out;
}

TEST(libd8_test, every_call_gives_the_programs_bmp_and_words) {
    std::vector<fixture> fx = fixtures();
    std::vector<bytes> files;
    for (const fixture &f : fx) files.push_back(f.file);
    std::vector<bytes> expected = program_bmps(files, {"--independent"});
    std::string dir = testfs_mkdtemp();
    for (size_t i = 0; i < fx.size(); i++) {
        SCOPED_TRACE(fx[i].name);
        const bytes &file = fx[i].file;
        d8_picture pic;
        d8_error err_memory, err_fd, err_pipe, err_file, err_rows;
        // From memory.
        int status = d8_decode_memory(file.data(), file.size(), nullptr, &pic, &err_memory);
        EXPECT_EQ(status, fx[i].status);
        EXPECT_EQ(err_memory.status, status);
        if (status == D8_STATUS_OK) {
            EXPECT_EQ(bmp_of(pic), expected[i]);
        } else {
            EXPECT_TRUE(expected[i].empty());
        }
        d8_picture_free(&pic);
        EXPECT_EQ(pic.indices, nullptr);
        // From a descriptor, left open.
        int fd = memfd_of(file);
        EXPECT_EQ(d8_decode_fd(fd, nullptr, &pic, &err_fd), fx[i].status);
        if (fx[i].status == D8_STATUS_OK) {
            EXPECT_EQ(bmp_of(pic), expected[i]);
        }
        d8_picture_free(&pic);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        close(fd);
        // From a pipe: read like a file.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        if (!file.empty()) {
            ASSERT_EQ(write(p[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
        }
        close(p[1]);
        EXPECT_EQ(d8_decode_fd(p[0], nullptr, &pic, &err_pipe), fx[i].status);
        if (fx[i].status == D8_STATUS_OK) {
            EXPECT_EQ(bmp_of(pic), expected[i]);
        }
        d8_picture_free(&pic);
        close(p[0]);
        // From a path.
        std::string path = dir + "/in";
        testfs_write(path, file);
        EXPECT_EQ(d8_decode_file(path.c_str(), nullptr, &pic, &err_file), fx[i].status);
        if (fx[i].status == D8_STATUS_OK) {
            EXPECT_EQ(bmp_of(pic), expected[i]);
        }
        d8_picture_free(&pic);
        // Streamed, whole rows, bottom first.
        gathered g{};
        d8_row_sink sink = {gather_begin, gather_rows, nullptr, nullptr, nullptr};
        fd = memfd_of(file);
        EXPECT_EQ(d8_decode_rows(fd, nullptr, &sink, &g, &err_rows), fx[i].status);
        close(fd);
        if (fx[i].status == D8_STATUS_OK) {
            EXPECT_EQ(g.begins, 1);
            ASSERT_EQ(g.rows.size(), static_cast<size_t>(g.pic.width) * g.pic.height);
            bytes top(g.rows.size());
            for (unsigned r = 0; r < g.pic.height; r++)
                std::memcpy(top.data() + static_cast<size_t>(g.pic.height - 1 - r) * g.pic.width,
                            g.rows.data() + static_cast<size_t>(r) * g.pic.width, g.pic.width);
            g.pic.indices = top.data();
            EXPECT_EQ(bmp_of(g.pic), expected[i]);
        }
        // Streamed from memory: the same rows.
        gathered m{};
        d8_error err_memory_rows;
        EXPECT_EQ(d8_decode_memory_rows(file.data(), file.size(), nullptr, &sink, &m, &err_memory_rows), fx[i].status);
        if (fx[i].status == D8_STATUS_OK) {
            EXPECT_EQ(m.rows, g.rows);
        }
        // One failure, the same record and words from every call.
        for (const d8_error *e : {&err_fd, &err_pipe, &err_file, &err_rows, &err_memory_rows}) {
            EXPECT_EQ(e->status, err_memory.status);
            EXPECT_EQ(e->why, err_memory.why);
            EXPECT_EQ(e->foreign, err_memory.foreign);
            EXPECT_STREQ(d8_strerror(e), d8_strerror(&err_memory));
        }
    }
    testfs_rmtree(dir);
    EXPECT_EQ(heap_live_blocks(), 0);
}

TEST(libd8_test, the_words_are_the_programs) {
    struct row {
        bytes file;
        const char *words;
        int foreign;
    };
    bytes truncated = dithered(0);
    truncated.resize(30);
    const row rows[] = {
        {bytes{'h', 'i'}, "not a D8 image", 1},
        {bytes{}, "not a D8 image (the file is empty)", 1},
        {truncated, "damaged (the palette ends early)", 0},
        {arjw_archive(bytes{'t', 'e', 'x', 't'}, 0), "the archive's first member PICTURE.D8 is not a D8 image", 1},
    };
    for (const row &r : rows) {
        d8_picture pic;
        d8_error err;
        EXPECT_NE(d8_decode_memory(r.file.data(), r.file.size(), nullptr, &pic, &err), D8_STATUS_OK);
        EXPECT_STREQ(d8_strerror(&err), r.words);
        EXPECT_EQ(err.foreign, r.foreign) << r.words;
    }
    d8_error ok;
    std::memset(&ok, 0, sizeof ok);
    EXPECT_STREQ(d8_strerror(&ok), "success");
    EXPECT_STREQ(d8_version(), D8_VERSION);
}

TEST(libd8_test, carried_masks_give_one_runs_bmps) {
    // A failure part way keeps the blends made before it; a file that
    // fails to load (an archive with a bad CRC) advances nothing.
    bytes cut = dithered(2, 40, 12);
    cut.resize(cut.size() - 9);
    bytes crc_bad = arjw_archive(dithered(3, 40, 12), 1);
    crc_bad[crc_bad.size() - 8] ^= 1;
    const std::vector<bytes> files = {dithered(0, 40, 12), cut, dithered(1, 30, 9), crc_bad, dithered(4, 18, 16),
                                      arjw_archive(dithered(5, 22, 8), 4)};
    std::vector<bytes> expected = program_bmps(files, {});
    d8_masks masks = {0, 0};
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(i);
        d8_picture pic;
        int status = d8_decode_memory(files[i].data(), files[i].size(), &masks, &pic, nullptr);
        if (status == D8_STATUS_OK) {
            EXPECT_EQ(bmp_of(pic), expected[i]);
        } else {
            EXPECT_TRUE(expected[i].empty());
        }
        d8_picture_free(&pic);
        EXPECT_LT(masks.left, 11u);
        EXPECT_LT(masks.up, 7u);
    }
    EXPECT_TRUE(masks.left != 0 || masks.up != 0);  // the chain has blended
}

TEST(libd8_test, a_failed_allocation_is_a_status_at_every_point) {
    const bytes files[] = {dithered(1, 64, 20), d8enc_type16(d8enc_test_picture(40, 30, 1)),
                           arjw_archive(dithered(2, 30, 10), 1), arjw_archive(dithered(2, 30, 10), 0)};
    for (const bytes &file : files) {
        d8_picture pic;
        unsigned long before = heap_requests();
        ASSERT_EQ(d8_decode_memory(file.data(), file.size(), nullptr, &pic, nullptr), D8_STATUS_OK);
        long requests = static_cast<long>(heap_requests() - before);
        bytes whole = bmp_of(pic);
        d8_picture_free(&pic);
        for (long n = 1; n <= requests; n++) {
            SCOPED_TRACE(n);
            d8_error err;
            heap_fail_nth(n);
            int status = d8_decode_memory(file.data(), file.size(), nullptr, &pic, &err);
            heap_fail_nth(0);
            EXPECT_EQ(status, D8_STATUS_MEMORY);
            EXPECT_EQ(pic.indices, nullptr);
            EXPECT_EQ(std::strncmp(d8_strerror(&err), "out of memory", 13), 0) << d8_strerror(&err);
            EXPECT_EQ(heap_live_blocks(), 0);
        }
        ASSERT_EQ(d8_decode_memory(file.data(), file.size(), nullptr, &pic, nullptr), D8_STATUS_OK);
        EXPECT_EQ(bmp_of(pic), whole);
        d8_picture_free(&pic);
    }
}

TEST(libd8_test, threads_see_pure_calls) {
    // Each thread decodes its own chain of files, from memory and from a
    // descriptor, freeing as it goes: every picture is what one thread
    // alone gets, and every chain's positions are its own.
    const std::vector<bytes> files = {dithered(0, 40, 12), arjw_archive(dithered(1, 30, 9), 1),
                                      d8enc_type16(d8enc_test_picture(64, 48, 2)), dithered(3, 50, 20)};
    std::vector<bytes> want;
    d8_masks want_masks = {0, 0};
    for (const bytes &f : files) {
        d8_picture pic;
        ASSERT_EQ(d8_decode_memory(f.data(), f.size(), &want_masks, &pic, nullptr), D8_STATUS_OK);
        want.emplace_back(pic.indices, pic.indices + static_cast<size_t>(pic.width) * pic.height);
        d8_picture_free(&pic);
    }
    constexpr int THREADS = 4;
    int wrong[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; round++) {
                d8_masks masks = {0, 0};
                for (size_t i = 0; i < files.size(); i++) {
                    d8_picture pic;
                    int status;
                    if ((round + t) % 2 == 0) {
                        status = d8_decode_memory(files[i].data(), files[i].size(), &masks, &pic, nullptr);
                    } else {
                        int fd = memfd_create("t", 0);
                        ssize_t n = write(fd, files[i].data(), files[i].size());
                        lseek(fd, 0, SEEK_SET);
                        status = n == static_cast<ssize_t>(files[i].size()) ? d8_decode_fd(fd, &masks, &pic, nullptr)
                                                                            : -1;
                        close(fd);
                    }
                    if (status != D8_STATUS_OK ||
                        bytes(pic.indices, pic.indices + static_cast<size_t>(pic.width) * pic.height) != want[i]) {
                        wrong[t]++;
                    }
                    d8_picture_free(&pic);
                }
                if (masks.left != want_masks.left || masks.up != want_masks.up) wrong[t]++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(wrong[t], 0) << t;
}

int stop_at_begin(void *, const d8_picture *) { return 1; }
int no_rows(void *, const unsigned char *, unsigned, unsigned) { return 0; }

int note_header(void *user, const d8_picture *pic) {
    *static_cast<d8_picture *>(user) = *pic;
    return 1;  // the header is all that is wanted
}

TEST(libd8_test, a_probe_reads_the_header_and_palette_alone) {
    // What a viewer wants before the pixels: the size, the type and the
    // palette, for a plain file and an archive of each kind.
    d8enc_picture p = d8enc_test_picture(77, 33, 5);
    const bytes files[] = {d8enc_type16(p), d8enc_type32(p), arjw_archive(d8enc_type32(p), 1),
                           arjw_archive(d8enc_type16(p), 4)};
    for (const bytes &file : files) {
        d8_picture head;
        std::memset(&head, 0, sizeof head);
        d8_row_sink probe = {note_header, no_rows, nullptr, nullptr, nullptr};
        d8_error err;
        EXPECT_EQ(d8_decode_memory_rows(file.data(), file.size(), nullptr, &probe, &head, &err), D8_STATUS_STOPPED);
        d8_picture whole;
        ASSERT_EQ(d8_decode_memory(file.data(), file.size(), nullptr, &whole, nullptr), D8_STATUS_OK);
        EXPECT_EQ(head.width, 77u);
        EXPECT_EQ(head.height, 33u);
        EXPECT_EQ(head.type, whole.type);
        EXPECT_EQ(head.colours, whole.colours);
        EXPECT_EQ(head.archive_method, whole.archive_method);
        EXPECT_EQ(std::memcmp(head.palette, whole.palette, sizeof head.palette), 0);
        EXPECT_EQ(head.indices, nullptr);
        d8_picture_free(&whole);
    }
}

TEST(libd8_test, damage_to_the_heap_and_a_stopping_sink_are_statuses) {
    bytes file = dithered(0);
    int fd = memfd_of(file);
    d8_row_sink stop = {stop_at_begin, no_rows, nullptr, nullptr, nullptr};
    d8_error err;
    EXPECT_EQ(d8_decode_rows(fd, nullptr, &stop, nullptr, &err), D8_STATUS_STOPPED);
    EXPECT_EQ(err.why, D8_WHY_STOPPED);
    close(fd);
    // A release that meets damage inside the library returns a status; the
    // program decides to end.
    EXPECT_EXIT(
        {
            uint8_t *p = static_cast<uint8_t *>(heap_alloc(16));
            p[16] ^= 0xFF;  // one byte past the end, into the guard
            heap_free(p);
            d8_picture pic;
            d8_error e;
            int status = d8_decode_memory(file.data(), file.size(), nullptr, &pic, &e);
            std::exit(status == D8_STATUS_MEMORY && e.why == D8_WHY_HEAP ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
    d8_picture pic;
    EXPECT_EQ(d8_decode_fd(-1, nullptr, &pic, &err), D8_STATUS_READ);
    EXPECT_EQ(err.why, D8_WHY_ARGUMENT);
}

}  // namespace

// A sink that takes every row and keeps nothing.
int drop_rows(void *, const unsigned char *, unsigned, unsigned) { return 0; }

TEST(libd8_test, counts_are_a_fact_of_the_file_and_give_the_decodes_end) {
    // From every start the decode ends where the counts say; the count
    // gives the decode's status, reason and counts without decoding.  A
    // file that fails to load makes no blend, one that fails part way
    // those before its failure.
    std::vector<fixture> files = fixtures();
    bytes trailing = dithered(6, 40, 12);
    trailing.push_back(0);
    bytes cut = dithered(7, 40, 12);
    cut.resize(cut.size() - 40);  // fails to load: the pixel stream ends early
    bytes part = dithered(8, 64, 32);
    uint32_t pixel_size;
    std::memcpy(&pixel_size, part.data() + 20, 4);  // little-endian, as this machine
    pixel_size -= 9;  // the header claims 9 bytes fewer: the last band runs short
    std::memcpy(part.data() + 20, &pixel_size, 4);
    part.resize(part.size() - 9);
    files.push_back({"byte after the pixel stream", trailing, D8_STATUS_FORMAT});
    files.push_back({"pixel stream cut", cut, D8_STATUS_FORMAT});
    files.push_back({"blocks run short part way", part, D8_STATUS_FORMAT});
    files.push_back({"many blends", dithered(9, 200, 64), D8_STATUS_OK});
    const d8_row_sink sink = {nullptr, drop_rows, nullptr, nullptr, nullptr};
    unsigned long long most = 0;
    int part_way = 0;
    for (const fixture &f : files) {
        SCOPED_TRACE(f.name);
        int fd = memfd_of(f.file);
        d8_blends counted = {9, 9};
        d8_error count_err;
        int count_status = d8_count_fd(fd, f.file.size(), 0, nullptr, nullptr, &counted, &count_err);
        for (unsigned flags : {0u, D8_COUNT_QUICK}) {
            // The quick count stops at a type-16 header: its status says so.
            d8_blends in_memory = {9, 9};
            int status = d8_count_memory(f.file.data(), f.file.size(), flags, nullptr, nullptr, &in_memory, nullptr);
            EXPECT_TRUE(status == count_status || (flags != 0 && status == D8_STATUS_STOPPED)) << status;
            EXPECT_EQ(in_memory.left, counted.left);
            EXPECT_EQ(in_memory.up, counted.up);
        }
        for (unsigned start = 0; start < 77; start += 13) {
            d8_masks masks = {start % 11, start % 7};
            d8_blends blends = {9, 9};
            d8_error err;
            lseek(fd, 0, SEEK_SET);
            int status = d8_decode_rows_counted(fd, f.file.size(), &masks, &sink, nullptr, &blends, &err);
            EXPECT_EQ(status, f.status);
            EXPECT_EQ(count_status, status);
            EXPECT_EQ(count_err.why, err.why);
            EXPECT_EQ(blends.left, counted.left);
            EXPECT_EQ(blends.up, counted.up);
            EXPECT_EQ(masks.left, (start % 11 + counted.left) % 11);
            EXPECT_EQ(masks.up, (start % 7 + counted.up) % 7);
        }
        if (f.status != D8_STATUS_OK && counted.left + counted.up > 0) part_way = 1;
        most = std::max(most, counted.left);
        close(fd);
    }
    EXPECT_TRUE(part_way);  // a failure part way keeps its blends
    EXPECT_GT(most, 11u);   // raw counts, not positions
}

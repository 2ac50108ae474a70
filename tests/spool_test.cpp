// The spool of standard input (app/spool.h), fed through real pipes by a
// writer child: endless inputs stop at what their first bytes or headers
// allow, every input gets from the spool the loader's verdict it gets
// from a file of the same bytes, a claim past the file-size limit is said
// as the input's, and failed reads keep their errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d8/spool.h"
#include "arj/arjhdr.h"
#include "arj/crc32.h"
#include "d8/decomp8.h"
#include "tests/support/testfs.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"

namespace {

using bytes = std::vector<uint8_t>;

// The endless tail of the inputs that never end: what yes(1) writes.
constexpr char JUNK[] = "y\n";
constexpr size_t JUNK_FILE_TAIL = 256 * 1024;  // of it, in the file a verdict is compared with

bytes junk(size_t n) {
    bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(JUNK[i % 2]);
    return out;
}

bytes cat(const bytes &a, const bytes &b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

bytes prefix(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + static_cast<long>(n < b.size() ? n : b.size())); }

// A child writing head and then, when endless, JUNK for ever into a pipe;
// once the reader has closed its end it says how many bytes it managed
// to write.
struct writer {
    pid_t pid = -1;
    int fd = -1;      // the pipe's reading end, for the spool
    int report = -1;  // the child's count arrives here
};

void write_all(int fd, const uint8_t *p, size_t n, uint64_t *written) {
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        p += put;
        n -= static_cast<size_t>(put);
        *written += static_cast<uint64_t>(put);
    }
}

writer start_writer(const bytes &head, bool endless, bool nonblocking = false) {
    int data[2], report[2];
    if (pipe(data) != 0 || pipe(report) != 0) std::abort();
    writer w;
    w.pid = fork();
    if (w.pid < 0) std::abort();
    if (w.pid == 0) {
        signal(SIGPIPE, SIG_IGN);  // a closed reader shows as EPIPE
        close(data[0]);
        close(report[0]);
        uint64_t written = 0;
        write_all(data[1], head.data(), head.size(), &written);
        bytes tail = junk(4096);
        uint64_t before = written + 1;
        while (endless && written != before) {
            before = written;
            write_all(data[1], tail.data(), tail.size(), &written);
        }
        close(data[1]);
        ssize_t ignored = write(report[1], &written, sizeof written);
        (void)ignored;
        _exit(0);
    }
    close(data[1]);
    close(report[1]);
    if (nonblocking) fcntl(data[0], F_SETFL, fcntl(data[0], F_GETFL) | O_NONBLOCK);
    w.fd = data[0];
    w.report = report[0];
    return w;
}

// Closes the reading end and returns what the child wrote.
uint64_t finish_writer(writer *w) {
    if (w->fd >= 0) close(w->fd);
    w->fd = -1;
    uint64_t written = 0;
    if (read(w->report, &written, sizeof written) != static_cast<ssize_t>(sizeof written)) written = UINT64_MAX;
    close(w->report);
    int status = 0;
    waitpid(w->pid, &status, 0);
    return written;
}

// The spool's bytes, read beside its stream (which stays unread).
bytes spool_bytes(FILE *f) {
    bytes out;
    uint8_t buf[65536];
    for (off_t at = 0;;) {
        ssize_t got = pread(fileno(f), buf, sizeof buf, at);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
        at += got;
    }
    return out;
}

// What the loader and the decoder make of a stream, flattened.
struct verdict {
    int load = -1;
    int decode = -1;
    int why = -1;
    int arj_status = -1;
    bytes header;
    bytes pixels;
};

verdict judge(FILE *f) {
    verdict v;
    d8_image img;
    std::memset(&img, 0, sizeof img);
    v.load = d8_read(&img, f, nullptr);
    if (v.load == D8_OK) {
        v.header.assign(reinterpret_cast<const uint8_t *>(&img.hdr),
                        reinterpret_cast<const uint8_t *>(&img.hdr) + sizeof img.hdr);
        v.decode = d8_decompress(&img);
        if (v.decode == D8_OK) {
            size_t n = static_cast<size_t>(img.hdr.width) * img.hdr.height;
            v.pixels.assign(img.image, img.image + n);
        }
    }
    d8_detail d;
    d8_last_detail(&d);
    v.why = d.why;
    v.arj_status = d.arj_status;
    d8_free(&img);
    return v;
}

// The verdict on a regular file of these bytes.
verdict judge_file(const bytes &content) {
    std::string dir = testfs_mkdtemp();
    std::string path = dir + "/input";
    testfs_write(path, content);
    FILE *f = std::fopen(path.c_str(), "rb");
    verdict v = f != nullptr ? judge(f) : verdict{};
    testfs_rmtree(dir);
    return v;
}

void expect_same(const verdict &a, const verdict &b) {
    EXPECT_EQ(a.load, b.load);
    EXPECT_EQ(a.decode, b.decode);
    EXPECT_EQ(a.why, b.why);
    EXPECT_EQ(a.arj_status, b.arj_status);
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.pixels, b.pixels);
}

// The extractor's work arrays are gone after a spool: d8_read makes its own.
void expect_arrays_released(void) {
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(filename, nullptr);
    EXPECT_EQ(crc32_table, nullptr);
}

// Fixtures.
bytes raw_file(uint16_t w, uint16_t h, int seed) { return d8enc_type16(d8enc_test_picture(w, h, seed)); }
bytes block_file(uint16_t w, uint16_t h, int seed) { return d8enc_type32_exact(d8enc_test_picture(w, h, seed)); }
bytes archive(int method) { return arjw_archive(raw_file(61, 37, method), method); }

// An archive whose main header carries two extended headers of 60000
// bytes: the first member's header begins past twice the first prefix.
bytes archive_long_headers(void) {
    arjw_member main_hdr = arjw_main_header();
    main_hdr.ext_headers = {bytes(60000, 0x11), bytes(60000, 0x22)};
    arjw_member m;
    m.method = 1;
    m.name = "PICTURE.D8";
    m.data = raw_file(40, 30, 7);
    return arjw_archive(main_hdr, {m});
}

// The offset where the first member's data ends: the end header (4
// bytes) follows it.
size_t member_end(const bytes &arc) { return arc.size() - arjw_end_header().size(); }

// A header whose picture cannot decode (width 0) but that claims 16 MiB.
bytes doomed_header(void) {
    d8enc_fields f;
    f.width = 0;
    f.height = 5;
    f.auto_sizes = false;
    f.pixel_size = 16u << 20;
    return d8enc_build(f);
}

// A header the loader refuses: type 7, with a 16 MiB claim.
bytes bad_type_header(void) {
    d8enc_fields f;
    f.type = 7;
    f.width = 4;
    f.height = 4;
    f.auto_sizes = false;
    f.pixel_size = 16u << 20;
    return d8enc_build(f);
}

struct endless_row {
    const char *name;
    bytes head;        // then JUNK for ever
    int kind;
    int end;
    uint64_t spooled;  // exactly, or at most when at_most
    bool at_most;
};

TEST(spool_test, endless_inputs_stop_at_their_bound) {
    bytes raw = raw_file(37, 23, 1);
    bytes block = block_file(64, 48, 2);
    bytes longh = archive_long_headers();
    bytes main_open = arjw_header(arjw_main_header());
    main_open.resize(main_open.size() - 2);  // its extended headers go on into the junk
    std::vector<endless_row> rows = {
        {"yes", {}, SPOOL_KIND_FOREIGN, SPOOL_END_PREFIX, SPOOL_FIRST_READ, true},
        {"d8 raw", raw, SPOOL_KIND_D8, SPOOL_END_CLAIM, raw.size() + 1, false},
        {"d8 block-coded", block, SPOOL_KIND_D8, SPOOL_END_CLAIM, block.size() + 1, false},
        {"d8 doomed by its header", doomed_header(), SPOOL_KIND_D8, SPOOL_END_PREFIX, SPOOL_FIRST_READ, true},
        {"d8 refused by its header", bad_type_header(), SPOOL_KIND_D8, SPOOL_END_PREFIX, SPOOL_FIRST_READ, true},
        {"arj long headers", longh, SPOOL_KIND_ARJ, SPOOL_END_CLAIM, member_end(longh) + 1, false},
        {"arj no main header", {0x60, 0xEA}, SPOOL_KIND_ARJ, SPOOL_END_PREFIX, SPOOL_ARJ_PREFIX, false},
        {"arj headers without end", main_open, SPOOL_KIND_ARJ, SPOOL_END_HEADERS, SPOOL_ARJ_HEADERS_MAX, false},
    };
    for (int method = 0; method <= ARJW_METHOD_MAX; method++) {
        bytes arc = archive(method);
        rows.push_back({"arj", arc, SPOOL_KIND_ARJ, SPOOL_END_CLAIM, member_end(arc) + 1, false});
    }
    for (const endless_row &row : rows) {
        SCOPED_TRACE(row.name);
        writer w = start_writer(row.head, true);
        long pipe_size = fcntl(w.fd, F_GETPIPE_SZ);
        spool_result r;
        FILE *f = spool_input(w.fd, &r);
        uint64_t written = finish_writer(&w);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(r.status, SPOOL_OK);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.end, row.end);
        if (row.at_most) EXPECT_LE(r.spooled, row.spooled);
        else EXPECT_EQ(r.spooled, row.spooled);
        // Nothing is read past the bound but for the first read (or the
        // last prefix an archive's headers were parsed on), and the writer
        // got no further than the pipe holds beyond that.
        uint64_t window = SPOOL_FIRST_READ;
        if (row.kind == SPOOL_KIND_ARJ) {
            window = SPOOL_ARJ_PREFIX;
            while (window < r.spooled && window < SPOOL_ARJ_HEADERS_MAX) window *= 2;
        }
        EXPECT_LE(r.taken, r.spooled > window ? r.spooled : window);
        ASSERT_NE(written, UINT64_MAX);
        EXPECT_LE(written, r.taken + static_cast<uint64_t>(pipe_size));
        bytes input = cat(row.head, junk(r.spooled + 2));
        bytes held = spool_bytes(f);
        EXPECT_EQ(held.size(), r.spooled);
        EXPECT_EQ(held, prefix(input, held.size()));
        expect_arrays_released();
        expect_same(judge(f), judge_file(cat(row.head, junk(JUNK_FILE_TAIL))));
    }
}

TEST(spool_test, dev_zero_is_judged_on_its_first_read) {
    int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    spool_result r;
    FILE *f = spool_input(fd, &r);
    close(fd);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.kind, SPOOL_KIND_FOREIGN);
    EXPECT_EQ(r.end, SPOOL_END_PREFIX);
    EXPECT_LE(r.taken, SPOOL_FIRST_READ);
    EXPECT_LE(r.spooled, r.taken);
    verdict v = judge(f);
    EXPECT_EQ(v.load, D8_ERR_FORMAT);
    EXPECT_EQ(v.why, D8_WHY_MAGIC);
}

struct piped_row {
    const char *name;
    bytes content;  // all the writer writes
    bool good;      // converts
    bool nonblocking = false;  // the pipe's reading end in non-blocking mode
};

TEST(spool_test, piped_inputs_get_the_verdict_of_a_file) {
    bytes block = block_file(80, 44, 3);
    bytes packed = archive(1);
    bytes trailing_junk = cat(raw_file(20, 10, 4), junk(3));
    bytes short_header = {'G', 'd', 'b', 'G', 16, 0, 0, 0, 4, 0};
    d8enc_fields big_palette;
    big_palette.width = 2;
    big_palette.height = 2;
    big_palette.auto_sizes = false;
    big_palette.palette_size = 2000;
    std::vector<piped_row> rows = {
        {"d8 raw", raw_file(99, 70, 5), true},
        {"d8 block-coded", block, true},
        {"d8 block-coded, non-blocking pipe", block, true, true},
        {"arj long headers", archive_long_headers(), true},
        {"d8 cut", prefix(block, block.size() * 3 / 5), false},
        {"d8 with bytes after it", trailing_junk, false},
        {"d8 short header", short_header, false},
        {"d8 doomed by its header", doomed_header(), false},
        {"d8 palette too large", d8enc_build(big_palette), false},
        {"arj cut in its data", prefix(packed, packed.size() - 40), false},
        {"arj cut in its headers", prefix(packed, 20), false},
        {"not a d8 image", bytes(5000, 'x'), false},
        {"empty", {}, false},
    };
    for (int method = 0; method <= ARJW_METHOD_MAX; method++) rows.push_back({"arj", archive(method), true});
    for (const piped_row &row : rows) {
        SCOPED_TRACE(row.name);
        writer w = start_writer(row.content, false, row.nonblocking);
        spool_result r;
        FILE *f = spool_input(w.fd, &r);
        finish_writer(&w);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(r.status, SPOOL_OK);
        EXPECT_LE(r.spooled, row.content.size());
        EXPECT_EQ(spool_bytes(f), prefix(row.content, r.spooled));
        verdict piped = judge(f);
        verdict filed = judge_file(row.content);
        expect_same(piped, filed);
        EXPECT_EQ(piped.load == D8_OK && piped.decode == D8_OK, row.good);
    }
}

struct limit_row {
    const char *name;
    bytes content;
    long limit;        // RLIMIT_FSIZE while spooling
    int status;
    uint64_t claimed;
};

TEST(spool_test, a_claim_past_the_file_size_limit_is_the_inputs) {
    bytes big = raw_file(1024, 512, 6);
    bytes stored = arjw_archive(big, 0);
    std::vector<limit_row> rows = {
        {"d8", big, 64 * 1024, SPOOL_ERR_CLAIM, big.size()},
        {"arj stored member", stored, 128 * 1024, SPOOL_ERR_CLAIM, member_end(stored)},
        {"no room for the first read", bytes(100, 'x'), 0, SPOOL_ERR_WRITE, 0},
        {"no room for an archive's headers", stored, 16 * 1024, SPOOL_ERR_WRITE, 0},
    };
    for (const limit_row &row : rows) {
        SCOPED_TRACE(row.name);
        writer w = start_writer(row.content, false);
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit lim = old;
        lim.rlim_cur = static_cast<rlim_t>(row.limit);
        void (*old_xfsz)(int) = signal(SIGXFSZ, SIG_IGN);  // as the program runs: a write fails with EFBIG
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        spool_result r;
        FILE *f = spool_input(w.fd, &r);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_xfsz);
        finish_writer(&w);
        EXPECT_EQ(f, nullptr);
        if (f != nullptr) std::fclose(f);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.sys_errno, EFBIG);
        EXPECT_EQ(r.claimed, row.claimed);
        EXPECT_LE(r.spooled, static_cast<uint64_t>(row.limit));
        expect_arrays_released();
    }
}

TEST(spool_test, a_failed_read_keeps_its_errno) {
    struct row {
        const char *name;
        int fd;
        int err;
    };
    std::string dir = testfs_mkdtemp();
    row rows[] = {
        {"a directory", open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), EISDIR},
        {"a descriptor open for writing", open("/dev/null", O_WRONLY | O_CLOEXEC), EBADF},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.name);
        ASSERT_GE(t.fd, 0);
        spool_result r;
        FILE *f = spool_input(t.fd, &r);
        close(t.fd);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(r.status, SPOOL_ERR_READ);
        EXPECT_EQ(r.sys_errno, t.err);
    }
    testfs_rmtree(dir);
}

TEST(spool_test, a_regular_file_is_read_in_place_from_its_start_only) {
    bytes block = block_file(30, 20, 8);
    bytes content = cat(bytes(10, 'z'), block);
    std::string dir = testfs_mkdtemp();
    std::string path = dir + "/input";
    testfs_write(path, content);
    struct row {
        const char *name;
        off_t at;
        int kind;
        uint64_t spooled;
        int load;
    } rows[] = {
        {"at its start", 0, SPOOL_KIND_FILE, 0, D8_ERR_FORMAT},
        {"past its start", 10, SPOOL_KIND_D8, block.size(), D8_OK},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.name);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, t.at, SEEK_SET), t.at);
        spool_result r;
        FILE *f = spool_input(fd, &r);
        close(fd);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(r.kind, t.kind);
        EXPECT_EQ(r.spooled, t.spooled);
        EXPECT_EQ(judge(f).load, t.load);
    }
    testfs_rmtree(dir);
}

}  // namespace

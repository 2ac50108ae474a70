// Extraction of the first member: checks, stored copy, statuses, CRC
// verdict and the hooks' calls.
#include "arj/arjunpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "arj/arjhdr.h"
#include "arj/crc32.h"
#include "arj/window.h"
#include "platform/heap.h"
#include "tests/arj/hookrec.h"
#include "tests/support/faultstream.h"
#include "tools/arjwrite.h"
#include "tools/d8enc.h"
#include "tools/m1enc.h"

namespace {

using bytes = std::vector<uint8_t>;

struct outcome {
    int status;
    long end_pos;  // position of the stream after the extraction
};

outcome extract(const bytes &file, int open_result = 1, long writes_taken = -1) {
    hookrec_reset(open_result, writes_taken);
    FILE *f = hookrec_stream(file);
    EXPECT_NE(f, nullptr);
    outcome o;
    o.status = hookrec_unpack(f);
    o.end_pos = std::ftell(f);
    std::fclose(f);
    return o;
}

bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    return b;
}

arjw_member member_of(const bytes &data, int method) {
    arjw_member m;
    m.name = "PIC.D8";
    m.method = static_cast<uint8_t>(method);
    m.data = data;
    return m;
}

bytes archive_of(const std::vector<arjw_member> &members) {
    return arjw_archive(arjw_main_header(), members);
}

// The main header padded by its comment so the first member's data starts
// at file position data_pos.
arjw_member main_header_for(const arjw_member &m, size_t data_pos) {
    arjw_member main_hdr = arjw_main_header();
    main_hdr.name = "";
    size_t used = arjw_header(main_hdr).size() + arjw_header(m).size();
    EXPECT_LE(used, data_pos);
    main_hdr.comment = std::string(data_pos - used, 'c');
    return main_hdr;
}

// h with its comment lengthened so that its body is body bytes (2 bytes
// of magic, 2 of size, 4 of CRC and the 2 of the empty list of extended
// headers frame it).
arjw_member with_body(arjw_member h, size_t body) {
    size_t now = arjw_header(h).size() - 10;
    EXPECT_LE(now, body);
    h.comment += std::string(body - now, 'c');
    EXPECT_EQ(arjw_header(h).size() - 10, body);
    return h;
}

}  // namespace

TEST(arjunpack_test, member_checks_in_order) {
    bytes data = pattern(300);
    struct row {
        const char *what;
        std::function<void(arjw_member &)> change;
        int expected;
        const char *mode;  // open mode, or null when the output is never opened
    } rows[] = {
        {"plain", [](arjw_member &) {}, ARJ_OK, "wb"},
        {"version 4 and encrypted: version first",
         [](arjw_member &m) { m.version_needed = 4; m.flags = ARJ_FLAG_ENCRYPTED; }, ARJ_ERR_VERSION, nullptr},
        {"version 3", [](arjw_member &m) { m.version_needed = 3; }, ARJ_OK, "wb"},
        {"encrypted and method 5: encryption first",
         [](arjw_member &m) { m.flags = ARJ_FLAG_ENCRYPTED; m.method = 5; }, ARJ_ERR_ENCRYPTED, nullptr},
        {"method 5 and file type 2: method first",
         [](arjw_member &m) { m.method = 5; m.raw_packed = true; m.packed = bytes(9, 1); m.file_type = 2; },
         ARJ_ERR_METHOD, nullptr},
        {"method 4 from archiver version 1", [](arjw_member &m) { m.method = 4; m.archiver_version = 1; },
         ARJ_ERR_METHOD, nullptr},
        {"method 4 from archiver version 2", [](arjw_member &m) { m.method = 4; m.archiver_version = 2; },
         ARJ_OK, "wb"},
        {"file type 2", [](arjw_member &m) { m.file_type = 2; }, ARJ_ERR_FILE_TYPE, nullptr},
        {"text from host 2", [](arjw_member &m) { m.host_system = 2; m.file_type = 1; }, ARJ_OK, "w"},
        {"binary from host 2", [](arjw_member &m) { m.host_system = 2; }, ARJ_ERR_FOREIGN_BINARY, "wb"},
        {"binary from host 2, wrong CRC",
         [](arjw_member &m) { m.host_system = 2; m.auto_crc = false; m.crc = 1; }, ARJ_ERR_DATA_CRC, "wb"},
        {"wrong CRC", [](arjw_member &m) { m.auto_crc = false; m.crc = 1; }, ARJ_ERR_DATA_CRC, "wb"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        arjw_member m = member_of(data, 1);
        r.change(m);
        bytes file = archive_of({m});
        outcome o = extract(file);
        EXPECT_EQ(o.status, r.expected);
        if (r.mode == nullptr) {
            EXPECT_EQ(hookrec_sequence(), "");
            // Refused: the data was skipped, the end header is next.
            EXPECT_EQ(o.end_pos, static_cast<long>(file.size() - arjw_end_header().size()));
        } else {
            EXPECT_EQ(hookrec.events.front().kind, HOOK_OPEN);
            EXPECT_EQ(hookrec.events.front().name, "PIC.D8");
            EXPECT_EQ(hookrec.events.front().mode, r.mode);
            EXPECT_EQ(hookrec.events.back().kind, HOOK_CLOSE);
            EXPECT_EQ(hookrec_output(), data);  // delivered whole before the verdict
        }
    }
}

TEST(arjunpack_test, failed_open_skips_the_data) {
    bytes file = archive_of({member_of(pattern(100), 0)});
    outcome o = extract(file, 0);
    EXPECT_EQ(o.status, ARJ_ERR_OPEN);
    EXPECT_EQ(hookrec_sequence(), "open:PIC.D8:wb");
    EXPECT_EQ(o.end_pos, static_cast<long>(file.size() - arjw_end_header().size()));

    // Without a record of hooks there is no output to open: the same.
    FILE *f = hookrec_stream(file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(arj_unpack_first(f, nullptr, nullptr), ARJ_ERR_OPEN);
    EXPECT_EQ(std::ftell(f), static_cast<long>(file.size() - arjw_end_header().size()));
    std::fclose(f);
}

TEST(arjunpack_test, the_hooks_serve_one_extraction) {
    // Every call of an extraction reaches the record and user pointer it
    // was given, never the ones installed before it; a record without a
    // progress hook gets the same calls but those.  Once it returns, on
    // any outcome, no hooks are installed: nothing of the extractor can
    // reach the caller's output or user pointer afterwards.
    bytes data = pattern(9000);
    arjw_member bad_crc = member_of(data, 1);
    bad_crc.auto_crc = false;
    bad_crc.crc = 1;
    arjw_member refused = member_of(data, 0);
    refused.flags = ARJ_FLAG_ENCRYPTED;
    struct row {
        const char *what;
        bytes file;
        int expected;
    } rows[] = {
        {"stored", archive_of({member_of(data, 0)}), ARJ_OK},
        {"method 1", arjw_archive(data, 1), ARJ_OK},
        {"method 4", arjw_archive(data, 4), ARJ_OK},
        {"data CRC wrong", archive_of({bad_crc}), ARJ_ERR_DATA_CRC},
        {"member refused", archive_of({refused}), ARJ_ERR_ENCRYPTED},
        {"no archive", bytes(100, 0x55), ARJ_ERR_READ},
    };
    const arj_hooks no_progress = {HOOKREC_HOOKS.open, HOOKREC_HOOKS.write, HOOKREC_HOOKS.close, nullptr};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(extract(r.file).status, r.expected);
        const hookrec_state reference = hookrec;  // the calls through the tests' record
        std::string without_progress;
        std::istringstream words(hookrec_sequence(reference));
        for (std::string w; words >> w;) {
            if (w == "p") continue;
            without_progress += without_progress.empty() ? w : " " + w;
        }
        for (const arj_hooks *hooks : {&HOOKREC_HOOKS, &no_progress}) {
            SCOPED_TRACE(hooks == &no_progress ? "no progress hook" : "all four hooks");
            hookrec_reset();  // installed before the call, and not to be reached
            hookrec_state mine;
            FILE *f = hookrec_stream(r.file);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(arj_unpack_first(f, hooks, &mine), r.expected);
            std::fclose(f);
            EXPECT_TRUE(hookrec.events.empty());
            EXPECT_EQ(hookrec_sequence(mine), hooks == &no_progress ? without_progress : hookrec_sequence(reference));
            EXPECT_EQ(hookrec_output(mine), hookrec_output(reference));

            size_t calls = mine.events.size();
            const uint8_t byte = 0;
            EXPECT_EQ(arj_call_open("N", "wb"), 0);
            EXPECT_EQ(arj_call_write(&byte, 1, 1, 1), 0);
            arj_call_close(1);
            arj_call_input4k();
            EXPECT_EQ(mine.events.size(), calls);
            EXPECT_TRUE(hookrec.events.empty());
        }
    }
}

TEST(arjunpack_test, the_open_hook_learns_the_member) {
    // What arj_opened_member tells the open hook: the method, the sizes the
    // header claims, of a stored member the bytes the file holds, and the
    // name after its fix-ups.
    bytes data = pattern(5000);
    struct row {
        const char *what;
        int method;
        size_t cut;  // bytes of data the file keeps; 0: all
        uint8_t flags;
        const char *name;  // in the header
        uint32_t stored_in_file;
        const char *expected_name;
    } rows[] = {
        {"stored", 0, 0, 0, "PIC.D8", 5000, "PIC.D8"},
        {"stored, cut short", 0, 3000, 0, "PIC.D8", 3000, "PIC.D8"},
        {"method 1", 1, 0, 0, "PIC.D8", 0, "PIC.D8"},
        {"method 4, slashes", 4, 0, ARJ_FLAG_SLASHES, "DIR/PIC.D8", 0, "DIR\\PIC.D8"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        arjw_member m = member_of(data, r.method);
        m.name = r.name;
        m.flags = r.flags;
        bytes file = archive_of({m});
        size_t packed = arjw_pack(data, r.method).size();
        if (r.cut != 0) file.resize(file.size() - arjw_end_header().size() - packed + r.cut);
        extract(file);
        EXPECT_EQ(hookrec.opened.method, r.method);
        EXPECT_EQ(hookrec.opened.compsize, packed);
        EXPECT_EQ(hookrec.opened.origsize, data.size());
        EXPECT_EQ(hookrec.opened.stored_in_file, r.stored_in_file);
        EXPECT_STREQ(hookrec.opened.name, r.expected_name);
    }
}

TEST(arjunpack_test, stored_copy_chunks) {
    struct row {
        const char *what;
        size_t data_pos;
        size_t size;
        size_t cut;  // bytes of data present in the file; 0: all
        int expected;
        const char *sequence;
    } rows[] = {
        {"5000 bytes at 90", 90, 5000, 0, ARJ_OK, "open:P:wb w1958 p w2048 p w994 p close"},
        {"5000 bytes at 2048", 2048, 5000, 0, ARJ_OK, "open:P:wb w2048 p w2048 p w904 p close"},
        {"100 bytes at 90", 90, 100, 0, ARJ_OK, "open:P:wb w100 p close"},
        {"empty member", 90, 0, 0, ARJ_OK, "open:P:wb close"},
        {"cut short", 90, 5000, 3000, ARJ_ERR_READ, "open:P:wb w1958 p"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes data = pattern(r.size);
        arjw_member m = member_of(data, 0);
        m.name.assign(1, 'P');  // short headers, so the data can start at 90
        bytes file = arjw_archive(main_header_for(m, r.data_pos), {m});
        if (r.cut != 0) file.resize(r.data_pos + r.cut);
        outcome o = extract(file);
        EXPECT_EQ(o.status, r.expected);
        EXPECT_EQ(hookrec_sequence(), r.sequence);
        if (r.expected == ARJ_OK) {
            EXPECT_EQ(hookrec_output(), data);
        }
    }
}

TEST(arjunpack_test, empty_member_needs_crc_0) {
    arjw_member m = member_of({}, 0);
    m.auto_crc = false;
    m.crc = 0;  // the complement of the preset register
    EXPECT_EQ(extract(archive_of({m})).status, ARJ_OK);
    m.crc = 0xFFFFFFFF;
    EXPECT_EQ(extract(archive_of({m})).status, ARJ_ERR_DATA_CRC);
}

TEST(arjunpack_test, archive_statuses) {
    bytes main_only = arjw_header(arjw_main_header());
    arjw_member bad = member_of(pattern(10), 0);
    bad.bad_header_crc = true;
    bytes junk(40, 0x55);
    bytes prefixed = junk;
    bytes whole = archive_of({member_of(pattern(10), 0)});
    prefixed.insert(prefixed.end(), whole.begin(), whole.end());
    bytes no_magic = main_only;
    no_magic.push_back(0x61);
    no_magic.push_back(0xEA);
    struct row {
        const char *what;
        bytes file;
        int expected;
    } rows[] = {
        {"empty file", {}, ARJ_ERR_READ},
        {"no header below 25000", bytes(25000, 0x55), ARJ_ERR_NO_HEADER},
        {"archive without members", archive_of({}), ARJ_ERR_END_HEADER},
        {"archive ends after the main header", main_only, ARJ_ERR_BAD_HEADER},
        {"member header without magic", no_magic, ARJ_ERR_BAD_HEADER},
        {"member header CRC wrong", archive_of({bad}), ARJ_ERR_HEADER_CRC},
        {"archive after 40 bytes of junk", prefixed, ARJ_OK},
        // Bodies of ARJ_HDR_MAX bytes are read; one byte more is refused.
        {"main header body of 2600 bytes",
         arjw_archive(with_body(arjw_main_header(), ARJ_HDR_MAX), {member_of(pattern(10), 0)}), ARJ_OK},
        {"member header body of 2600 bytes", archive_of({with_body(member_of(pattern(10), 0), ARJ_HDR_MAX)}),
         ARJ_OK},
        {"member header body of 2601 bytes",
         archive_of({with_body(member_of(pattern(10), 0), ARJ_HDR_MAX + 1u)}), ARJ_ERR_BAD_HEADER},
        // The search passes over the main header, takes the member's for
        // it and finds the member's data where a header must be.
        {"main header body of 2601 bytes",
         arjw_archive(with_body(arjw_main_header(), ARJ_HDR_MAX + 1u), {member_of(pattern(10), 0)}),
         ARJ_ERR_BAD_HEADER},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        long before = heap_live_blocks();
        EXPECT_EQ(extract(r.file).status, r.expected);
        EXPECT_EQ(heap_live_blocks(), before);
        EXPECT_EQ(header, nullptr);
    }
}

TEST(arjunpack_test, saved_fuzz_findings_end_early) {
    // Archives of tests/crashers/ that once cost seconds of CPU: each ends
    // with its status after at most max_delivered bytes at the sink.
    struct row {
        const char *file;
        int expected;
        size_t max_delivered;
    } rows[] = {
        // 78 bytes: an 11-byte member header, so compsize (4) and origsize
        // (2^31 - 1) are the main header's leftover bytes at body offsets
        // 12 to 19; method 4 runs on into zero bits.  Once 10 s.
        {"arj_struct/short-member-header-sizes-from-main.arj", ARJ_ERR_DATA_END, DECODE_WINDOW_SIZE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        std::string path = std::string(D8_SOURCE_DIR) + "/tests/crashers/" + r.file;
        FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        bytes file;
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) file.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        EXPECT_EQ(extract(file).status, r.expected);
        EXPECT_LE(hookrec_output().size(), r.max_delivered);
    }
}

TEST(arjunpack_test, a_member_past_the_end_of_the_file_ends_early) {
    // 99 bytes whose member header claims 512 MiB of method-4 data and an
    // origsize of 1.25 GiB.  The file ends after about 30 bytes of data; the
    // 0xFF bytes the bit input supplies for the rest decode as long matches,
    // so origsize bytes used to reach the sink (1.34 GB, and on the ARJ road
    // a pixel stream of 800 MB was allocated and filled).  The end of the
    // file inside the member's data now ends the member as the end of its
    // data does.
    std::string path = std::string(D8_SOURCE_DIR) + "/tests/crashers/arj_struct/compsize-past-the-end-of-the-file-m4.arj";
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    bytes file;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) file.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    EXPECT_NE(extract(file).status, ARJ_OK);
    EXPECT_LE(hookrec_output().size(), static_cast<size_t>(DECODE_WINDOW_SIZE));
}

TEST(arjunpack_test, only_the_first_member_is_read) {
    bytes first = pattern(700);
    arjw_member damaged = member_of(pattern(50), 0);
    damaged.bad_header_crc = true;
    bytes file = archive_of({member_of(first, 0), damaged});
    size_t first_end = arjw_header(arjw_main_header()).size() + arjw_header(member_of(first, 0)).size() + 700;
    outcome o = extract(file);
    EXPECT_EQ(o.status, ARJ_OK);
    EXPECT_EQ(hookrec_output(), first);
    EXPECT_EQ(o.end_pos, static_cast<long>(first_end));
}

TEST(arjunpack_test, every_method_is_dispatched) {
    bytes data = pattern(3000);
    for (int method = 0; method <= 4; method++) {
        SCOPED_TRACE(method);
        EXPECT_EQ(extract(arjw_archive(data, method)).status, ARJ_OK);
        EXPECT_EQ(hookrec_output(), data);
    }
}

TEST(arjunpack_test, allocation_failures_hold_nothing) {
    // Three work arrays, then the copy buffer or the decoder's window.
    bytes data = pattern(3000);
    for (int method : {0, 1, 4}) {
        bytes file = arjw_archive(data, method);
        for (long n = 1; n <= 4; n++) {
            SCOPED_TRACE(testing::Message() << "method " << method << ", allocation " << n);
            long before = heap_live_blocks();
            heap_fail_nth(n);
            EXPECT_EQ(extract(file).status, ARJ_ERR_MEMORY);
            heap_fail_nth(0);
            EXPECT_EQ(heap_live_blocks(), before);
            EXPECT_EQ(header, nullptr);
            EXPECT_EQ(filename, nullptr);
            EXPECT_EQ(crc32_table, nullptr);
            EXPECT_EQ(hookrec_output(), bytes{});
        }
        heap_fail_nth(5);
        EXPECT_EQ(extract(file).status, ARJ_OK);
        heap_fail_nth(0);
    }
}

TEST(arjunpack_test, a_failed_output_stops_the_extraction) {
    // The output fails on its second write (the D8 loader refusing the
    // file): the copy and the decoders stop there, even when the member
    // claims gigabytes, and the rest of the member is never read.
    bytes data = pattern(60000);
    struct {
        const char *what;
        int method;
        int32_t origsize;  // 0: the data's size
        uint8_t host_system;
        int status;
    } cases[] = {
        {"stored", 0, 0, 0, ARJ_ERR_WRITE},
        {"method 1, origsize 2^31 - 1", 1, INT32_MAX, 0, ARJ_ERR_WRITE},
        {"method 4, origsize 2^31 - 1", 4, INT32_MAX, 0, ARJ_ERR_WRITE},
        {"method 1", 1, 0, 0, ARJ_ERR_WRITE},
        {"foreign binary: its own status", 1, 0, 2, ARJ_ERR_FOREIGN_BINARY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        arjw_member m = member_of(data, c.method);
        m.host_system = c.host_system;
        if (c.origsize != 0) {
            m.auto_sizes = false;
            m.compsize = static_cast<uint32_t>(arjw_pack(data, c.method).size());
            m.origsize = static_cast<uint32_t>(c.origsize);
        }
        outcome o = extract(archive_of({m}), 1, 1);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(hookrec_count(HOOK_WRITE), 2u);  // the write that failed was the last
        EXPECT_EQ(hookrec_count(HOOK_CLOSE), 0u);
        bytes out = hookrec_output();
        ASSERT_LE(out.size(), data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        EXPECT_GT(compsize, 0);  // data left unread
    }
}

TEST(arjunpack_test, a_member_cut_short_by_the_end_of_the_file_ends_early) {
    // The member claims far more packed data (and output) than the file
    // holds.  The bytes the file lacks come as 0xFF, which can decode as
    // output without end (method 4: long matches); a decoder that uses more
    // of them than its look-ahead can need ends with ARJ_ERR_DATA_END at its
    // next sink write, or where it refuses a code made of them (methods 1
    // to 3: a code table of 0xFF bits).  What comes out is the data's start.
    bytes data = pattern(5000);
    for (int method : {1, 2, 3, 4}) {
        SCOPED_TRACE(method);
        arjw_member m = member_of(data, method);
        m.auto_sizes = false;
        m.compsize = static_cast<uint32_t>(arjw_pack(data, method).size()) + (1u << 24);
        m.origsize = 1u << 26;
        bytes file = arjw_archive(arjw_main_header(), {m});
        outcome o = extract(file);
        EXPECT_EQ(o.status, ARJ_ERR_DATA_END);
        bytes out = hookrec_output();
        EXPECT_LE(out.size(), data.size() + 2 * size_t{DECODE_WINDOW_SIZE});
        size_t same = std::min(out.size(), data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(same), data.begin()));
    }
}

TEST(arjunpack_test, an_archive_cut_inside_the_packed_data_ends_early) {
    // An archive of a picture cut off inside the packed data: whatever the
    // decoder makes of the 0xFF bytes that stand for the missing ones, the
    // packed data ends early.  Methods 1 and 2 in blocks of 64 symbols, so
    // that wherever the cut falls the decoder soon meets a block header
    // made of those bytes, which it refuses (before it fills a window):
    // a refusal past the data is its end, not a bad table.  Cut inside the
    // member's header, the archive ends early; cut after the data, only the
    // end header is missing, which is not read.
    d8enc_picture picture = d8enc_test_picture(320, 300, 2);
    uint32_t x = 12345;
    for (size_t i = 0; i < picture.pixels.size(); i++) {
        x = x * 1103515245u + 12345u;
        if ((i / 320 / 8) % 2 == 0) picture.pixels[i] = static_cast<uint8_t>(x >> 24);  // bands of noise
    }
    const bytes data = d8enc_type16(picture);
    m1enc_options small_blocks;
    small_blocks.max_block_symbols = 64;
    for (int method : {1, 2, 4}) {
        SCOPED_TRACE(method);
        arjw_member m = member_of(data, method);
        m.raw_packed = true;
        m.packed = method == 4 ? arjw_pack(data, 4) : m1enc_compress(data.data(), data.size(), &small_blocks);
        const bytes file = archive_of({m});
        const size_t data_end = file.size() - arjw_end_header().size();
        const size_t data_start = data_end - m.packed.size();
        ASSERT_GT(data_end, 50001u);
        const struct {
            size_t cut;  // bytes kept
            int status;
        } rows[] = {
            {data_start - 20, ARJ_ERR_READ},
            {data_start + 1, ARJ_ERR_DATA_END},
            {1000, ARJ_ERR_DATA_END},
            {5000, ARJ_ERR_DATA_END},
            {20011, ARJ_ERR_DATA_END},
            {50000, ARJ_ERR_DATA_END},
            {data_end - 1, ARJ_ERR_DATA_END},
            {data_end, ARJ_OK},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.cut);
            long before = heap_live_blocks();
            outcome o = extract(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(row.cut)));
            EXPECT_EQ(o.status, row.status);
            EXPECT_EQ(arj_read_errno, 0);
            EXPECT_EQ(heap_live_blocks(), before);
        }
    }
}

TEST(arjunpack_test, a_failed_read_ends_the_extraction_with_its_errno) {
    // A read of the archive fails (EIO) in each piece the extractor reads:
    // ARJ_ERR_READ with the read's errno, never the verdict of the bytes
    // that did not come (no header, a bad header, the 0xFF bytes of a
    // member cut short).  An interrupted read (EINTR, twice at the same
    // offset) is taken up again: the same calls of the hooks as without it.
    bytes data = pattern(20000);
    arjw_member with_ext = member_of(data, 0);
    with_ext.ext_headers = {{1, 2, 3}};
    bytes junk(300, 0x60);  // a run of first magic bytes for the search to pass
    bytes whole = archive_of({member_of(data, 0)});
    bytes prefixed = junk;
    prefixed.insert(prefixed.end(), whole.begin(), whole.end());
    const size_t main_size = arjw_header(arjw_main_header()).size();
    const size_t end_size = arjw_end_header().size();
    struct {
        const char *what;
        bytes file;
        uint64_t fail_at;
    } cases[] = {
        {"the header search", prefixed, 100},
        {"the main header's body", whole, 8},
        {"the main header's CRC", whole, main_size - 5},
        {"the member header's magic", whole, main_size},
        {"the member header's body", whole, main_size + 10},
        {"an extended header's size", archive_of({with_ext}), main_size + arjw_header(with_ext).size() - 2},
        {"a stored member's data", whole, whole.size() - end_size - 5000},
        {"a method-1 member's data", arjw_archive(data, 1), arjw_archive(data, 1).size() - end_size - 100},
        {"a method-4 member's data", arjw_archive(data, 4), arjw_archive(data, 4).size() - end_size - 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hookrec_reset();
        FILE *clean = hookrec_stream(c.file);
        ASSERT_EQ(hookrec_unpack(clean), ARJ_OK);
        std::fclose(clean);
        std::string clean_calls = hookrec_sequence();

        // Once (the stream's next read would deliver the bytes), twice for
        // EINTR, and for EIO every time.
        for (int err : {EIO, EINTR})
        for (int times : {1, err == EINTR ? 2 : -1}) {
            SCOPED_TRACE(err);
            SCOPED_TRACE(times);
            long before = heap_live_blocks();
            hookrec_reset();
            faultstream_plan plan;
            plan.fail_at = c.fail_at;
            plan.err = err;
            plan.times = times;
            faultstream_log log;
            FILE *f = faultstream_open(c.file, plan, &log);
            ASSERT_NE(f, nullptr);
            int status = hookrec_unpack(f);
            std::fclose(f);
            EXPECT_GT(log.failures, 0u);  // the failing read was reached
            EXPECT_EQ(heap_live_blocks(), before);
            bytes out = hookrec_output();
            if (err == EINTR) {
                EXPECT_EQ(status, ARJ_OK);
                EXPECT_EQ(arj_read_errno, 0);
                EXPECT_EQ(hookrec_sequence(), clean_calls);
                EXPECT_EQ(out, data);
            } else {
                EXPECT_EQ(status, ARJ_ERR_READ);
                EXPECT_EQ(arj_read_errno, EIO);
                EXPECT_EQ(hookrec_count(HOOK_CLOSE), 0u);
                ASSERT_LE(out.size(), data.size());
                EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
            }
        }
    }
    // The end of the file where a read fails above: no errno.
    bytes cut(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(end_size + 5000));
    EXPECT_EQ(extract(cut).status, ARJ_ERR_READ);
    EXPECT_EQ(arj_read_errno, 0);
}

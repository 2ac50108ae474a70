// The --json records: their exact bytes for a table of names, a whole
// record of a plain file and of an archive, the summary, and that each
// record reaches the descriptor in one write (a SOCK_SEQPACKET socket
// keeps every write a message of its own).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/jsonout.h"
#include "platform/heap.h"

namespace {

// Reads what the other end wrote until it shuts down; *writes is the
// number of writes (messages) it came in.
std::string drain(int fd, int *writes) {
    std::string all;
    *writes = 0;
    // A SOCK_SEQPACKET receive drops whatever part of a message does not fit, so this buffer of
    // 131072 bytes must hold the longest record sent through the socket.
    static char buf[1 << 17];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        // Zero is the end made by the other side's shutdown, and a negative result is an error;
        // both end the loop without being counted as a write.
        if (got <= 0) break;
        all.append(buf, static_cast<size_t>(got));
        ++*writes;
    }
    return all;
}

// Writes the record first and reads it afterwards in the same thread, so it suits only records
// that the socket can queue with nobody reading yet.
std::string file_record(const json_file &f, int *writes) {
    int sv[2];
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
    // returns a string.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    EXPECT_EQ(json_write_file(sv[0], &f), 0);
    // Without this the last recv in drain would wait forever, because sv[0] is still open.
    shutdown(sv[0], SHUT_WR);
    std::string got = drain(sv[1], writes);
    close(sv[0]);
    close(sv[1]);
    return got;
}

// The values are positional and follow the order of the keys in the record: 320 by 200, type 32,
// archive_method -1, start 0 and 0, end 3 and 5, then 14 left and 5 up blends.
json_file plain_file(const char *path, const char *output) {
    return json_file{path, output, "converted", 0, "", 320, 200, 32, -1, 0, 0, 3, 5, 14, 5};
}

// The "path" value (and path_hex) of the record for path: what lies
// between "path": and ,"output".
std::string path_part(const char *path) {
    int writes = 0;
    std::string r = file_record(plain_file(path, "X.bmp"), &writes);
    EXPECT_EQ(writes, 1) << path;
    // Quotes inside a name are escaped in the record, so neither search can stop at text that
    // belongs to the name.
    size_t from = r.find("\"path\":");
    size_t to = r.find(",\"output\":");
    if (from == std::string::npos || to == std::string::npos) return "(no path in " + r + ")";
    // The key with its quotes and colon is 7 characters long. For the name a, the text
    // "path":"a","output": has the second mark 10 after the first, and 10 - 7 = 3 characters
    // remain: "a" with its quotes.
    return r.substr(from + 7, to - from - 7);
}

TEST(jsonout_test, names) {
    struct row {
        const char *what;
        const char *path;
        const char *expected;
    };
    const row rows[] = {
        {"plain ASCII", "PICS/SUNSET.D8", "\"PICS/SUNSET.D8\""},
        {"quote, backslash, newline, tab", "a\"b\\c\nd\te", "\"a\\\"b\\\\c\\nd\\te\""},
        {"other controls and DEL", "\x01\x1b[31m\x7f\r\b\f", "\"\\u0001\\u001b[31m\\u007f\\r\\b\\f\""},
        {"UTF-8 kept as is", "Bilder/Fr\xc3\xbchling \xe2\x82\xac \xf0\x9f\x98\x80.D8",
         "\"Bilder/Fr\xc3\xbchling \xe2\x82\xac \xf0\x9f\x98\x80.D8\""},
        {"a C1 control is UTF-8, escaped", "x\xc2\x9b" "2J", "\"x\\u009b2J\""},
        {"Latin-1: a byte that is no UTF-8", "caf\xe9.D8", "\"caf\\ufffd.D8\",\"path_hex\":\"636166e92e4438\""},
        {"overlong form", "\xc0\xaf", "\"\\ufffd\\ufffd\",\"path_hex\":\"c0af\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\",\"path_hex\":\"eda080\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\",\"path_hex\":\"f4908080\""},
        {"sequence cut by the end", "\xe2\x82", "\"\\ufffd\\ufffd\",\"path_hex\":\"e282\""},
        {"a control in a name that is no UTF-8", "\n\xff", "\"\\n\\ufffd\",\"path_hex\":\"0aff\""},
    };
    for (const row &r : rows) EXPECT_EQ(path_part(r.path), r.expected) << r.what;
}

TEST(jsonout_test, whole_records) {
    struct row {
        const char *what;
        json_file f;
        const char *expected;
    };
    // The archive row also covers output_hex, which follows output as path_hex follows path, and
    // the largest 64-bit unsigned count, which must not come out as -1.
    const row rows[] = {
        {"a plain file converted", plain_file("PICS/SUNSET.D8", "SUNSET.bmp"),
         "{\"record\":\"file\",\"path\":\"PICS/SUNSET.D8\",\"output\":\"SUNSET.bmp\",\"outcome\":\"converted\","
         "\"status\":0,\"reason\":\"\",\"width\":320,\"height\":200,\"type\":32,\"archive_method\":-1,"
         "\"start_left\":0,\"start_up\":0,\"end_left\":3,\"end_up\":5,\"left_blends\":14,\"up_blends\":5}\n"},
        {"an archive that failed, its output name not UTF-8",
         json_file{"PICS/X.ARJ", "X\xff.bmp", "failed", 3, "archive damaged (CRC mismatch)", 64, 48, 16, 1, 10, 6, 10,
                   6, 0, 18446744073709551615ull},
         "{\"record\":\"file\",\"path\":\"PICS/X.ARJ\",\"output\":\"X\\ufffd.bmp\",\"output_hex\":\"58ff2e626d70\","
         "\"outcome\":\"failed\",\"status\":3,\"reason\":\"archive damaged (CRC mismatch)\",\"width\":64,"
         "\"height\":48,\"type\":16,\"archive_method\":1,\"start_left\":10,\"start_up\":6,\"end_left\":10,"
         "\"end_up\":6,\"left_blends\":0,\"up_blends\":18446744073709551615}\n"},
        {"never decoded",
         json_file{"a.bmp", "", "skipped", -1, "the output a.bmp would replace the input itself", 0, 0, 0, -1, 2, 1, 2,
                   1, 0, 0},
         "{\"record\":\"file\",\"path\":\"a.bmp\",\"output\":\"\",\"outcome\":\"skipped\",\"status\":-1,"
         "\"reason\":\"the output a.bmp would replace the input itself\",\"width\":0,\"height\":0,\"type\":0,"
         "\"archive_method\":-1,\"start_left\":2,\"start_up\":1,\"end_left\":2,\"end_up\":1,\"left_blends\":0,"
         "\"up_blends\":0}\n"},
    };
    for (const row &r : rows) {
        int writes = 0;
        EXPECT_EQ(file_record(r.f, &writes), r.expected) << r.what;
        EXPECT_EQ(writes, 1) << r.what;
    }
}

TEST(jsonout_test, summary) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const json_summary s = {7, 3, 1, 1, 3, 0, 2};
    EXPECT_EQ(json_write_summary(sv[0], &s), 0);
    shutdown(sv[0], SHUT_WR);
    int writes = 0;
    // drain sets writes, so the count is checked only after this comparison.
    EXPECT_EQ(drain(sv[1], &writes),
              "{\"record\":\"summary\",\"matched\":7,\"written\":3,\"replaced\":1,\"kept\":1,\"failed\":3,"
              "\"changed\":0,\"exit_status\":2}\n");
    EXPECT_EQ(writes, 1);
    close(sv[0]);
    close(sv[1]);
    errno = 0;
    // sv[0] is already closed, so an attempt to write would give EBADF; EINVAL shows that the null
    // summary is refused before that.
    EXPECT_EQ(json_write_summary(sv[0], nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A record longer than the module's buffer (a listed name of 200,000
// bytes, one of them no UTF-8) is put together in one heap block, whole,
// and the block goes back; without memory for it nothing is written.
TEST(jsonout_test, record_beyond_the_buffer) {
    std::string name(200000, 'a');
    name[100000] = '\xff';
    const json_file f = plain_file(name.c_str(), "");
    // A file takes a record of any length with no reader. This one exceeds 600,000 bytes: 200,005
    // for the escaped name and 400,000 for its hex form.
    std::FILE *tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    // Only the next heap request fails, so the second call below succeeds without a reset.
    heap_fail_nth(1);
    errno = 0;
    EXPECT_EQ(json_write_file(fileno(tmp), &f), -1);
    EXPECT_EQ(errno, ENOMEM);
    // The end is at 0, so the seek also leaves the offset where the second call has to start.
    EXPECT_EQ(lseek(fileno(tmp), 0, SEEK_END), 0);  // nothing written
    // Both counts are taken after the failed call, so the differences below belong to the
    // successful one alone.
    long live = heap_live_blocks();
    unsigned long requests = heap_requests();
    ASSERT_EQ(json_write_file(fileno(tmp), &f), 0);
    EXPECT_EQ(heap_requests(), requests + 1);
    EXPECT_EQ(heap_live_blocks(), live);
    // The write went through the descriptor and left the shared offset at the end of the file.
    std::rewind(tmp);
    std::string got;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) got.append(buf, n);
    std::fclose(tmp);
    std::string hex;
    for (char c : name) hex += c == 'a' ? "61" : "ff";
    // The byte at 100000 is replaced by the escape, so the rest of the name resumes at 100001.
    std::string head = "{\"record\":\"file\",\"path\":\"" + name.substr(0, 100000) + "\\ufffd" +
                       name.substr(100001) + "\",\"path_hex\":\"" + hex + "\",\"output\":\"\",";
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.back(), '\n');
    // The first newline is also the last byte, so the record is a single line.
    EXPECT_EQ(got.find('\n'), got.size() - 1);
}

}  // namespace

// The stored copy's view of the archive file.
#include "arj/sink.h"

#include <gtest/gtest.h>

#include <vector>

#include "arj/arjhdr.h"
#include "tests/arj/hookrec.h"
#include "tests/arj/teststream.h"
#include "tests/support/faultstream.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

TEST(sink_test, a_stored_member_backs_what_the_file_holds) {
    // What a stored member can surely deliver: its compsize where the file
    // holds that much from the data on, else the file's rest; nothing from
    // a stream whose size is not known.
    bytes file(5000, 0x11);
    struct {
        long pos;
        uint32_t compsize;
        uint32_t backed;
    } cases[] = {
        {100, 4900, 4900}, {100, 1000, 1000}, {100, 4901, 4900}, {100, 0x7FFFFFF0u, 4900}, {5000, 10, 0}, {6000, 10, 0},
    };
    for (const auto &c : cases) {
        test_stream s(file);
        arcfile = s.f;
        ASSERT_EQ(std::fseek(s.f, c.pos, SEEK_SET), 0);
        compsize = static_cast<int32_t>(c.compsize);
        EXPECT_EQ(arj_stored_in_file(), c.backed) << c.pos << " " << c.compsize;
    }
    FILE *f = faultstream_open(file, faultstream_plan{});
    arcfile = f;
    compsize = 100;
    EXPECT_EQ(arj_stored_in_file(), 0u);
    std::fclose(f);
    arcfile = nullptr;
}

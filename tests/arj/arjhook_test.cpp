// The calls through the installed output hooks: they reach the installed
// record with its user pointer, a missing progress hook is skipped, and
// without a record nothing is reached.
#include "arj/arjhook.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/arj/hookrec.h"

TEST(arjhook_test, calls_reach_the_installed_record_with_its_user) {
    const arj_hooks no_progress = {HOOKREC_HOOKS.open, HOOKREC_HOOKS.write, HOOKREC_HOOKS.close, nullptr};
    struct row {
        const char *what;
        const arj_hooks *hooks;
        const char *sequence;
    } rows[] = {
        {"all four hooks", &HOOKREC_HOOKS, "open:N:w w3 close p"},
        {"no progress hook", &no_progress, "open:N:w w3 close"},
    };
    const std::vector<uint8_t> data = {1, 2, 3};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hookrec_reset();  // the tests' record installed first, then replaced
        hookrec_state mine;
        mine.open_result = 7;
        arj_use_hooks(r.hooks, &mine);
        EXPECT_EQ(arj_call_open("N", "w"), 7);
        EXPECT_EQ(arj_call_write(data.data(), 1, 3, 7), 3);
        EXPECT_EQ(arj_call_close(7), 0);
        arj_call_input4k();
        arj_use_hooks(nullptr, nullptr);

        EXPECT_EQ(hookrec_sequence(mine), r.sequence);
        EXPECT_EQ(hookrec_output(mine), data);
        ASSERT_GE(mine.events.size(), 3u);
        EXPECT_EQ(mine.events[1].handle, 7);
        EXPECT_EQ(mine.events[2].handle, 7);
        EXPECT_TRUE(hookrec.events.empty());
    }
}

TEST(arjhook_test, without_a_record_nothing_is_reached) {
    // A user pointer alone reaches nothing.
    hookrec_state mine;
    arj_use_hooks(nullptr, &mine);
    const uint8_t byte = 9;
    EXPECT_EQ(arj_call_open("N", "wb"), 0);  // an open that fails
    EXPECT_EQ(arj_call_write(&byte, 1, 1, 1), 0);  // an output that takes nothing
    EXPECT_EQ(arj_call_close(1), 0);
    arj_call_input4k();
    EXPECT_TRUE(mine.events.empty());
}

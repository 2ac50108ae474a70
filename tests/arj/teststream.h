// A stream of bytes for one test (hookrec_stream), closed and removed with
// the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/arj/hookrec.h"

struct test_stream {
    FILE *f;
    explicit test_stream(const std::vector<uint8_t> &b) : f(hookrec_stream(b)) { EXPECT_NE(f, nullptr); }
    ~test_stream() { std::fclose(f); }
};

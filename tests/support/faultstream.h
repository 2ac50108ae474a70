// A stream over bytes in memory whose reads fail where a test says: the
// stdio stream that the extractor reads is otherwise a real file's, and a
// file system that fails on request is not at hand.  The stream has no
// handle (fileno gives -1), so it serves the roads that take a stream:
// d8_read_arj and arj_unpack_first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Where and how the reads fail.  A read that would cross offset fail_at
// stops there (a short read, as a disk gives before a bad sector); the
// read that starts at fail_at fails with errno err, times times (then the
// reads go on as usual); times -1: every time.
struct faultstream_plan {
    uint64_t fail_at = UINT64_MAX;  // UINT64_MAX: no read fails
    int err = 0;
    int times = -1;
};

// What the reads of a stream did, kept after it is closed.
struct faultstream_log {
    unsigned long reads = 0;     // read calls, failed ones included
    unsigned long failures = 0;  // read calls that failed
    uint64_t furthest = 0;       // end of the furthest byte delivered
};

// Opens the stream for reading at offset 0; log (may be null) is updated
// by its reads and must outlive it.  Null when stdio cannot make it.
FILE *faultstream_open(const std::vector<uint8_t> &bytes, const faultstream_plan &plan,
                       faultstream_log *log = nullptr);

// Running a piece of a test under a memory budget, in both builds: in the
// plain build in a child process whose address space may grow by at most
// the budget (RLIMIT_AS, as `ulimit -v` sets it); under AddressSanitizer,
// whose shadow memory leaves no room for such a limit, in the test's own
// process with the allocator's peak of live bytes measured instead.
#pragma once

#include <cstddef>
#include <functional>

struct memlimit_outcome {
    int values[4];     // what the piece wrote
    bool in_child;     // true: run in a limited child; false: in this process, peak measured
    bool ran;          // the piece ran to its end (the child was not ended by a signal or an exit)
    size_t peak;       // in this process: the most bytes live at once above those at the start
};

// Runs piece under the budget; piece writes its results into values.
memlimit_outcome memlimit_run(size_t budget, const std::function<void(int values[4])> &piece);

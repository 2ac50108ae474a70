#!/usr/bin/env python3
"""Where a whole conversion spends its time: the shares of perf samples.

    perf record -F 10000 -g -o perf.data -- sh -c 'for i in $(seq 30); do
        rm -f t16_64m.bmp; build-bench/d8tobmp t16_64m.d8; done'
    perf script -i perf.data --comm d8tobmp -F comm,ip,sym | python3 bench/perf_shares.py

Each sample is put in one group by its call chain, the first that matches
in this order: the write path (everything below the write system call:
page cache, the file system's block reservation, the copy from the
user's buffer), the read path, unmapping at exit, page faults, program
start, other system calls, and the rest: the program's own code, the C
library, interrupts taken while in them.  The kernel
zeroing fresh pages is counted apart as well, in whichever group the
first touch of the page fell.  Samples of the clock are what
perf takes where the hardware counters are not available (as on virtual
machines); on other machines they are cycles, which gives the same shares.
"""

import collections
import sys

GROUPS = (  # name, frames that put a sample in the group
    ("write path", ("ksys_write", "vfs_write", "__x64_sys_write")),
    ("read path", ("ksys_read", "vfs_read", "__x64_sys_read")),
    ("unmapping at exit", ("exit_mmap", "__vm_munmap", "__x64_sys_munmap", "__x64_sys_exit_group")),
    ("page faults", ("asm_exc_page_fault", "exc_page_fault", "handle_mm_fault")),
    ("program start", ("__x64_sys_execve", "bprm_execve", "do_execveat_common")),
    ("other system calls", ("do_syscall_64", "entry_SYSCALL_64")),
)
ZEROING = ("clear_page_erms", "clear_page_rep", "clear_page_orig", "folio_zero_user", "clear_huge_page")


def samples(lines):
    """Call chains (innermost frame first) of perf script output."""
    chain = None
    for line in lines:
        if not line.strip():
            if chain:
                yield chain
            chain = None
        elif not line[0].isspace():
            if chain:
                yield chain
            chain = []
        elif chain is not None:
            parts = line.split()
            chain.append(parts[1] if len(parts) > 1 else "?")
    if chain:
        yield chain


def main():
    counts = collections.Counter()
    zeroing = 0
    total = 0
    for chain in samples(sys.stdin):
        total += 1
        frames = set(chain)
        group = "the rest"
        for name, marks in GROUPS:
            if frames.intersection(marks):
                group = name
                break
        counts[group] += 1
        if frames.intersection(ZEROING):
            zeroing += 1
    if total == 0:
        print("no samples", file=sys.stderr)
        sys.exit(1)
    print("%d samples" % total)
    for name, n in counts.most_common():
        print("%-24s %5.1f%%" % (name, 100.0 * n / total))
    print("%-24s %5.1f%%  (within the groups above: faults of the program, or of a read into fresh pages)"
          % ("page zeroing", 100.0 * zeroing / total))


if __name__ == "__main__":
    main()

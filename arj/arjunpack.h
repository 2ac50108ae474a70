// ARJ extractor entry point.
//
// arj_unpack_first finds the main header of an ARJ archive, reads the
// first member's header, checks the member, and delivers the member's
// bytes (stored, or decoded with method 1 to 4) in order through the write
// hook of the record it is given (arj/arjhook.h).  Nothing is written to
// disk; only the first member is read.  The result is an ARJ status
// (arj/arjstatus.h), 0 for success.  What the user needs to know of the
// member before its bytes come (its method, sizes and name) it learns from
// the arj_member record, filled from the member's header before the open
// hook is called.
#pragma once

#include <cstdint>
#include <cstdio>

#include "arj/arjhook.h"
#include "arj/arjmem.h"
#include "arj/arjstatus.h"

// The member whose output is opened, as its header describes it.
struct arj_member {
    int method;               // packing method: 0 stored, 1 to 4 packed
    uint32_t compsize;        // bytes of data the header claims
    uint32_t origsize;        // bytes the data unpacks to, by the header
    uint32_t stored_in_file;  // method 0: of compsize, the bytes the archive file holds (0 when not known); else 0
    char name[ARJ_NAME_MAX];  // the name as stored, after the fix-ups; zero-terminated
};

// Extracts the first member of the archive read from stream, whose position
// is where the header search begins, into the output hooks (arj/arjhook.h),
// each called with user.  The hooks are installed for this call only and
// removed before it returns.  The stream stays open.
int arj_unpack_first(FILE *stream, const arj_hooks *hooks, void *user);

// The member of the last open hook: filled right before that call, kept
// until the next extraction opens one.
const arj_member *arj_opened_member(void);

// errno of the failed read behind the last arj_unpack_first's
// ARJ_ERR_READ; 0 when the file only ended where data must be.
int arj_unpack_errno(void);

// What the allocation behind the last arj_unpack_first's ARJ_ERR_MEMORY was
// for (ARJ_MEMORY_READER or ARJ_MEMORY_WINDOW, arj/arjmem.h), with the
// bytes it asked for in *bytes; 0, and *bytes 0, when none failed.
int arj_unpack_memory(uint32_t *bytes);

// Checks, delivers and verifies the member whose header was read last,
// with its data at the position of arcfile (arj/arjhdr.h).
int arj_extract(void);

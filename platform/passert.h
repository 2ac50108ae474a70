// Assertions for internal invariants: states that correct code never
// reaches.  A failed assertion prints
//   Assertion failed: <expression>, file <module>, line <line>
// on standard error and aborts.  Bad input is never reported this way; it
// is reported through status values.
#pragma once

[[noreturn]] void platform_assert_fail(const char *expr, const char *module, int line);

// module is the short name of the source module, e.g. "decomp8".
#define PLATFORM_ASSERT(expr, module) \
    ((expr) ? (void)0 : platform_assert_fail(#expr, (module), __LINE__))

// Assertions: the expression, the module and the line printed in the form
// "Assertion failed: %s, file %s, line %d", then the process ends.
#include "platform/passert.h"

#include <cstdio>
#include <cstdlib>

void platform_assert_fail(const char *expr, const char *module, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, module, line);
    std::fflush(stderr);
    std::abort();
}

// The installed output hooks and the calls through them.  See arjhook.h.
#include "arj/arjhook.h"

namespace {

const arj_hooks *hooks_in_use = nullptr;  // the record of the extraction in progress, null while none
void *hooks_user = nullptr;               // its user pointer

}  // namespace

void arj_use_hooks(const arj_hooks *hooks, void *user) {
    hooks_in_use = hooks;
    hooks_user = hooks != nullptr ? user : nullptr;
}

int arj_call_open(const char *name, const char *mode) {
    if (hooks_in_use == nullptr) return 0;  // no output to open
    return hooks_in_use->open(hooks_user, name, mode);
}

uint16_t arj_call_write(const void *data, uint16_t size, uint16_t count, int handle) {
    if (hooks_in_use == nullptr) return 0;  // no output: nothing taken
    return hooks_in_use->write(hooks_user, data, size, count, handle);
}

int arj_call_close(int handle) {
    if (hooks_in_use == nullptr) return 0;  // nothing was opened
    return hooks_in_use->close(hooks_user, handle);
}

void arj_call_input4k(void) {
    if (hooks_in_use == nullptr || hooks_in_use->input4k == nullptr) return;  // nobody follows the progress
    hooks_in_use->input4k(hooks_user);
}

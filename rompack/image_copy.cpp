#include "rompack/image_copy.h"

#include <setjmp.h>
#include <signal.h>

#include <cstring>

namespace
{

// The copy in progress: the program runs on one thread, and SIGBUS of a
// copy is raised synchronously by the copy itself.
struct CopyState {
    sigjmp_buf resume;
    volatile sig_atomic_t active;
};

CopyState state;

void on_sigbus(int)
{
    if (state.active != 0)
        siglongjmp(state.resume, 1);
}

}  // namespace

int image_copy(void *dst, const void *src, size_t n)
{
    struct sigaction guard{};
    guard.sa_handler = on_sigbus;
    sigemptyset(&guard.sa_mask);
    struct sigaction before{};
    if (sigaction(SIGBUS, &guard, &before) != 0) {
        memcpy(dst, src, n);  // cannot be guarded: as a plain copy
        return 0;
    }
    int rc = 0;
    // The saved mask unblocks SIGBUS again when the handler jumps back.
    if (sigsetjmp(state.resume, 1) == 0) {
        state.active = 1;
        memcpy(dst, src, n);
    } else {
        rc = -1;
    }
    state.active = 0;
    (void)sigaction(SIGBUS, &before, nullptr);  // puts back what was there
    return rc;
}

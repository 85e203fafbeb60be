// Floating-point sections: nothing to save in user space; debug builds check the pairing.
#include "kernel/kernel_fpu.h"

#include <cassert>

namespace {

[[maybe_unused]] thread_local bool g_in_section = false;

}  // namespace

extern "C" {

void kernel_neon_begin(struct kernel_fpsimd_state *state) {
    assert(state != nullptr);
    assert(!g_in_section && "floating-point sections must not nest");
#ifndef NDEBUG
    g_in_section = true;
#endif
    (void)state;
}

void kernel_neon_end(struct kernel_fpsimd_state *state) {
    assert(state != nullptr);
    assert(g_in_section && "kernel_neon_end without kernel_neon_begin");
#ifndef NDEBUG
    g_in_section = false;
#endif
    (void)state;
}

}  // extern "C"

// Floating-point sections: nothing to save in user space; debug builds check the pairing.
#include "kernel/kernel_fpu.h"

#include <cassert>

namespace {

#ifndef NDEBUG
thread_local bool g_in_section = false;
#endif

}  // namespace

extern "C" {

void kernel_neon_begin([[maybe_unused]] struct kernel_fpsimd_state *state) {
    assert(state != nullptr);
#ifndef NDEBUG
    assert(!g_in_section && "floating-point sections must not nest");
    g_in_section = true;
#endif
}

void kernel_neon_end([[maybe_unused]] struct kernel_fpsimd_state *state) {
    assert(state != nullptr);
#ifndef NDEBUG
    assert(g_in_section && "kernel_neon_end without kernel_neon_begin");
    g_in_section = false;
#endif
}

}  // extern "C"

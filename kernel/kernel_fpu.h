/* Sections in which the floating-point unit may be used. */
#ifndef RN8209_KERNEL_FPU_H
#define RN8209_KERNEL_FPU_H

#ifdef __cplusplus
extern "C" {
#endif

/* Register save area handed to the section calls (zero it before use). */
struct kernel_fpsimd_state {
    unsigned char regs[528];
};

/* Begin and end a floating-point section. No work is needed in user space; debug builds check
 * that sections do not nest and that every end matches a begin. */
void kernel_neon_begin(struct kernel_fpsimd_state *state);
void kernel_neon_end(struct kernel_fpsimd_state *state);

#ifdef __cplusplus
}
#endif

#endif

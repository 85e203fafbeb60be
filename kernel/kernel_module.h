/* Module parameters and declarations, as the module host sees them. */
#ifndef RN8209_KERNEL_MODULE_H
#define RN8209_KERNEL_MODULE_H

#include <stddef.h>

#include "kernel/kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A text parameter: value points to the module's char * variable. */
struct kernel_param {
    const char *name;
    char **value;
    umode_t perm;            /* permission bits of the parameter's file, e.g. 0444 */
    const char *description; /* MODULE_PARM_DESC text, or null */
};

/* Registers a parameter (the module calls this before its load runs). 0, or -EEXIST. */
int kernel_param_register(const struct kernel_param *param);
/* The i-th registered parameter, or null past the end. */
const struct kernel_param *kernel_param_at(size_t index);
/* Sets a parameter's text before load (the text must live for the whole run). 0 or -ENOENT. */
int kernel_param_set(const char *name, char *value);

#ifdef __cplusplus
}
#endif

#endif

// Module parameter registry: a fixed table of the parameters the module declared.
#include "kernel/kernel_module.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::size_t kMaxParams = 16;

std::array<const kernel_param *, kMaxParams> g_params{};
std::size_t g_param_count = 0;

const kernel_param *find_param(const char *name) {
    const auto end = g_params.begin() + static_cast<std::ptrdiff_t>(g_param_count);
    const auto it = std::find_if(g_params.begin(), end, [name](const kernel_param *param) {
        return std::strcmp(param->name, name) == 0;
    });
    return it != end ? *it : nullptr;
}

}  // namespace

extern "C" {

int kernel_param_register(const struct kernel_param *param) {
    if (param == nullptr || param->name == nullptr || param->value == nullptr) {
        return -EINVAL;
    }
    if (const kernel_param *existing = find_param(param->name)) {
        // The same declaration registered again (a module loaded a second time) is harmless.
        return existing == param ? 0 : -EEXIST;
    }
    if (g_param_count == kMaxParams) {
        return -ENOSPC;
    }
    g_params[g_param_count++] = param;
    return 0;
}

const struct kernel_param *kernel_param_at(size_t index) {
    return index < g_param_count ? g_params[index] : nullptr;
}

int kernel_param_set(const char *name, char *value) {
    if (name == nullptr) {
        return -ENOENT;
    }
    const kernel_param *param = find_param(name);
    if (param == nullptr) {
        return -ENOENT;
    }
    *param->value = value;
    return 0;
}

}  // extern "C"

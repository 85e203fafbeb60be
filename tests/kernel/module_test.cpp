// Module parameter registry.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/kernel_module.h"

namespace {

// Exercises a process-wide table that maps parameter names to char pointer variables, through
// registering, listing and setting. Entries stay registered after a test ends, so the order of the
// tests matters: the first expects an empty table and the second fills it up.
char default_port[] = "/dev/ttyAMA1";
char *uart_dev = default_port;
char *flash_data_file = nullptr;

// Holds the address of the variable, so setting the parameter by name changes uart_dev itself.
const kernel_param kUartParam{"uart_dev", &uart_dev, 0444, "serial port of the chip"};
const kernel_param kDataParam{"flash_data_file", &flash_data_file, 0444, nullptr};

TEST(ModuleParams, RegisterListAndSet) {
    ASSERT_EQ(kernel_param_register(&kUartParam), 0);
    ASSERT_EQ(kernel_param_register(&kDataParam), 0);
    EXPECT_EQ(kernel_param_register(&kUartParam), 0);  // the same declaration again

    // Same name but another variable, which is a conflict, unlike the repeated registration of one
    // declaration above.
    const kernel_param clash{"uart_dev", &flash_data_file, 0444, nullptr};
    EXPECT_EQ(kernel_param_register(&clash), -EEXIST);
    const kernel_param unnamed{nullptr, &uart_dev, 0444, nullptr};
    EXPECT_EQ(kernel_param_register(&unnamed), -EINVAL);
    EXPECT_EQ(kernel_param_register(nullptr), -EINVAL);

    // Entries come back in registration order as the very pointers passed in, and null marks the
    // end.
    EXPECT_EQ(kernel_param_at(0), &kUartParam);
    EXPECT_EQ(kernel_param_at(1), &kDataParam);
    EXPECT_EQ(kernel_param_at(2), nullptr);

    char port[] = "/dev/pts/7";
    EXPECT_EQ(kernel_param_set("uart_dev", port), 0);
    EXPECT_STREQ(uart_dev, "/dev/pts/7");
    EXPECT_EQ(flash_data_file, nullptr);
    EXPECT_EQ(kernel_param_set("no_such", port), -ENOENT);
    EXPECT_EQ(kernel_param_set(nullptr, port), -ENOENT);
}

TEST(ModuleParams, TableIsBounded) {
    // Static, because the table keeps pointers to accepted entries after this function returns.
    static char *values[32];
    static kernel_param params[32];
    static char names[32][16];
    int accepted = 0;
    int last = 0;
    for (int i = 0; i < 32; ++i) {
        std::snprintf(names[i], sizeof names[i], "param%d", i);
        params[i] = {names[i], &values[i], 0444, nullptr};
        last = kernel_param_register(&params[i]);
        if (last != 0) {
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(last, -ENOSPC);
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 32);
}

}  // namespace

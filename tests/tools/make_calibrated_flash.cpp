// The CTest fixture that makes the calibrated flash the bridge tests copy for their meters
// (one calibration per test run instead of one per test).
#include <cstdio>
#include <string>

#include "meter_site.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_calibrated_flash DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    std::string why;
    if (!rn8209_test::make_calibrated_flash(argv[1], &why)) {
        std::fprintf(stderr, "rn8209d --simulate did not reach the ready state:\n%s\n",
                     why.c_str());
        return 1;
    }
    return 0;
}

// rn8209-sample: loads the rn8209_sample module in user space, exports its device objects as a
// sysfs-like FUSE file system, and unloads it on SIGINT or SIGTERM.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "emulator/simulated/simulated_chip.h"
#include "fuse_export.h"
#include "host_options.h"
#include "kernel/kernel_module.h"
#include "module/rn8209_sample.h"
#include "serial/meter_uart.h"
#include "sysfs_tree.h"

namespace {

using namespace rn8209_host;
using rn8209_sim::SimulatedChip;

// Takes the module from load to unload in one pass: parameters are registered, arguments parsed
// and applied, the mount directory prepared and an emulated chip started if asked for, then the
// module is loaded and its tree served until serving ends. Parameters must be set before
// init_module, which reads them while opening the flash and the port. The exit status is 2 for a
// bad command line, 1 when set-up, serving or the flash save fails, and 0 otherwise.
int usage_error(const std::string &reason) {
    std::fprintf(stderr, "rn8209-sample: %s (see --help)\n", reason.c_str());
    return 2;
}

// A refused argument leaves the parameters before it already set; main then exits without loading,
// so a half-applied list never reaches the module.
bool apply_parameters(const HostOptions &options, std::string *error) {
    for (const auto &[name, value] : options.parameters) {
        if (kernel_param_set(name.c_str(), value) != 0) {
            *error = "unknown parameter '" + name + "'";
            return false;
        }
        if (options.simulate && name == "uart_dev") {
            *error = "--simulate provides uart_dev itself";
            return false;
        }
    }
    return true;
}

// The line that uart_baud and uart_parity ask for, checked before the load: a mistyped value
// stops the program instead of leaving the chip silent.
bool requested_line(rn8209_sim::ChipLine *line, std::string *error) {
    uint32_t baud = 0;
    meter_uart_parity_t parity = METER_UART_PARITY_NONE;
    if (meter_uart_parse_baud(uart_baud, &baud) != 0) {
        *error = "uart_baud=" + std::string(uart_baud) + " is no baud rate the port can run";
        return false;
    }
    if (meter_uart_parse_parity(uart_parity, &parity) != 0) {
        *error = "uart_parity=" + std::string(uart_parity) + " is neither none, even nor odd";
        return false;
    }
    *line = {baud, static_cast<rn8209_emu_parity_t>(parity)};
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    rn8209_sample_register_params();
    HostOptions options;
    std::string error;
    if (!parse_host_options(argc, argv, &options, &error))
        return usage_error(error);
    if (options.help) {
        std::fputs(host_usage().c_str(), stdout);
        return 0;
    }
    rn8209_sim::ChipLine line;
    if (!apply_parameters(options, &error) || !requested_line(&line, &error))
        return usage_error(error);

    std::error_code ec;
    std::filesystem::create_directories(options.mount_dir, ec);
    const std::string mount_dir =
        std::filesystem::absolute(options.mount_dir, ec).lexically_normal().string();
    if (ec || !std::filesystem::is_directory(mount_dir, ec)) {
        std::fprintf(stderr, "rn8209-sample: cannot use %s as the mount directory\n",
                     options.mount_dir.c_str());
        return 1;
    }

    block_stop_signals();
    SimulatedChip chip;
    if (options.simulate) {
        if (!chip.start(rn8209_sim::kSimulatedPoint, "rn8209-sample", line))
            return 1;
        kernel_param_set("uart_dev", chip.port());
        std::fprintf(stderr, "rn8209-sample: emulated chip on %s (%s)\n", chip.port(),
                     rn8209_sim::describe(rn8209_sim::kSimulatedPoint).c_str());
    }

    if (init_module() != 0) {
        std::fprintf(stderr, "rn8209-sample: loading " RN8209_SAMPLE_NAME " failed\n");
        return 1;
    }
    const SysfsTree tree(RN8209_SAMPLE_NAME);
    FuseExport export_fs;
    if (!export_fs.mount(&tree, mount_dir)) {
        cleanup_module();
        return 1;
    }
    std::fprintf(stderr,
                 "rn8209-sample: serving %s/class/" RN8209_CLASS_NAME "/" RN8209_DEVICE_NAME
                 "/rn8209_device_test; stop with Ctrl-C\n",
                 mount_dir.c_str());
    const int served = export_fs.serve();
    cleanup_module();
    export_fs.unmount();
    chip.stop();
    int status = 0;
    if (served < 0) {
        std::fprintf(stderr, "rn8209-sample: the file system stopped: %s\n",
                     std::strerror(-served));
        status = 1;
    }
    // The energy of this run lives in the images: a save that failed must not pass for a clean
    // stop.
    if (meter_flash_save_result != FLASH_OK) {
        std::fprintf(stderr,
                     "rn8209-sample: the flash images were not saved (result %d); see the "
                     "nor_flash lines above\n",
                     meter_flash_save_result);
        status = 1;
    }
    return status;
}

// Parsing of the host's command line and its help text.
#include "host_options.h"

#include <algorithm>
#include <string_view>

#include "emulator/simulated/simulated_chip.h"
#include "kernel/kernel_module.h"
#include "module/rn8209_sample.h"

namespace rn8209_host {

// Reads the arguments left to right into options. Parameter names are not checked against the
// registry; a repeated --mount overrides the earlier one, while repeated parameters are all kept
// in order. On false, error holds the reason and options may be partly filled. --help does not
// stop the scan, so a bad argument after it still fails.
bool parse_host_options(int argc, char **argv, HostOptions *options, std::string *error) {
    constexpr std::string_view kMountPrefix = "--mount=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else if (arg == "--simulate") {
            options->simulate = true;
        } else if (arg == "--mount") {
            // argv[argc] is null, so the index test has to come before the look at the next
            // argument's first character.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *error = "--mount needs a directory";
                return false;
            }
            options->mount_dir = argv[++i];
        } else if (arg.substr(0, kMountPrefix.size()) == kMountPrefix) {
            if (arg.size() == kMountPrefix.size()) {
                *error = "--mount needs a directory";
                return false;
            }
            options->mount_dir = std::string(arg.substr(kMountPrefix.size()));
        } else if (const size_t equals = arg.find('=');
                   equals != std::string_view::npos && equals > 0 && arg[0] != '-') {
            // The split is at the first '=', so "a=b=c" gives the name "a" and a value starting at
            // "b=c". Arguments such as "=5" or "-x=1" do not get here and are reported as unknown.
            options->parameters.emplace_back(std::string(arg.substr(0, equals)),
                                             argv[i] + equals + 1);
        } else {
            *error = "unknown argument '" + std::string(arg) + "'";
            return false;
        }
    }
    return true;
}

std::string host_usage() {
    std::string text =
        "Usage: rn8209-sample [--simulate] [--mount DIR] [name=value ...]\n"
        "\n"
        "Loads the " RN8209_SAMPLE_NAME " module (licence " RN8209_SAMPLE_LICENSE
        "), exports its "
        "device objects as a sysfs-like file\n"
        "system at DIR, and unloads it on SIGINT or SIGTERM (port closed, flash saved).\n"
        "\n"
        "Options:\n"
        "  --mount DIR   mount directory, created if missing (default ./rn8209-sys)\n"
        "  --simulate    serve an emulated RN8209 chip (" +
        rn8209_sim::describe(rn8209_sim::kSimulatedPoint) +
        ") on a\n"
        "                pseudo-terminal and use it as uart_dev\n"
        "  --help        show this text\n"
        "\n"
        "Module parameters:\n";
    // Ends at the first null from kernel_param_at, so the text lists just the parameters
    // registered before this call.
    for (size_t i = 0; const kernel_param *param = kernel_param_at(i); ++i) {
        std::string name = "  " + std::string(param->name) + "=VALUE";
        // Pads to 26 characters but keeps at least two spaces: "  uart_dev=VALUE" has 16 and grows
        // to 26, while an entry of 30 grows to 32.
        name.resize(std::max<size_t>(name.size() + 2, 26), ' ');
        text += name + (param->description != nullptr ? param->description : "") + "\n";
    }
    text +=
        "\n"
        "Read a raw voltage: echo voltage > DIR/class/" RN8209_CLASS_NAME "/" RN8209_DEVICE_NAME
        "/rn8209_device_test\n"
        "                    cat DIR/class/" RN8209_CLASS_NAME "/" RN8209_DEVICE_NAME
        "/rn8209_device_test\n";
    return text;
}

}  // namespace rn8209_host

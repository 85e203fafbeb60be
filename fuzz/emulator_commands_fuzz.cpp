// What a person types to rn8209-emu: its command line (first NUL-separated part of the input)
// and its stdin command lines (the rest, one per line), applied to a chip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emulator/rn8209_emulator.h"
#include "emulator/src/emu_cli.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = rn8209_fuzz::as_text(data, size);
    const size_t split = std::min(text.find('\x01'), text.size());
    rn8209_fuzz::Arguments args("rn8209-emu", text.substr(0, split));
    rn8209_emu_cli::Options options;
    std::string error;
    if (!rn8209_emu_cli::parse_arguments(args.argc(), args.argv(), options, error) && error.empty())
        std::abort();

    rn8209_emu_t *emu = rn8209_emu_create();
    rn8209_emu_cli::Settings settings = options.settings;
    std::string_view lines = split < text.size() ? text.substr(split + 1) : std::string_view{};
    while (!lines.empty()) {
        const size_t end = std::min(lines.find('\n'), lines.size());
        const rn8209_emu_cli::Command command =
            rn8209_emu_cli::parse_command(lines.substr(0, end), settings);
        if (command.kind == rn8209_emu_cli::CommandKind::changed)
            rn8209_emu_cli::apply(emu, settings, command.group);
        else if (command.kind == rn8209_emu_cli::CommandKind::show)
            (void)rn8209_emu_cli::show(emu);
        lines.remove_prefix(end < lines.size() ? end + 1 : end);
    }
    rn8209_emu_destroy(emu);
    return 0;
}

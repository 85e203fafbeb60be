// What an operator gives rn8209d: its command line (NUL-separated arguments) and a --tariffs
// schedule (the same input as one text): parsed, or refused with a reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "service/daemon_options.h"
#include "service/tariff_schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = rn8209_fuzz::as_text(data, size);
    rn8209_fuzz::Arguments args("rn8209d", text);
    rn8209_service::DaemonOptions options;
    std::string error;
    const auto *argv = const_cast<const char *const *>(args.argv());
    if (!rn8209_service::parse_daemon_options(args.argc() - 1, argv + 1, &options, &error) &&
        error.empty())
        std::abort();
    error.clear();
    if (!rn8209_service::TariffSchedule::parse(text, &error) && error.empty())
        std::abort();
    return 0;
}

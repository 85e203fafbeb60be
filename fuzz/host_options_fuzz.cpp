// The command line of rn8209-sample (NUL-separated arguments): parsed or refused with a reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "host_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rn8209_fuzz::Arguments args("rn8209-sample", rn8209_fuzz::as_text(data, size));
    rn8209_host::HostOptions options;
    std::string error;
    if (!rn8209_host::parse_host_options(args.argc(), args.argv(), &options, &error) &&
        error.empty())
        std::abort();  // a refusal always says why
    return 0;
}

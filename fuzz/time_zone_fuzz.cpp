// A time zone file or a TZ rule from outside ($TZ, $TZDIR, a zone file): read, or refused with a
// reason; a zone read gives offsets within 26 hours and local hours, days and months that hold
// the instant asked about, whatever the file says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "service/time_zone.h"

namespace {

void check(const rn8209_service::TimeZone &zone) {
    using rn8209_service::Period;
    for (int64_t t : {INT64_C(-2208988800), INT64_C(0), INT64_C(1798761600), INT64_C(1806000000),
                      INT64_C(2240524800), INT64_C(4102444800)}) {
        const int32_t offset = zone.offset_at(t);
        if (offset > 26 * 3600 || offset < -26 * 3600)
            std::abort();
        const int64_t ms = t * 1000 + 123;
        for (const Period p :
             {rn8209_service::local_hour_of(zone, ms), rn8209_service::local_day_of(zone, ms),
              rn8209_service::local_month_of(zone, ms)}) {
            if (!(p.start_ms <= ms && ms < p.end_ms))
                std::abort();
        }
        // A zone whose changes come within hours of each other may map a local time to an
        // instant of another offset; it must not fail.
        volatile int64_t first = zone.first_instant_at_local(zone.local_of(t));
        (void)first;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input = rn8209_fuzz::as_text(data, size);
    std::string error;
    if (const auto zone = rn8209_service::TimeZone::from_tzif("Fuzz/Zone", input, &error))
        check(*zone);
    else if (error.empty())
        std::abort();
    error.clear();
    if (const auto rule = rn8209_service::TimeZone::from_posix_rule(input, &error))
        check(*rule);
    else if (error.empty())
        std::abort();
    return 0;
}

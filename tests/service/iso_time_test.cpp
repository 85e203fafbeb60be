// The snapshot's times in ISO 8601 UTC, on both sides of January 2038: where time_t had 32 bits,
// 2038-01-19T03:14:08Z came out as 1901-12-13T20:45:52Z.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "service/snapshot.h"
#include "support/case_name.h"

namespace {

struct IsoCase {
    const char *name;
    int64_t ms;
    const char *text;
};

void PrintTo(const IsoCase &c, std::ostream *os) {
    *os << c.name;
}

class IsoTime : public testing::TestWithParam<IsoCase> {};

TEST_P(IsoTime, WritesTheUtcTimeWithItsMilliseconds) {
    EXPECT_EQ(rn8209_service::iso_time(GetParam().ms), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Times, IsoTime,
    testing::Values(IsoCase{"Epoch", 0, "1970-01-01T00:00:00.000Z"},
                    IsoCase{"WithMilliseconds", 1797848130250, "2026-12-21T10:15:30.250Z"},
                    IsoCase{"LastSecondOf32Bits", 2147483647999, "2038-01-19T03:14:07.999Z"},
                    IsoCase{"FirstSecondPast32Bits", 2147483648000, "2038-01-19T03:14:08.000Z"},
                    IsoCase{"LeapDay2040", 2214129600001, "2040-02-29T12:00:00.001Z"}),
    rn8209_test::CaseName());

}  // namespace

// Numbers as the API's texts write them.
#pragma once

#include <optional>

#include "api/json.h"

namespace rn8209_api {

// A value rounded to a fixed number of decimals, so that the text shows what the meter
// resolves; null for nothing or a value that is not finite. A value too large to scale has no
// decimals to lose.
Json rounded(const std::optional<double> &value, int decimals);

}  // namespace rn8209_api

// A time-of-use table: which tariff (1-4) is in force at a moment of local time.
//
// Syntax: rules separated by commas, the first rule that matches wins:
//     [DAYS] [HH:MM-HH:MM]=TARIFF
// DAYS is a weekday (mon tue wed thu fri sat sun), a range of them ("mon-fri", "fri-mon" wraps
// over the week's end) or "*" (every day, the same as leaving it out). The time range starts at
// its first minute and ends before its last ("07:00-23:00"; "24:00" ends the day); a range that
// wraps past midnight ("22:00-06:00") covers both ends of each listed day. Without a time range
// the rule covers the whole day. Every minute of the week must get a tariff, so a table usually
// ends with a catch-all rule such as "*=2". Example: "mon-fri 07:00-23:00=1, *=2".
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rn8209_service {

class TariffSchedule {
  public:
    // Parses and checks a table; nothing, with a sentence naming the fault in *error, for a
    // rule that does not read, a tariff outside 1-4 or a minute of the week left without one.
    static std::optional<TariffSchedule> parse(std::string_view text, std::string *error);

    // The tariff at a local time (tm_wday, tm_hour, tm_min are used).
    uint8_t tariff_at(const std::tm &local) const;
    // The tariff at minute m of the week, counted from Monday 00:00.
    uint8_t tariff_at_minute(int minute_of_week) const { return week_[minute_of_week]; }

    static constexpr int kMinutesPerWeek = 7 * 24 * 60;

  private:
    std::array<uint8_t, kMinutesPerWeek> week_{};
};

}  // namespace rn8209_service

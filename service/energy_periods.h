// The energy of today, yesterday, this month and last month in the history's time zone: every
// counter's growth (so per direction, quadrant and tariff) from the stored profile and the rows
// the chip thread adds, plus the interval in progress. Running totals per local day and month:
// asking costs a few map lookups, never a query.
#pragma once

#include <cstdint>
#include <map>

#include "service/history_store.h"
#include "service/profile_row.h"
#include "service/time_zone.h"

namespace rn8209_service {

struct PeriodEnergies {
    PulseEnergy today;
    PulseEnergy yesterday;
    PulseEnergy this_month;
    PulseEnergy last_month;
};

class EnergyPeriods {
  public:
    explicit EnergyPeriods(TimeZone zone) : zone_(std::move(zone)) {}

    // Takes what the store holds from the start of last month to the end of today (at start-up,
    // before the first add_row). False, with the reason, when the store cannot be read; the
    // totals then hold only what is added from now on.
    bool load(const HistoryStore &store, int64_t now_ms, QueryFailure *failure);
    // Takes a row the aggregator completed (the same rows the store is given). A row counts
    // for the local day and month it starts in.
    void add_row(const ProfileRow &row);
    // The four periods at now, with the increments of the row in progress (may be null). After
    // the wall clock stepped to a day this object holds nothing of, that day starts from zero.
    PeriodEnergies at(int64_t now_ms, const ProfileRow *open_row);

  private:
    void follow_clock(int64_t now_ms);

    TimeZone zone_;
    // Keyed by the first instant of the local day, and of the local month.
    std::map<int64_t, PulseEnergy> days_;
    std::map<int64_t, PulseEnergy> months_;
    Period today_{0, 0};
    int64_t yesterday_start_ = 0;
    Period this_month_{0, 0};
    int64_t last_month_start_ = 0;
    // Where the row in progress counts, cached by its start.
    int64_t open_start_ms_ = INT64_MIN;
    int64_t open_day_ = 0;
    int64_t open_month_ = 0;
};

}  // namespace rn8209_service

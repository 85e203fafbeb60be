// Running totals of the local days and months.
#include "service/energy_periods.h"

namespace rn8209_service {

// Sums metered energy for today, yesterday, this month and last month in local time. load fills
// the day and month maps from stored day rows, page by page; at reads the four totals and adds an
// optional open row to its own copy. Both first call follow_clock, which sets the period bounds by
// which the maps are read and trimmed. load adds to what the maps hold, so a second run over the
// same rows would count them twice.
bool EnergyPeriods::load(const HistoryStore &store, int64_t now_ms, QueryFailure *failure) {
    follow_clock(now_ms);
    HistoryQuery query;
    query.from_ms = last_month_start_;
    query.to_ms = today_.end_ms;
    query.resolution = Resolution::day;
    for (;;) {
        HistoryPage page;
        if (!store.history(query, &page, failure))
            return false;
        for (const ProfileRow &row : page.rows)
            add_row(row);
        if (!page.next_from_ms)
            return true;
        query.from_ms = *page.next_from_ms;
    }
}

void EnergyPeriods::add_row(const ProfileRow &row) {
    if (!row.has_counters)
        return;
    days_[local_day_of(zone_, row.start_ms).start_ms].add(row.meter_constant, row.increments);
    months_[local_month_of(zone_, row.start_ms).start_ms].add(row.meter_constant, row.increments);
}

void EnergyPeriods::follow_clock(int64_t now_ms) {
    // Month bounds fall on day bounds, so within the same day nothing has to be worked out again.
    if (now_ms >= today_.start_ms && now_ms < today_.end_ms)
        return;
    today_ = local_day_of(zone_, now_ms);
    yesterday_start_ = local_day_of(zone_, today_.start_ms - 1).start_ms;
    this_month_ = local_month_of(zone_, now_ms);
    // One millisecond before this month's start lies in last month: on 15 March this gives 1
    // February.
    last_month_start_ = local_month_of(zone_, this_month_.start_ms - 1).start_ms;
    // Nothing older than last month is asked for again.
    days_.erase(days_.begin(), days_.lower_bound(last_month_start_));
    months_.erase(months_.begin(), months_.lower_bound(last_month_start_));
}

PeriodEnergies EnergyPeriods::at(int64_t now_ms, const ProfileRow *open_row) {
    follow_clock(now_ms);
    const auto total = [](const std::map<int64_t, PulseEnergy> &totals, int64_t key) {
        const auto found = totals.find(key);
        return found != totals.end() ? found->second : PulseEnergy{};
    };
    PeriodEnergies e{total(days_, today_.start_ms), total(days_, yesterday_start_),
                     total(months_, this_month_.start_ms), total(months_, last_month_start_)};
    if (open_row == nullptr || !open_row->has_counters)
        return e;
    if (open_row->start_ms != open_start_ms_) {
        open_start_ms_ = open_row->start_ms;
        open_day_ = local_day_of(zone_, open_start_ms_).start_ms;
        open_month_ = local_month_of(zone_, open_start_ms_).start_ms;
    }
    const uint16_t k = open_row->meter_constant;
    // Day and month are matched separately: on 1 March, a row begun the evening before goes to
    // yesterday and to last month.
    if (open_day_ == today_.start_ms)
        e.today.add(k, open_row->increments);
    else if (open_day_ == yesterday_start_)
        e.yesterday.add(k, open_row->increments);
    if (open_month_ == this_month_.start_ms)
        e.this_month.add(k, open_row->increments);
    else if (open_month_ == last_month_start_)
        e.last_month.add(k, open_row->increments);
    return e;
}

}  // namespace rn8209_service

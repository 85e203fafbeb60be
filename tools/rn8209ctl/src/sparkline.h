// A short history of one value drawn as a sparkline, the picture people read trends from.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace rn8209_ctl {

class History {
  public:
    explicit History(std::size_t capacity) : capacity_(capacity) {}
    // A missing value (the meter reported none) is kept as a gap.
    void add(std::optional<double> value);
    std::size_t size() const { return values_.size(); }
    std::optional<double> min() const;
    std::optional<double> max() const;
    // One character per value, oldest first, scaled between min and max (a flat history sits in
    // the middle); a gap is a space. UTF8 selects the eight block characters, otherwise ASCII.
    std::string sparkline(bool utf8) const;

  private:
    std::size_t capacity_;
    std::deque<std::optional<double>> values_;
};

}  // namespace rn8209_ctl

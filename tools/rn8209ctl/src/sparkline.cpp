// A short history of one value drawn as a sparkline.
#include "tools/rn8209ctl/src/sparkline.h"

#include <array>
#include <cmath>

namespace rn8209_ctl {
namespace {

// Holds the latest values up to a capacity and draws them as one line of text. min and max scan
// what is held at each call, so the scale changes when an extreme drops out, and sparkline maps
// each value between the two to one of eight levels.
constexpr std::array<const char *, 8> kBlockLevels = {"\u2581", "\u2582", "\u2583", "\u2584",
                                                      "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr std::array<const char *, 8> kAsciiLevels = {"_", ".", "-", "~", "=", "+", "*", "#"};
static_assert(kBlockLevels.size() == kAsciiLevels.size());

}  // namespace

void History::add(std::optional<double> value) {
    // NaN or infinity becomes a gap, since it would spoil the scale for the other values.
    if (value && !std::isfinite(*value)) {
        value.reset();
    }
    values_.push_back(value);
    while (values_.size() > capacity_) {
        values_.pop_front();
    }
}

std::optional<double> History::min() const {
    std::optional<double> low;
    for (const auto &v : values_) {
        if (v && (!low || *v < *low)) {
            low = v;
        }
    }
    return low;
}

std::optional<double> History::max() const {
    std::optional<double> high;
    for (const auto &v : values_) {
        if (v && (!high || *v > *high)) {
            high = v;
        }
    }
    return high;
}

std::string History::sparkline(bool utf8) const {
    const auto &levels = utf8 ? kBlockLevels : kAsciiLevels;
    constexpr int kTop = static_cast<int>(kBlockLevels.size()) - 1;
    const auto low = min();
    const auto high = max();
    std::string out;
    for (const auto &v : values_) {
        if (!v) {
            out += " ";
            continue;
        }
        int level = kTop / 2;
        // A flat history skips the division by zero and stays at level 3. With a range of 100 to
        // 200, 120 gives 1.4 and so level 1, while 150 gives 3.5, which lround takes up to 4.
        if (*high > *low) {
            level = static_cast<int>(std::lround((*v - *low) / (*high - *low) * kTop));
        }
        out += levels[static_cast<std::size_t>(level)];
    }
    return out;
}

}  // namespace rn8209_ctl

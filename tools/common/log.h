// Log lines of the bridges on standard error, with the "<N>" priority prefix that journald reads.
#pragma once

#include <string_view>

namespace rn8209_tools {

enum class Priority { error = 3, warning = 4, notice = 5, info = 6 };

// Writes "<N>PROGRAM: TEXT\n" in one write, so lines of two threads never mix.
void log(Priority level, std::string_view program, std::string_view text);

}  // namespace rn8209_tools

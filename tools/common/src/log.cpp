// Priority-prefixed log lines on standard error.
#include "tools/common/log.h"

#include <unistd.h>

#include <string>

namespace rn8209_tools {

void log(Priority level, std::string_view program, std::string_view text) {
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap inside
    // operator+(const char *, std::string &&) (GCC bug 105329).
    std::string line(1, '<');
    line.append(std::to_string(static_cast<int>(level))).append(">");
    line.append(program).append(": ").append(text).append("\n");
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace rn8209_tools

// Captures kernel log messages for the lifetime of the object.
#pragma once

#include <string>
#include <vector>

#include "kernel/kernel_log.h"

namespace rn8209_test {

struct LogRecord {
    int level;
    std::string text;
};

class LogCapture {
  public:
    LogCapture() { kernel_log_set_sink(&LogCapture::sink, this); }
    ~LogCapture() { kernel_log_set_sink(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogRecord> &records() const { return records_; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &r : records_)
            out.push_back(r.text);
        return out;
    }
    // All captured text run together, as a console would show it.
    std::string joined() const {
        std::string out;
        for (const auto &r : records_)
            out += r.text;
        return out;
    }
    void clear() { records_.clear(); }

  private:
    static void sink(void *context, int level, const char *text, size_t length) {
        static_cast<LogCapture *>(context)->records_.push_back({level, std::string(text, length)});
    }
    std::vector<LogRecord> records_;
};

}  // namespace rn8209_test

// Shared pieces of the fuzz targets: a silent kernel log and the input split into lines or
// NUL-separated arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel_log.h"

namespace rn8209_fuzz {

// The log of a fuzz run says nothing: a message per input would drown libFuzzer's own lines.
inline void silence_kernel_log() {
    kernel_log_set_sink([](void *, int, const char *, size_t) {}, nullptr);
}

inline std::string_view as_text(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// The input cut at NUL bytes: argv[1..] of a program (argv[0] is name).
struct Arguments {
    Arguments(const char *name, std::string_view text) {
        words.emplace_back(name);
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find('\0', start), text.size());
            words.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        for (std::string &word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(pointers.size()) - 1; }
    char **argv() { return pointers.data(); }

    std::vector<std::string> words;
    std::vector<char *> pointers;
};

}  // namespace rn8209_fuzz

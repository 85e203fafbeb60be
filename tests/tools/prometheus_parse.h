// Prometheus exposition text read by the reference parser (the Python client's
// text_string_to_metric_families), so the tests check what Prometheus itself would read.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "support/temp_dir.h"

namespace rn8209_test {

// The families as [{"name", "type", "samples": [{"name", "labels", "value"}]}], or nothing when
// the parser rejects the text (its complaint goes to standard error).
inline std::optional<nlohmann::json> parse_exposition(const std::string &text) {
    TempDir dir("rn8209-prom-");
    const std::string input = dir.file("metrics.txt");
    std::ofstream(input) << text;
    const std::string script = dir.file("parse.py");
    // JSON has no NaN or infinities: those values come across as their text.
    std::ofstream(script) << R"(import json, math, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    out.append({"name": f.name, "type": f.type, "samples": [
        {"name": s.name, "labels": s.labels,
         "value": s.value if math.isfinite(s.value) else str(s.value)} for s in f.samples]})
print(json.dumps(out))
)";
    // The Debian package installs the parser for the system's interpreter.
    FILE *pipe = popen(("/usr/bin/python3 " + script + " " + input).c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    if (pclose(pipe) != 0)
        return std::nullopt;
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// What Prometheus' own linter says of TEXT: `promtool check metrics` passes (exit 0) and its
// complaints (the naming guidelines: units, _total suffixes, help texts), empty when none.
struct PromtoolVerdict {
    bool passed = false;
    std::string complaints;
};

inline PromtoolVerdict promtool_check(const std::string &text) {
    const ProgramRun run = run_program({PROMTOOL_PROGRAM, "check", "metrics"}, text);
    return {run.exit_code == 0, run.out + run.err};
}

// The value of the sample NAME whose labels are exactly LABELS, or nothing.
inline std::optional<double> sample_value(const nlohmann::json &families, const std::string &name,
                                          const nlohmann::json &labels) {
    for (const auto &family : families) {
        for (const auto &sample : family["samples"]) {
            if (sample["name"] == name && sample["labels"] == labels && sample["value"].is_number())
                return sample["value"].get<double>();
        }
    }
    return std::nullopt;
}

}  // namespace rn8209_test

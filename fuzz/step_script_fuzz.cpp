// rn8209ctl's calibration script, a step per line: "PROCEDURE [--option VALUE |
// --option=VALUE]...". Each line of the input is read as a step and, when it names a procedure,
// made into its request. A step is refused with a UsageError that says why, or it follows that
// grammar (each option one of calibrate's, once) and gives a request the daemon takes: every
// reference a number that comes to 1 to 2^32 - 1 ten-thousandths of its unit, the meter constant a
// whole number from 1 to 65535, the channel 0 or 1. The numbers in it are decimal as written
// ("220", "2.2e2"; no hex, spaces, inf or nan), and whole numbers decimal or 0x hex, as rn8209ctl's
// parsers accept them.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/calibration.h"
#include "fuzz_support.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/usage.h"

namespace {

using rn8209_api::Json;

// The options of a step line, as the grammar takes them; nothing when it refuses the line.
std::optional<std::set<std::string>> grammar_options(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    std::set<std::string> given;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string name = words[i];
        if (const size_t equals = name.find('='); equals != std::string::npos)
            name.resize(equals);
        else if (++i >= words.size())
            return std::nullopt;  // no value
        bool known = name == "--channel" || name == "--class";
        for (const rn8209_ctl::ReferenceOption &option : rn8209_ctl::kReferenceOptions)
            known = known || name == option.option;
        if (!known || !given.insert(name).second)
            return std::nullopt;
    }
    return given;
}

void check_request(const rn8209_api::Procedure &step, const Json &request) {
    for (const rn8209_api::Reference *reference : step.references) {
        const Json &value = request.at(reference->field);
        if (reference->whole) {
            if (!value.is_number_unsigned() || value.get<uint64_t>() < 1 ||
                value.get<uint64_t>() > 65535)
                std::abort();
            continue;
        }
        const double steps = std::round(value.get<double>() * 10000.0);
        if (!(steps >= 1.0 && steps <= 4294967295.0))
            std::abort();  // the daemon would refuse it
    }
    if (step.per_channel) {
        const Json &channel = request.at(rn8209_api::kChannelField);
        if (channel != 0 && channel != 1)
            std::abort();
    }
}

void step_line(const std::string &line) {
    try {
        const rn8209_ctl::CalibrateOptions given = rn8209_ctl::parse_step_line(line);
        if (!given.procedure)
            return;  // blank or a comment
        if (!grammar_options(line))
            std::abort();  // taken beyond the grammar
        const rn8209_api::Procedure *step = rn8209_ctl::find_procedure(*given.procedure);
        if (step != nullptr)
            check_request(*step, rn8209_ctl::procedure_request(*step, given));
    } catch (const rn8209_ctl::UsageError &e) {
        if (std::string(e.what()).empty())
            std::abort();
    }
}

// The numbers of the line's words, each read as rn8209ctl reads a number and a whole number.
void numbers(const std::string &line) {
    static const std::regex kDecimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    static const std::regex kWhole(R"([0-9]+|0[xX][0-9a-fA-F]+)");
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        if (word.size() > 64)
            continue;  // std::regex recurses per character
        try {
            const double value = rn8209_ctl::parse_number(word, "N", -1e6, 1e6);
            if (!std::regex_match(word, kDecimal) || !(value >= -1e6 && value <= 1e6))
                std::abort();
        } catch (const rn8209_ctl::UsageError &) {
        }
        try {
            const uint64_t value = rn8209_ctl::parse_unsigned(word, "N", 1, 65535);
            const bool hex = word.size() > 2 && (word[1] == 'x' || word[1] == 'X');
            if (!std::regex_match(word, kWhole) || value < 1 || value > 65535 ||
                value != std::strtoull(word.c_str(), nullptr, hex ? 16 : 10))
                std::abort();
        } catch (const rn8209_ctl::UsageError &) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream script{std::string(rn8209_fuzz::as_text(data, size))};
    for (std::string line; std::getline(script, line);) {
        step_line(line);
        numbers(line);
    }
    return 0;
}

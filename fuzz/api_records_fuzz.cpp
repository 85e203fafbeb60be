// What a tool reads from the daemon: an answer line read as each of the API's records. No input
// makes a reader abort (the no-exception build of api/ aborts on any unchecked access), and a
// record that reads writes a text that reads back as the same text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "api/commands.h"
#include "api/registers.h"
#include "api/snapshot.h"
#include "fuzz_support.h"

namespace {

template <typename T, typename Render>
void read_and_render(const rn8209_api::Json &value, Render render) {
    const rn8209_api::Parsed<T> first = rn8209_api::read<T>(value);
    if (!first) {
        if (first.error.problem.empty())
            std::abort();  // a refusal that does not say why
        return;
    }
    const std::string text = rn8209_api::dump(render(*first));
    const rn8209_api::Parsed<T> again = rn8209_api::read<T>(rn8209_api::parse_line(text));
    if (!again || rn8209_api::dump(render(*again)) != text)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const rn8209_api::Json value = rn8209_api::parse_line(rn8209_fuzz::as_text(data, size));
    const auto as_json = [](const auto &record) { return rn8209_api::Json(record); };
    read_and_render<rn8209_api::Snapshot>(value, as_json);
    read_and_render<std::vector<rn8209_api::RegisterRow>>(value, as_json);
    read_and_render<rn8209_api::VersionInfo>(value, as_json);
    read_and_render<rn8209_api::BcdEnergies>(value, rn8209_api::bcd_json);
    read_and_render<std::optional<rn8209_api::Energies>>(value, rn8209_api::energy_json);
    return 0;
}

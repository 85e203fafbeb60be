// Request lines a client sends the daemon's local API: every line gets a final answer that is
// one JSON object with "ok", or is taken as a job for the chip thread; nothing else happens.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "emulator/rn8209_emulator.h"
#include "fuzz_support.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_platform_hooks.h"
#include "service/api.h"
#include "service/meter.h"

namespace {

// A meter whose chip thread never runs: what needs the chip stays queued.
rn8209_service::Meter &idle_meter() {
    static rn8209_service::Meter *const kMeter = [] {
        rn8209_fuzz::silence_kernel_log();
        kernel_clock_set_virtual(1);
        rn8209_emu_attach(rn8209_emu_create());
        rn8209_service::MeterPlatform platform;
        platform.bind = &rn8209_bind_platform_hooks;
        platform.open_port = [] { return 0; };
        platform.close_port = [] {};
        platform.persist = [] { return true; };
        platform.revert = [] {};
        return new rn8209_service::Meter(rn8209_service::MeterSettings{}, std::move(platform));
    }();
    return *kMeter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    rn8209_service::Peer peer;
    peer.id = 1;
    peer.admin = (data[0] & 1) != 0;
    const std::string_view line = rn8209_fuzz::as_text(data + 1, size - 1);
    bool final_seen = false;
    const rn8209_service::ReplySink sink = [&](std::string answer, bool final) {
        const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("ok"))
            std::abort();
        final_seen = final_seen || final;
    };
    rn8209_service::WatchStart watch;
    const auto handled = rn8209_service::handle_request(idle_meter(), peer, line, sink, &watch);
    if (handled == rn8209_service::Handled::answered && !final_seen)
        std::abort();
    rn8209_service::client_gone(idle_meter(), peer);
    return 0;
}

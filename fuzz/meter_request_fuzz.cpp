// The daemon's request handling on a live meter: a real Meter on the in-process emulated chip,
// started afresh for every input from a flash calibrated as rn8209d --simulate calibrates a blank
// one, its chip thread's work (the jobs the requests queue, the rotation) done here between the
// requests, in virtual time.
//
// Input: byte 0 bit 0 gives the client the admin right; the rest is what the client sends on one
// connection, a request per line. Every request is answered by lines that are JSON objects with a
// boolean "ok", a documented code and a sentence on a refusal and its "id" as sent, the last of
// them final and only that one; once the client has gone no calibration session stays open, the
// energy is finite and not negative, and a ready meter rotates.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/commands.h"
#include "emulator/rn8209_emulator.h"
#include "fuzz_support.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_platform_hooks.h"
#include "service/api.h"
#include "service/meter.h"
#include "service/simulated_calibration.h"
#include "tests/support/erased_flash.h"

namespace {

using rn8209_api::Json;
using rn8209_service::Meter;

constexpr std::array<std::string_view, 10> kErrorCodes{
    "bad_json",      "line_too_long",    "unknown_command", "bad_request",
    "not_permitted", "unknown_register", "not_ready",       "busy",
    "chip_failed",   "out_of_range"};
// A job runs at the next tick; a calibration step is one job.
constexpr int kMostTicks = 20;

uint8_t write_hook(const uint8_t *buf, uint8_t count) {
    msleep(10);  // the link's time per frame, so that a rotation takes chip time
    return rn8209_emu_serial_write(buf, count);
}

uint8_t read_hook(uint8_t *buf, uint8_t count) {
    return rn8209_emu_serial_read(buf, count);
}

struct Bench {
    rn8209_test::ErasedFlash flash;
    std::vector<uint8_t> persisted;   // what the last persist left, as the image files hold it
    std::vector<uint8_t> calibrated;  // the flash every input starts from
};

Bench *bench = nullptr;

rn8209_service::MeterSettings settings() {
    rn8209_service::MeterSettings s;
    s.config = rn8209_service::default_meter_config();
    return s;
}

rn8209_service::MeterPlatform platform() {
    rn8209_service::MeterPlatform p;
    p.bind = [](rn8209_t *inst) {
        rn8209_bind_platform_hooks(inst);
        inst->serial_read = &read_hook;
        inst->serial_write = &write_hook;
    };
    p.open_port = [] { return 0; };
    p.close_port = [] {};
    p.persist = [] {
        bench->persisted = bench->flash.memory;
        return true;
    };
    p.revert = [] { bench->flash.memory = bench->persisted; };
    p.wall_clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::nanoseconds(kernel_clock_ns()));
    };
    return p;
}

// The chip and the meter of one input.
struct LiveMeter {
    LiveMeter() {
        bench->flash.memory = bench->calibrated;
        bench->persisted = bench->calibrated;
        emu = rn8209_emu_create();
        rn8209_emu_set_operating_point(emu, &rn8209_sim::kSimulatedPoint);
        rn8209_emu_attach(emu);
        meter = std::make_unique<Meter>(settings(), platform());
        meter->start_up();
    }
    ~LiveMeter() {
        meter.reset();
        rn8209_emu_attach(nullptr);
        rn8209_emu_destroy(emu);
    }
    LiveMeter(const LiveMeter &) = delete;
    LiveMeter &operator=(const LiveMeter &) = delete;

    rn8209_emu_t *emu;
    std::unique_ptr<Meter> meter;
};

void make_bench() {
    rn8209_fuzz::silence_kernel_log();
    kernel_clock_set_virtual(1);
    bench = new Bench;
    meter_flash = &bench->flash.flash;
    bench->calibrated = bench->flash.memory;  // blank: the live meter calibrates it
    LiveMeter live;
    const bool calibrated = rn8209_service::calibrate_simulated_chip(
        *live.meter, [&live](const rn8209_emu_operating_point_t &point) {
            rn8209_emu_set_operating_point(live.emu, &point);
        });
    if (!calibrated || live.meter->instance().state != RN8209_STATE_READY)
        std::abort();
    bench->calibrated = bench->flash.memory;
}

// The answer lines of one request: each a JSON object with "ok", a refusal's code documented,
// the request's id in every line (none when the line gave none or did not parse), the final
// line last.
void check_answers(std::string_view request,
                   const std::vector<std::pair<std::string, bool>> &lines) {
    if (lines.empty() || !lines.back().second)
        std::abort();  // no final answer
    const Json parsed_request = rn8209_api::parse_line(request);
    const Json *id = rn8209_api::member(parsed_request, rn8209_api::kIdKey);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].second != (i + 1 == lines.size()))
            std::abort();  // a line after the final one
        const Json answer = rn8209_api::parse_line(lines[i].first);
        const Json *ok = rn8209_api::member(answer, rn8209_api::kOkKey);
        if (ok == nullptr || !ok->is_boolean())
            std::abort();
        if (!ok->get<bool>()) {
            const std::string code =
                rn8209_api::text(rn8209_api::member(answer, rn8209_api::kErrorKey), "");
            const std::string message =
                rn8209_api::text(rn8209_api::member(answer, rn8209_api::kMessageKey), "");
            if (std::find(kErrorCodes.begin(), kErrorCodes.end(), code) == kErrorCodes.end() ||
                message.empty())
                std::abort();
        }
        const Json *echoed = rn8209_api::member(answer, rn8209_api::kIdKey);
        if ((id == nullptr) != (echoed == nullptr) ||
            (id != nullptr && rn8209_api::dump(*id) != rn8209_api::dump(*echoed)))
            std::abort();
    }
}

void ask(Meter &meter, const rn8209_service::Peer &peer, std::string_view request) {
    std::vector<std::pair<std::string, bool>> lines;
    const rn8209_service::ReplySink sink = [&lines](std::string line, bool final) {
        lines.emplace_back(std::move(line), final);
    };
    rn8209_service::WatchStart watch;
    rn8209_service::handle_request(meter, peer, request, sink, &watch);
    for (int tick = 0; tick < kMostTicks && (lines.empty() || !lines.back().second); ++tick)
        meter.tick();
    check_answers(request, lines);
}

bool sound(const rn8209_service::EnergyBlock &block) {
    const auto fine = [](double kwh) { return std::isfinite(kwh) && kwh >= 0; };
    return fine(block.import_active) && fine(block.export_active) && fine(block.import_reactive) &&
           fine(block.export_reactive) &&
           std::all_of(block.quadrant_reactive.begin(), block.quadrant_reactive.end(), fine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (bench == nullptr)
        make_bench();
    if (size == 0)
        return 0;
    LiveMeter live;
    if (live.meter->instance().state != RN8209_STATE_READY)
        std::abort();  // the calibrated flash did not load
    rn8209_service::Peer peer;
    peer.id = 7;
    peer.admin = (data[0] & 1) != 0;
    // One request per line, as the API server cuts them.
    std::string_view rest = rn8209_fuzz::as_text(data + 1, size - 1);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() <= rn8209_service::kLongestRequestLine &&
            line.find_first_not_of(" \t") != std::string_view::npos)
            ask(*live.meter, peer, line);
    }
    rn8209_service::client_gone(*live.meter, peer);
    live.meter->tick();
    if (live.meter->calibrating())
        std::abort();  // the client's session outlived it
    const auto snapshot = live.meter->snapshot();
    if (snapshot->energy && !std::all_of(snapshot->energy->begin(), snapshot->energy->end(), sound))
        std::abort();
    // A meter that restarted (after an abort or a register write) may take a tick to say its
    // chip answers; then it rotates.
    const uint64_t rotations = snapshot->rotation_count;
    for (int tick = 0; tick < 3 && live.meter->snapshot()->rotation_count == rotations; ++tick)
        live.meter->tick();
    if (live.meter->instance().state == RN8209_STATE_READY &&
        live.meter->link().status() == rn8209_service::ChipStatus::ok &&
        live.meter->snapshot()->rotation_count == rotations)
        std::abort();  // a ready meter that does not rotate
    return 0;
}

// A meter of the service library on the in-process emulated chip and an in-memory flash, in
// virtual time. The flash "images" are a copy taken at every persist, so a test can restart a
// meter from what a killed daemon would have left on disk. One harness at a time (the hooks are
// plain functions).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/rn8209_emulator.h"
#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_platform_hooks.h"
#include "service/meter.h"
#include "service/simulated_calibration.h"
#include "support/erased_flash.h"

namespace rn8209_test {

class MeterHarness {
  public:
    // Monday 2026-12-21 00:00:00 UTC; the wall clock runs with the virtual clock from there.
    static constexpr int64_t kMondayMidnight = 1797811200;

    explicit MeterHarness(rn8209_service::MeterSettings settings = default_settings()) {
        kernel_clock_set_virtual(1);
        emu = rn8209_emu_create();
        rn8209_emu_attach(emu);
        current() = this;
        meter_flash = &flash_.flash;
        settings_ = std::move(settings);
        make_meter();
    }
    ~MeterHarness() {
        meter.reset();
        meter_flash = nullptr;
        rn8209_emu_attach(nullptr);
        rn8209_emu_destroy(emu);
        current() = nullptr;
        kernel_clock_set_virtual(0);
    }
    MeterHarness(const MeterHarness &) = delete;
    MeterHarness &operator=(const MeterHarness &) = delete;

    static rn8209_service::MeterSettings default_settings() {
        rn8209_service::MeterSettings s;
        s.config = rn8209_service::default_meter_config();
        return s;
    }
    // The defaults with two tariffs (1 on weekdays 07:00-23:00, else 2), read in UTC.
    static rn8209_service::MeterSettings with_tariffs() {
        setenv("TZ", "UTC", 1);
        tzset();
        auto s = default_settings();
        std::string error;
        s.tariffs = rn8209_service::TariffSchedule::parse("mon-fri 07:00-23:00=1, *=2", &error);
        return s;
    }

    // A new meter on the same chip and flash, as a daemon started again (after a stop, or a
    // SIGKILL when the old one was dropped without shut_down).
    void make_meter() {
        meter.reset();
        rn8209_service::MeterPlatform platform;
        platform.bind = [](rn8209_t *inst) {
            rn8209_bind_platform_hooks(inst);
            inst->serial_read = &MeterHarness::read_hook;
            inst->serial_write = &MeterHarness::write_hook;
        };
        platform.open_port = [] { return current()->port_present ? 0 : -ENOENT; };
        platform.close_port = [] {};
        platform.persist = [] {
            MeterHarness *h = current();
            ++h->persist_count;
            h->image = h->flash_.memory;
            h->saved_import_pulses = h->meter->instance().record.pulses[0].forward_active;
            return true;
        };
        platform.revert = [] {
            MeterHarness *h = current();
            if (!h->image.empty())
                h->flash_.memory = h->image;
        };
        platform.wall_clock = [] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms()));
        };
        meter = std::make_unique<rn8209_service::Meter>(settings_, platform);
    }

    // The flash as the image files hold it after the last persist (a restart after SIGKILL).
    void flash_from_images() {
        if (!image.empty())
            flash_.memory = image;
    }

    void apply(double volts, double amps, double phi_deg) {
        const rn8209_emu_operating_point_t op{volts, amps, 0.0, phi_deg, 50.0};
        rn8209_emu_set_operating_point(emu, &op);
    }

    // Starts the meter and, on a blank flash, calibrates it as rn8209d --simulate does.
    bool start_calibrated() {
        meter->start_up();
        if (meter->instance().state == RN8209_STATE_PARAM_BAD)
            rn8209_service::calibrate_simulated_chip(*meter,
                                                     [this](const rn8209_emu_operating_point_t &p) {
                                                         rn8209_emu_set_operating_point(emu, &p);
                                                     });
        return meter->instance().state == RN8209_STATE_READY;
    }

    // Ticks until the snapshot's rotation count has grown by n (or a limit of ticks passed).
    void rotations(uint64_t n) {
        const uint64_t target = meter->snapshot()->rotation_count + n;
        for (int ticks = 0; ticks < 100000 && meter->snapshot()->rotation_count < target; ++ticks)
            meter->tick();
    }
    // Ticks until virtual time has advanced by the given seconds.
    void run_for(double seconds) {
        const uint64_t until = kernel_clock_ns() + static_cast<uint64_t>(seconds * 1e9);
        while (kernel_clock_ns() < until)
            meter->tick();
    }
    // Lets virtual time pass without the meter (the chip keeps counting), then one rotation.
    void idle_then_rotate(double seconds) {
        kernel_clock_advance_ns(static_cast<uint64_t>(seconds * 1e9));
        rotations(1);
    }

    // The meter's wall clock (UTC ms): Monday midnight, the offset, and the virtual clock.
    static int64_t wall_ms() {
        return (kMondayMidnight + current()->wall_offset.count()) * 1000 +
               static_cast<int64_t>(kernel_clock_ns() / 1000000);
    }

    double import_kwh() const {
        const auto s = meter->snapshot();
        return s->energy ? (*s->energy)[0].import_active : -1.0;
    }
    uint32_t import_pulses() { return meter->instance().record.pulses[0].forward_active; }

    rn8209_emu_t *emu = nullptr;
    std::unique_ptr<rn8209_service::Meter> meter;
    bool port_present = true;
    bool line_dead = false;  // the serial hooks reach nothing
    int persist_count = 0;
    uint32_t saved_import_pulses = 0;  // in the images after the last persist
    std::vector<uint8_t> image;
    std::chrono::seconds wall_offset{0};

  private:
    static MeterHarness *&current() {
        static MeterHarness *h = nullptr;
        return h;
    }
    static uint8_t write_hook(const uint8_t *buf, uint8_t count) {
        MeterHarness *h = current();
        msleep(10);  // the link's time per frame, so that a rotation takes chip time
        if (!h->port_present || h->line_dead)
            return 0;
        return rn8209_emu_serial_write(buf, count);
    }
    static uint8_t read_hook(uint8_t *buf, uint8_t count) {
        MeterHarness *h = current();
        if (!h->port_present || h->line_dead)
            return 0;
        return rn8209_emu_serial_read(buf, count);
    }

    ErasedFlash flash_;
    rn8209_service::MeterSettings settings_;
};

}  // namespace rn8209_test

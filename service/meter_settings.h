// What a meter is given: how it reaches its platform, and its settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "driver/rn8209_driver.h"
#include "service/tariff_schedule.h"
#include "service/wall_clock.h"

namespace rn8209_service {

// How the meter reaches its platform.
struct MeterPlatform {
    // Binds the serial, sleep, CRC and flash hooks and the flash geometry into a cleared instance.
    void (*bind)(rn8209_t *inst) = nullptr;
    // Opens the chip's port: 0 or a negative error number. Called again after a loss.
    std::function<int()> open_port;
    std::function<void()> close_port;
    // True when the port itself vanished (not just a silent chip); may be empty.
    std::function<bool()> port_lost;
    // Makes what the driver wrote to the flash durable (the image files); false when that failed.
    std::function<bool()> persist;
    // Throws away what the driver wrote to the flash since the last persist (the images are
    // read again).
    std::function<void()> revert;
    // True when an image file was refused at start, so that no save reaches the disk; may be
    // empty (the images can be saved).
    std::function<bool()> store_refused;
    // Wall-clock time, for the snapshot's time stamps and the tariff table.
    std::function<std::chrono::system_clock::time_point()> wall_clock = wall_clock_now;
};

struct MeterSettings {
    std::string name = "meter";
    rn8209_config_t config{};
    std::chrono::milliseconds save_interval{60000};
    std::optional<TariffSchedule> tariffs;
    std::chrono::milliseconds supervision_interval{30000};
    std::chrono::milliseconds idle_snapshot_interval{1000};
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds longest_retry{30000};
};

// The start-up configuration for the nominal front end (voltage gain 2, current gain 8, 0.2 V of
// voltage signal at 220 V, 1 mV of current signal per ampere).
rn8209_config_t default_meter_config();

}  // namespace rn8209_service

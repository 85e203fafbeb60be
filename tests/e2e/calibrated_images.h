// Flash images with the calibration rn8209d --simulate would make, made in virtual time against
// an in-process chip with the same nominal front end as rn8209-emu: a daemon started on them
// measures at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "meter_harness.h"
#include "support/file_contents.h"

namespace rn8209_test {

// The data image; empty when the calibration failed.
inline std::vector<uint8_t> calibrated_image() {
    MeterHarness h;
    if (!h.start_calibrated())
        return {};
    h.meter->shut_down();
    return h.image;
}

// Writes the data image to data_path (the metadata image is made by the daemon); false when
// the calibration or the write failed.
inline bool write_calibrated_image(const std::string &data_path) {
    const std::vector<uint8_t> image = calibrated_image();
    if (image.size() != FLASH_TOTAL_SIZE)
        return false;
    write_bytes(data_path, image);
    return read_bytes(data_path) == image;
}

}  // namespace rn8209_test

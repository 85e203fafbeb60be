// The frames between the driver and the chip, as the chip thread sees them: the driver's serial
// hooks pass through the tap, which keeps the latest value read of every register and whether a
// reply showed the chip's reset indication (SYS_STATUS bits 0-1). The chip clears that indication
// when the register is read, so a reset is kept here whichever read met it: the rotation's check,
// a client's read, or the handshake of a register write. The hooks carry no context: one tap, like
// one meter, per process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "driver/rn8209_driver.h"

namespace rn8209_service {

class LineTap {
  public:
    LineTap() = default;
    ~LineTap();
    LineTap(const LineTap &) = delete;
    LineTap &operator=(const LineTap &) = delete;

    // Puts the tap between the instance and the serial hooks bound in it.
    void install(rn8209_t &inst);
    // Forgets the values read so far.
    void clear_values() { values_.fill(std::nullopt); }
    // The latest value read of a register since clear_values, from a reply that passed its check.
    std::optional<uint32_t> value(rn8209_reg_id_t id) const { return values_[id]; }
    // True when a reply showed a reset since the last call.
    bool take_reset() {
        const bool seen = reset_seen_;
        reset_seen_ = false;
        return seen;
    }

  private:
    static uint8_t write_hook(const uint8_t *buf, uint8_t count);
    static uint8_t read_hook(uint8_t *buf, uint8_t count);

    uint8_t (*inner_read_)(uint8_t *buf, uint8_t count) = nullptr;
    uint8_t (*inner_write_)(const uint8_t *buf, uint8_t count) = nullptr;
    std::optional<uint8_t> asked_;  // the register whose read command went out last
    std::array<std::optional<uint32_t>, RN8209_REG_COUNT> values_{};
    bool reset_seen_ = false;
};

}  // namespace rn8209_service

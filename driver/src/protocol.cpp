// Register access over the chip's serial frames: checksummed reads with retries, writes
// confirmed by read-back, and the write-enable handshake around protected registers.
#include <array>
#include <cstring>

#include "driver/rn8209_driver.h"
#include "pu/pu_util.h"
#include "register_access.h"

uint64_t communition_faild_counter = 0;

namespace {

// Command byte followed by at most 7 reply bytes: the widest register (4 bytes) plus checksum.
using reply_buffer = std::array<uint8_t, 8>;
// Address byte, at most 4 data bytes and the checksum.
using write_frame = std::array<uint8_t, 6>;

// Up to five special frames, each followed by a status read. confirmed: the status showed the
// wanted write-enable bit; answered: at least one status read succeeded.
struct HandshakeResult {
    bool confirmed;
    bool answered;
};

HandshakeResult handshake(rn8209_t *inst, const std::array<uint8_t, 3> &frame, bool want_enabled) {
    bool answered = false;
    for (int attempt = 0; attempt < RN8209_RETRY_COUNT; ++attempt) {
        inst->serial_write(frame.data(), static_cast<uint8_t>(frame.size()));
        uint32_t status = 0;
        if (!rn8209_read_word(inst, RN8209_REG_SYS_STATUS, &status))
            continue;
        answered = true;
        if (((status & kStatusWriteEnabled) != 0) == want_enabled)
            return {true, true};
        ++communition_faild_counter;
    }
    return {false, answered};
}

bool needs_handshake(const rn8209_reg_t &row) {
    return row.write_protected != 0 && row.access == RN8209_ACCESS_RW;
}

// Handshakes a failed protected write may take to leave the chip with writes disabled.
constexpr int kClosingHandshakes = 2;

// Disables writes after a protected write that failed somewhere, so that a stray frame cannot
// change the chip's calibration: the handshake again until the chip reports writes disabled, at
// most kClosingHandshakes times. A chip that has answered nothing gets one disable frame, sent
// blind (a silent line would only cost every status read its retries). True when the chip
// reported writes disabled.
bool close_writes(rn8209_t *inst, bool chip_answered, int handshakes) {
    if (!chip_answered) {
        inst->serial_write(kWriteDisableFrame.data(),
                           static_cast<uint8_t>(kWriteDisableFrame.size()));
        return false;
    }
    for (int round = 0; round < handshakes; ++round) {
        const HandshakeResult closed = handshake(inst, kWriteDisableFrame, false);
        if (closed.confirmed)
            return true;
        if (!closed.answered)
            return false;
    }
    return false;
}

}  // namespace

bool rn8209_read_register_by_address(rn8209_t *inst, uint8_t address, uint8_t *value) {
    std::memset(value, 0, 4);
    const rn8209_reg_t *row = rn8209_get_reg_by_address(address);
    // An address outside the table has no width to ask for: fail without traffic.
    if (row == nullptr)
        return false;
    const uint8_t length = row->length;
    const auto wanted = static_cast<uint8_t>(length + 1);

    reply_buffer reply{};
    reply[0] = static_cast<uint8_t>(address & 0x7F);
    for (int attempt = 0; attempt < RN8209_RETRY_COUNT; ++attempt) {
        inst->serial_write(reply.data(), 1);
        const uint8_t received = inst->serial_read(reply.data() + 1, wanted);
        // A short reply would be checked against bytes left over from an earlier attempt.
        if (received >= wanted) {
            const auto framed = std::span<const uint8_t>(reply).first(length + 1u);
            if (rn8209_frame_checksum(framed) == reply[length + 1u]) {
                std::memcpy(value, reply.data() + 1, length);
                pu_reverse_byte_array(value, length);
                return true;
            }
        }
        ++communition_faild_counter;
    }
    return false;
}

bool rn8209_write_register_checked(rn8209_t *inst, uint8_t address, const uint8_t *value,
                                   rn8209_write_outcome_t *outcome) {
    rn8209_write_outcome_t ignored{};
    rn8209_write_outcome_t &result = outcome != nullptr ? *outcome : ignored;
    result = {false, true};
    const rn8209_reg_t *row = rn8209_get_reg_by_address(address);
    if (row == nullptr)
        return false;
    const bool bracketed = needs_handshake(*row);
    if (bracketed) {
        const HandshakeResult opened = handshake(inst, kWriteEnableFrame, true);
        if (!opened.confirmed) {
            // An enable frame may have taken although no status read showed it.
            result.left_protected = close_writes(inst, opened.answered, kClosingHandshakes);
            return false;
        }
    }

    const uint8_t length = row->length;
    write_frame frame{};
    frame[0] = static_cast<uint8_t>(address | 0x80);
    for (uint8_t i = 0; i < length; ++i)
        frame[1u + i] = value[length - 1u - i];
    frame[length + 1u] = rn8209_frame_checksum(std::span<const uint8_t>(frame).first(length + 1u));
    const auto frame_size = static_cast<uint8_t>(length + 2);

    for (int attempt = 0; attempt < RN8209_RETRY_COUNT && !result.confirmed; ++attempt) {
        inst->serial_write(frame.data(), frame_size);
        std::array<uint8_t, 4> read_back{};
        if (!rn8209_read_register_by_address(inst, address, read_back.data())) {
            ++communition_faild_counter;
            continue;
        }
        result.confirmed = std::memcmp(read_back.data(), value, length) == 0;
    }
    if (bracketed) {
        // The disable handshake runs whether or not the write took, so the chip is not left
        // open; when it fails while the chip answers, it runs once more.
        const HandshakeResult closed = handshake(inst, kWriteDisableFrame, false);
        result.left_protected =
            closed.confirmed ||
            (closed.answered && close_writes(inst, true, kClosingHandshakes - 1));
    }
    // A write that no read-back confirmed fails even when both handshakes succeed.
    return result.confirmed && result.left_protected;
}

bool rn8209_write_register_by_address(rn8209_t *inst, uint8_t address, const uint8_t *value) {
    return rn8209_write_register_checked(inst, address, value, nullptr);
}

bool rn8209_read_register_by_name(rn8209_t *inst, rn8209_reg_id_t id, uint8_t *value) {
    const uint8_t address = rn8209_reg_address(static_cast<uint32_t>(id));
    if (address == RN8209_INVALID_ADDRESS)
        return false;
    return rn8209_read_register_by_address(inst, address, value);
}

bool rn8209_write_register_by_name(rn8209_t *inst, rn8209_reg_id_t id, const uint8_t *value) {
    const uint8_t address = rn8209_reg_address(static_cast<uint32_t>(id));
    if (address == RN8209_INVALID_ADDRESS)
        return false;
    return rn8209_write_register_by_address(inst, address, value);
}

bool rn8209_write_enable(rn8209_t *inst) {
    return handshake(inst, kWriteEnableFrame, true).confirmed;
}

bool rn8209_write_disable(rn8209_t *inst) {
    return handshake(inst, kWriteDisableFrame, false).confirmed;
}

bool rn8209_close_writes(rn8209_t *inst) {
    return close_writes(inst, true, kClosingHandshakes);
}

bool rn8209_read_word(rn8209_t *inst, rn8209_reg_id_t id, uint32_t *word) {
    std::array<uint8_t, 4> bytes{};
    if (!rn8209_read_register_by_name(inst, id, bytes.data()))
        return false;
    *word = rn8209_word_from_bytes(bytes.data());
    return true;
}

bool rn8209_write_word(rn8209_t *inst, rn8209_reg_id_t id, uint32_t word) {
    std::array<uint8_t, 4> bytes{};
    rn8209_word_to_bytes(word, bytes.data());
    return rn8209_write_register_by_name(inst, id, bytes.data());
}

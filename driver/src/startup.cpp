// Chip start-up: configuration registers, the parameter block from its two flash copies (a
// damaged copy repaired from the other), the calibration registers, the chip's register
// checksum and the pulse counters.
#include <array>
#include <cstdint>
#include <cstring>

#include "driver/rn8209_driver.h"
#include "driver/src/param_block.h"
#include "driver/src/register_access.h"

namespace {

// Passes over the two copies: the first look, then up to two repairs that must read back intact.
constexpr int kParamLoadPasses = 3;

struct ConfigRegister {
    rn8209_reg_id_t id;
    uint32_t rn8209_config_t::*field;
};

constexpr std::array<ConfigRegister, 9> kConfigRegisters{{
    {RN8209_REG_SYSCON, &rn8209_config_t::syscon},
    {RN8209_REG_CFG_01, &rn8209_config_t::cfg_01},
    {RN8209_REG_CFG_17, &rn8209_config_t::cfg_17},
    {RN8209_REG_CFG_11, &rn8209_config_t::cfg_11},
    {RN8209_REG_CFG_12, &rn8209_config_t::cfg_12},
    {RN8209_REG_CFG_13, &rn8209_config_t::cfg_13},
    {RN8209_REG_CFG_14, &rn8209_config_t::cfg_14},
    {RN8209_REG_CFG_15, &rn8209_config_t::cfg_15},
    {RN8209_REG_CFG_16, &rn8209_config_t::cfg_16},
}};

bool program_config_registers(rn8209_t *inst) {
    for (const ConfigRegister &reg : kConfigRegisters) {
        if (!rn8209_write_word(inst, reg.id, inst->config.*reg.field))
            return false;
    }
    return true;
}

// A copy counts as intact only when it could be read and carries its own check byte.
bool read_copy(rn8209_t *inst, uint32_t address, rn8209_param_block_t *block) {
    std::memset(block, 0, sizeof *block);
    if (inst->read_flash(address, reinterpret_cast<uint8_t *>(block), sizeof *block) != 0)
        return false;
    return rn8209_param_block_intact(block);
}

void rewrite_copy(rn8209_t *inst, uint32_t address, const rn8209_param_block_t &from) {
    inst->erase_flash(address);
    inst->write_flash(address, reinterpret_cast<const uint8_t *>(&from), sizeof from);
}

// Loads the block into params, repairing one damaged copy from the other.
bool load_param_block(rn8209_t *inst) {
    const uint32_t address_a = rn8209_param_copy_a_address(inst);
    const uint32_t address_b = rn8209_param_copy_b_address(inst);
    for (int pass = 0; pass < kParamLoadPasses; ++pass) {
        rn8209_param_block_t a{};
        rn8209_param_block_t b{};
        const bool a_intact = read_copy(inst, address_a, &a);
        const bool b_intact = read_copy(inst, address_b, &b);
        if (a_intact && b_intact) {
            inst->params = a;  // copy A wins even when the two differ
            return true;
        }
        if (pass + 1 == kParamLoadPasses)
            break;  // a repair that never reads back intact
        if (a_intact) {
            rewrite_copy(inst, address_b, a);
        } else if (b_intact) {
            rewrite_copy(inst, address_a, b);
        } else {
            break;
        }
    }
    return false;
}

}  // namespace

extern "C" bool rn8209_init(rn8209_t *inst, const rn8209_config_t *config) {
    inst->active_first_read = 1;
    inst->reactive_first_read = 1;
    inst->stash_pending = 1;
    std::memcpy(&inst->config, config, sizeof inst->config);

    if (!program_config_registers(inst)) {
        inst->state = RN8209_STATE_REG_ERROR;
        return false;
    }
    if (!load_param_block(inst)) {
        inst->state = RN8209_STATE_PARAM_BAD;
        return false;
    }
    if (!rn8209_program_calibration_registers(inst) ||
        !rn8209_wait_for_checksum(inst, kChecksumSettleReads, kChecksumPollMs)) {
        inst->state = RN8209_STATE_REG_ERROR;
        return false;
    }
    if (!rn8209_load_pulse_cnt(inst)) {
        // Some load failures keep the state they found; start-up must not leave it ready.
        inst->state = RN8209_STATE_PULSE_ERROR;
        return false;
    }
    inst->state = RN8209_STATE_READY;
    return true;
}

extern "C" void rn8209_stop(rn8209_t *inst) {
    if (inst != nullptr)
        inst->state = RN8209_STATE_IDLE;
}

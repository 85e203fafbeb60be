// The module's own helpers beside its public header: the diagnostic attribute's answer buffer,
// as the load prepares it, and the raw register read that the attribute and the load's probe share.
#pragma once

#include <cstdint>

#include "driver/rn8209_driver.h"

// Puts the answer a freshly loaded module holds ("voltage 220.0 current 5.0") into the buffer.
void rn8209_device_buff_reset();

// Reads a register of rn8209_inst by identifier into *value (little-endian, zero-extended);
// false, with *value untouched, when the chip did not answer.
bool rn8209_sample_read_raw(rn8209_reg_id_t reg, uint32_t *value);
